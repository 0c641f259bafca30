// The binding layer's toolkit for entry points. Everything that talks to Python or NumPy for an
// entry point goes through here; no other header of the binding layer needs NumPy.
//
// Failure model: a helper that fails sets the Python error and throws `PythonErrorSet`; a
// `vorqel::InternalError` or any other C++ exception is mapped by `guarded`. So a body is
// written straight through, and every entry point is one `guarded` call:
//
//   const ParamSpec kCheckParams{"check", "NativeConstraints", {"x_matrix", "x"}, 2};
//
//   PyObject* check(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
//     return guarded([&]() -> PyObject* {
//       const ConstraintSet& cs = payload_of<ConstraintSet>(self);
//       BoundArgs a = bind_fastcall(kCheckParams, args, nargs, kw);
//       Matrix xm = a.read(arg_matrix);          // x_matrix; TypeError + note on failure
//       Array1<double> x = a.read(arg_array<double>);
//       a.finish();
//       // Every conversion done: only now are the arrays' memory and shapes read.
//       const Matrix::Shape shape = xm.shape();
//       require_feature_count(cs.n_features, shape.cols);   // ValueError
//       std::vector<double> scratch;
//       std::span<const double> rows = xm.read_rows(scratch);  // contiguity TypeError, no note
//       std::vector<double> xv = x.copy();
//       return to_bool_array(check_rows(cs, rows, shape.rows, xv, true));
//     });
//   }
//
// The check runs with the interpreter lock held; the solver entry points copy their inputs,
// then release it around the search (`GilRelease`, or `run_interruptible` in interrupt.hpp).
//
// Arguments are converted in parameter order, each by `BoundArgs::read` with a converter of the
// form `convert(obj, name)`; the name comes from the ParamSpec. The `_opt` converters treat an
// argument not given and None alike as "not given". A value default (for which None must fail)
// is `read_or`: `options.gap = a.read_or(arg_f64, 0.0)`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vorqel {
struct Ensemble;
}

namespace vorqel::py {

// Thrown after a Python error has been set; `guarded` turns it into a NULL return.
struct PythonErrorSet {};

// Throws PythonErrorSet when `obj` is NULL (an error is then pending); returns `obj` otherwise.
PyObject* check(PyObject* obj);

// An owned (strong) reference, released on destruction. Needs the interpreter lock.
class PyRef {
 public:
  PyRef() = default;
  explicit PyRef(PyObject* owned) : obj_(owned) {}
  static PyRef borrow(PyObject* obj) {
    Py_XINCREF(obj);
    return PyRef(obj);
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(obj_);
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(obj_); }
  PyObject* get() const { return obj_; }
  PyObject* release() { return std::exchange(obj_, nullptr); }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  PyObject* obj_ = nullptr;
};

// ---- Entry wrapper --------------------------------------------------------------------------

// Maps the C++ exception in flight to a Python error: InternalError -> InternalError,
// bad_alloc/length_error -> MemoryError, PythonErrorSet -> (already set), anything else ->
// InternalError. Call only from a catch block.
void set_error_from_current_exception() noexcept;

// Runs an entry point's body. Every C++ exception ends here, never in CPython.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// The same for slots that answer 0 / -1 (exec_module).
template <class Body>
int guarded_status(Body&& body) noexcept {
  try {
    body();
    return 0;
  } catch (...) {
    set_error_from_current_exception();
    return -1;
  }
}

// Releases the interpreter lock for its scope and takes it back on every exit, exceptions
// included, before any error is turned into a Python error. Nothing in the scope may touch
// Python objects; objects holding references must live outside it.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;
  ~GilRelease() { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_;
};

// ---- Error builders (all throw PythonErrorSet) -----------------------------------------------

[[noreturn]] void raise_value_error(const std::string& text);
[[noreturn]] void raise_runtime_error(const std::string& text);
// "'{}' object is not an instance of '{}'", or "'None' is not an instance of '{}'".
[[noreturn]] void raise_type_mismatch(PyObject* obj, const char* expected);
// The same with the expected type's name as a str object (a qualified name, kept whole).
[[noreturn]] void raise_type_mismatch(PyObject* obj, PyObject* expected);
// "The given array is not contiguous or is misaligned."
[[noreturn]] void raise_contiguity();
// "expected {expected} features, got {got}" when the two differ.
void require_feature_count(std::size_t expected, std::size_t got);
// Raises the Python InternalError directly (C++ code may equally throw vorqel::InternalError).
[[noreturn]] void raise_internal(const std::string& text);

// The Python class InternalError (BaseException subclass), created on first use; borrowed.
PyObject* internal_error_type();

// Adds "while processing '{name}'" to the pending exception; a failure to add it is ignored.
void add_argument_note(const char* name);

// ---- Binding ----------------------------------------------------------------------------------

inline constexpr std::size_t kMaxParams = 32;

// One entry point's parameters: all positional-or-keyword, the first `required` mandatory.
struct ParamSpec {
  const char* function;    // "raw_score_batch", "solve_exact_raw", "__new__"
  const char* class_name;  // "NativeEnsemble" for methods and constructors, nullptr otherwise
  std::vector<const char*> names;
  std::size_t required;
};

// The arguments of one call bound to the parameters of its ParamSpec (borrowed references, a
// slot nullptr when its argument was not given), converted one after another in parameter
// order. Each conversion takes its parameter's name from the ParamSpec, so a parameter's name is
// written once (in its ParamSpec) and its type once (at its conversion).
class BoundArgs {
 public:
  explicit BoundArgs(const ParamSpec& spec) : spec_(&spec) {}

  // Binding fills the slots; `i` is below the ParamSpec's parameter count.
  PyObject*& slot(std::size_t i) { return slots_[i]; }
  PyObject* slot(std::size_t i) const { return slots_[i]; }

  // The next parameter through `convert(obj, name)`.
  template <class Convert>
  decltype(auto) read(Convert&& convert) {
    const std::size_t i = take();
    return convert(slots_[i], spec_->names[i]);
  }
  // The same for a parameter with a value default: `fallback` when it was not given.
  template <class Convert, class T>
  T read_or(Convert&& convert, T fallback) {
    const std::size_t i = take();
    if (slots_[i] == nullptr) return fallback;
    return convert(slots_[i], spec_->names[i]);
  }
  // Every parameter has been read (InternalError otherwise): no argument goes unconverted.
  void finish() const;

 private:
  std::size_t take();  // the next parameter's index; InternalError past the last

  const ParamSpec* spec_;
  std::array<PyObject*, kMaxParams> slots_{};
  std::size_t next_ = 0;
};

// Fast-call convention with keywords (module functions, methods; self excluded).
BoundArgs bind_fastcall(const ParamSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);
// Arguments tuple and keywords dictionary (constructors); kwargs may be NULL.
BoundArgs bind_tuple_dict(const ParamSpec& spec, PyObject* args, PyObject* kwargs);

// ---- Converters (failure: the conversion's own exception plus the argument note) ------------

double arg_f64(PyObject* obj, const char* name);
std::optional<double> arg_f64_opt(PyObject* obj, const char* name);
std::uint64_t arg_u64(PyObject* obj, const char* name);
std::optional<std::uint64_t> arg_u64_opt(PyObject* obj, const char* name);
std::string arg_str(PyObject* obj, const char* name);
// Instance of `type` or a subtype (else the type-mismatch error naming the type); borrowed.
PyObject* arg_instance(PyObject* obj, PyTypeObject* type, const char* name);

// Array arguments. Converting one checks its type and keeps a reference to the array, but
// nothing of its memory: the conversion of a later argument can run caller code (`__float__`,
// `__index__`, `__bool__`) that resizes the array and frees its buffer. So a view reads the
// data pointer, shape and strides afresh, with the type test repeated, each time it is read,
// and uses them before any Python code runs again. Read views only after the last conversion,
// so that a shrunk array is seen as it then is.

// A one-dimensional NumPy array of T (double, int8_t, uint8_t, int32_t, uint32_t, uint64_t).
// Holds a reference to the array until destroyed (keep it outside GilRelease).
template <class T>
struct Array1 {
  PyRef array;
  const char* name = nullptr;  // the parameter, for the note of a repeated type test
  // The elements as an owned list; empty arrays always succeed, else the array must be aligned
  // and C- or F-contiguous (the contiguity TypeError).
  std::vector<T> copy() const;
};

template <class T>
Array1<T> arg_array(PyObject* obj, const char* name);
template <class T>
std::optional<Array1<T>> arg_array_opt(PyObject* obj, const char* name);

// A two-dimensional float64 NumPy array; holds a reference like Array1.
struct Matrix {
  PyRef array;
  const char* name = nullptr;

  struct Shape {
    std::size_t rows = 0;
    std::size_t cols = 0;
  };
  Shape shape() const;
  // The matrix as rows*cols values by logical rows (F order transposed); empty matrices always
  // succeed, else C- or F-contiguous and aligned or the contiguity TypeError.
  std::vector<double> copy_rows() const;
  // The same rows, read in place when C-contiguous, else copied into `scratch`. An in-place
  // span is valid only until Python code next runs.
  std::span<const double> read_rows(std::vector<double>& scratch) const;
};

Matrix arg_matrix(PyObject* obj, const char* name);
std::optional<Matrix> arg_matrix_opt(PyObject* obj, const char* name);

// NativeEnsemble instance (or subtype); its ensemble, used in place. None is refused.
const Ensemble& extract_ensemble_argument(PyObject* obj, const char* name);
// nullptr/None give nullptr.
const Ensemble* extract_ensemble_argument_opt(PyObject* obj, const char* name);

// ---- Results ----------------------------------------------------------------------------------

// A new tuple of the objects held by `items`, in order (the tuple takes its own references).
template <class... Refs>
PyObject* pack(const Refs&... items) {
  return check(PyTuple_Pack(static_cast<Py_ssize_t>(sizeof...(items)), items.get()...));
}

// New NumPy arrays that take over the vector without copying.

PyObject* to_array(std::vector<double>&& v);
PyObject* to_array(std::vector<std::uint32_t>&& v);
PyObject* to_array(std::vector<std::uint64_t>&& v);
PyObject* to_array(std::vector<std::uint8_t>&& v);       // dtype uint8
PyObject* to_bool_array(std::vector<std::uint8_t>&& v);  // dtype bool; entries must be 0 or 1
// A (rows, cols) C-order float64 matrix; v.size() must be rows * cols.
PyObject* to_matrix(std::vector<double>&& v, std::size_t rows, std::size_t cols);
// A new (rows, cols) C-order float64 matrix with its elements unset, for a result written in
// place on the pool; every element must be written before the array reaches Python.
struct NewMatrix {
  PyRef array;
  std::span<double> values;
};
NewMatrix new_matrix(std::size_t rows, std::size_t cols);

// ---- Heap types with a payload ----------------------------------------------------------------

// The object layout of a class whose instances own one C++ record.
template <class T>
struct PayloadObject {
  PyObject_HEAD T payload;
};

// Creates a heap type from `spec` and sets its __doc__ to None (on 3.11 a spec docstring of
// only a text signature leaves ''). Throws PythonErrorSet on failure.
PyTypeObject* create_heap_type(PyType_Spec* spec);

// The type in `slot`, created from `spec` on first use. Creation may run Python code, so a
// nested first call can store a type first; that one is kept and the later one dropped.
PyTypeObject* heap_type_once(PyTypeObject*& slot, PyType_Spec* spec);

// tp_dealloc for PayloadObject<T>: drops the payload, frees through the base object type.
template <class T>
void payload_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<PayloadObject<T>*>(self)->payload.~T();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(reinterpret_cast<PyObject*>(type));
}

// Allocates an instance of `type` and moves the payload in. Throws PythonErrorSet on failure
// (the payload is then dropped by the caller's scope).
template <class T>
PyObject* new_payload_object(PyTypeObject* type, T&& payload) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = check(alloc(type, 0));
  new (&reinterpret_cast<PayloadObject<T>*>(self)->payload) T(std::move(payload));
  return self;
}

template <class T>
T& payload_of(PyObject* self) {
  return reinterpret_cast<PayloadObject<T>*>(self)->payload;
}

// Cast for METH_FASTCALL | METH_KEYWORDS method records.
using FastCallFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
inline PyCFunction as_method(FastCallFn fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace vorqel::py
