// NumPy's function table, array views, copies by logical rows, and result arrays that take
// over owned vectors. The table is imported at the first array argument of the process; a
// failed import leaves the guard unset so the next call tries again.
#define VORQEL_NUMPY_OWNER
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "py/numpy_inc.hpp"
#include "support/errors.hpp"

namespace vorqel::py {
namespace {

// Stored true only after a successful import, with release order, so a thread that loads true with
// acquire order also sees the table that was written before the store.
std::atomic<bool> g_numpy_ready{false};
// Serialises importers; the GIL is released before blocking on it.
std::mutex g_numpy_mutex;

// "Failed to access NumPy array API capsule: " and the pending error with its traceback.
std::string import_failure_text() {
  // PyErr_Fetch takes the pending error and clears it, and normalising makes the value an
  // exception instance that traceback.format_exception accepts.
  std::string text = "Failed to access NumPy array API capsule: ";
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef t(type), v(value), b(tb);
  // If traceback cannot be imported or formatting fails, the text falls back to str(value) and
  // then to "unknown error".
  PyRef traceback(PyImport_ImportModule("traceback"));
  PyRef lines;
  if (traceback && t) {
    lines = PyRef(PyObject_CallMethod(traceback.get(), "format_exception", "OOO", t.get(),
                                      v ? v.get() : Py_None, b ? b.get() : Py_None));
  }
  PyRef joined;
  if (lines) {
    PyRef empty(PyUnicode_FromString(""));
    if (empty) joined = PyRef(PyUnicode_Join(empty.get(), lines.get()));
  }
  if (!joined && v) joined = PyRef(PyObject_Str(v.get()));
  Py_ssize_t len = 0;
  const char* s = joined ? PyUnicode_AsUTF8AndSize(joined.get(), &len) : nullptr;
  // Clears any error raised while formatting, including by PyUnicode_AsUTF8AndSize, so the caller
  // starts with no error pending.
  PyErr_Clear();
  if (s != nullptr) {
    text.append(s, static_cast<std::size_t>(len));  // whole, NULs included
  } else {
    text += "unknown error";
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Sets a RuntimeError and returns false, so a bool step can end with `return runtime_error(...)`.
bool runtime_error(const char* text) {
  PyErr_SetString(PyExc_RuntimeError, text);
  return false;
}

// Each false return leaves a Python error pending: the failing call set it, or runtime_error did.
// ensure_numpy turns that error into the message text.
bool import_numpy_table() {
  PyRef numpy(PyImport_ImportModule("numpy"));
  if (!numpy) return false;
  PyRef version(PyObject_GetAttrString(numpy.get(), "__version__"));
  if (!version) return false;
  PyRef lib(PyImport_ImportModule("numpy.lib"));
  if (!lib) return false;
  PyRef parser(PyObject_GetAttrString(lib.get(), "NumpyVersion"));
  if (!parser) return false;
  PyRef parsed(PyObject_CallFunctionObjArgs(parser.get(), version.get(), nullptr));
  if (!parsed) return false;
  PyRef major_obj(PyObject_GetAttrString(parsed.get(), "major"));
  if (!major_obj) return false;
  // The major version picks the module that holds the table: numpy._core.multiarray from major 2
  // on, numpy.core.multiarray below.
  long major = PyLong_AsLong(major_obj.get());
  // A result of -1 with no error set is a real -1, not a failure.
  if (major == -1 && PyErr_Occurred()) return false;
  PyRef multiarray(
      PyImport_ImportModule(major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray"));
  if (!multiarray) return false;
  PyRef capsule(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API"));
  if (!capsule) return false;
  if (!PyCapsule_CheckExact(capsule.get())) {
    return runtime_error("_ARRAY_API is not PyCapsule object");
  }
  void** table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
  if (table == nullptr) return false;

  // Assigned before the checks because the version and endianness queries below call through this
  // table; ensure_numpy nulls it again on any failure.
  PyArray_API = table;
  char message[256];
  // A running ABI newer than the compiled one is rejected; an older or equal one passes.
  unsigned abi = PyArray_GetNDArrayCVersion();
  if (abi > NPY_ABI_VERSION) {
    std::snprintf(message, sizeof message,
                  "module compiled against ABI version 0x%x but this version of numpy is 0x%x",
                  static_cast<unsigned>(NPY_ABI_VERSION), abi);
    return runtime_error(message);
  }
  unsigned feature = PyArray_GetNDArrayCFeatureVersion();
  if (feature < 0xc) {
    std::snprintf(message, sizeof message,
                  "module was compiled against NumPy C-API version 0x%x (NumPy 1.15) but the "
                  "running NumPy has C-API version 0x%x",
                  0xcu, feature);
    return runtime_error(message);
  }
  if (PyArray_GetEndianness() != NPY_CPU_LITTLE) {
    return runtime_error(
        "module compiled as little endian, but detected different endianness "
        "at runtime");
  }
  // Recorded only after every check has passed.
  PyArray_RUNTIME_VERSION = static_cast<int>(feature);
  return true;
}

// Maps each element type to its NumPy type number; using a type without a specialisation does not
// compile.
template <class T>
constexpr int type_number();
template <>
constexpr int type_number<double>() {
  return NPY_FLOAT64;
}
template <>
constexpr int type_number<std::uint8_t>() {
  return NPY_UINT8;
}
template <>
constexpr int type_number<std::int8_t>() {
  return NPY_INT8;
}
template <>
constexpr int type_number<std::int32_t>() {
  return NPY_INT32;
}
template <>
constexpr int type_number<std::uint32_t>() {
  return NPY_UINT32;
}
template <>
constexpr int type_number<std::uint64_t>() {
  return NPY_UINT64;
}

// The array when `obj` has `ndim` dimensions and an element type equivalent to `type_num` in
// native byte order; else the type-mismatch error naming ndarray, with the argument note.
PyArrayObject* checked_array(PyObject* obj, int ndim, int type_num, const char* name) {
  // Imported first because PyArray_Check and the descriptor calls go through the table; a null obj
  // falls through to the mismatch error.
  ensure_numpy();
  if (obj != nullptr && PyArray_Check(obj)) {
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(array) == ndim) {
      PyArray_Descr* wanted = PyArray_DescrFromType(type_num);
      // PyArray_DescrFromType returns a new reference, released below once the comparison is done.
      if (wanted == nullptr) throw PythonErrorSet{};
      bool same = PyArray_EquivTypes(PyArray_DESCR(array), wanted) != 0;
      Py_DECREF(reinterpret_cast<PyObject*>(wanted));
      if (same) return array;
    }
  }
  // raise_type_mismatch throws PythonErrorSet; the catch adds the argument note and rethrows, so
  // this function only returns an array that passed the test.
  try {
    raise_type_mismatch(obj, "ndarray");
  } catch (const PythonErrorSet&) {
    add_argument_note(name);
    throw;
  }
}

// Capsule destructor: frees the adopted vector when the capsule, the array's base, is freed. The
// name must match the one given to PyCapsule_New.
template <class T>
void drop_vector(PyObject* capsule) {
  delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(capsule, "vorqel.buffer"));
}

template <class T>
PyObject* adopt(std::vector<T>&& v, int nd, npy_intp* dims, int type_num) {
  ensure_numpy();
  if (v.empty()) return check(PyArray_SimpleNew(nd, dims, type_num));
  auto* owned = new std::vector<T>(std::move(v));
  PyObject* capsule = PyCapsule_New(owned, "vorqel.buffer", drop_vector<T>);
  if (capsule == nullptr) {
    // No capsule holds the vector yet, so it is deleted here.
    delete owned;
    throw PythonErrorSet{};
  }
  PyObject* array = PyArray_SimpleNewFromData(nd, dims, type_num, owned->data());
  if (array == nullptr) {
    // Releasing the capsule runs drop_vector, which frees the vector.
    Py_DECREF(capsule);
    throw PythonErrorSet{};
  }
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), capsule) < 0) {
    Py_DECREF(array);  // the base was stolen even on failure
    throw PythonErrorSet{};
  }
  return array;
}

template <class T>
PyObject* adopt1(std::vector<T>&& v, int type_num) {
  // The shape is the vector's length: 5 values give shape (5,).
  npy_intp dims[1] = {static_cast<npy_intp>(v.size())};
  return adopt(std::move(v), 1, dims, type_num);
}

}  // namespace

// Fast path with no locking once the table is ready. If try_to_lock fails, another thread is
// importing; the flag is checked again after the wait, and if that import failed this thread tries
// its own.
void ensure_numpy() {
  if (g_numpy_ready.load(std::memory_order_acquire)) return;
  std::unique_lock<std::mutex> lock(g_numpy_mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    // Another thread is importing: wait without holding the interpreter lock.
    PyThreadState* state = PyEval_SaveThread();
    // Blocking while holding the GIL would deadlock, because the importing thread needs the GIL to
    // run the import.
    lock.lock();
    PyEval_RestoreThread(state);
    if (g_numpy_ready.load(std::memory_order_acquire)) return;
  }
  if (!import_numpy_table()) {
    // Reset so that a table stored before a failed check is not used. The flag stays false, and
    // raise_internal throws with the formatted pending error.
    PyArray_API = nullptr;
    raise_internal(import_failure_text());
  }
  g_numpy_ready.store(true, std::memory_order_release);
}

namespace {

// The memory of an array argument as it is now. The one reading rule of the binding layer:
// taken only when a view is read, after the last conversion, with the type test repeated
// (caller code may have reshaped the array or changed its dtype since), and used before any
// Python code runs again.
struct Layout {
  // Only the first ndim entries of dims are filled; two is the most any view here uses.
  const char* data = nullptr;
  std::size_t dims[2] = {0, 0};
  bool aligned = false;
  bool c_contiguous = false;
  bool f_contiguous = false;
};

Layout read_layout(const PyRef& ref, int ndim, int type_num, const char* name) {
  // Repeats the dimension and dtype test at read time, raising the same error as at binding.
  PyArrayObject* array = checked_array(ref.get(), ndim, type_num, name);
  Layout out;
  out.data = static_cast<const char*>(PyArray_DATA(array));
  for (int d = 0; d < ndim; ++d) out.dims[d] = static_cast<std::size_t>(PyArray_DIM(array, d));
  const int flags = PyArray_FLAGS(array);
  out.aligned = (flags & NPY_ARRAY_ALIGNED) != 0;
  out.c_contiguous = (flags & NPY_ARRAY_C_CONTIGUOUS) != 0;
  out.f_contiguous = (flags & NPY_ARRAY_F_CONTIGUOUS) != 0;
  return out;
}

// Aligned and C- or F-contiguous, else the contiguity TypeError (for arrays with elements).
void require_readable(const Layout& m) {
  // Callers return before this for zero elements, so an empty array passes whatever its flags.
  if (!m.aligned || !(m.c_contiguous || m.f_contiguous)) raise_contiguity();
}

// Row-major values of a readable (rows, cols) layout into `out`, which holds rows * cols values.
void copy_by_rows(const Layout& m, double* out) {
  // A layout that is both C- and F-contiguous, such as a single row, takes the memcpy path. Any
  // other layout is treated as F-contiguous, which require_readable must have established.
  const std::size_t rows = m.dims[0], cols = m.dims[1];
  const auto* src = reinterpret_cast<const double*>(m.data);
  if (m.c_contiguous) {
    std::memcpy(out, src, rows * cols * sizeof(double));
    return;
  }
  // Column-major: element (i, j) lives at j * rows + i.
  for (std::size_t j = 0; j < cols; ++j) {
    // For a 2×3 array in F order, out[1*3+2] = src[2*2+1] = src[5], which is element (1, 2).
    for (std::size_t i = 0; i < rows; ++i) out[i * cols + j] = src[j * rows + i];
  }
}

}  // namespace

// A one-dimensional array is C-contiguous exactly when it is F-contiguous, so a single memcpy
// suffices once require_readable passes.
template <class T>
std::vector<T> Array1<T>::copy() const {
  const Layout m = read_layout(array, 1, type_number<T>(), name);
  const std::size_t size = m.dims[0];
  if (size == 0) return {};
  require_readable(m);
  std::vector<T> out(size);
  std::memcpy(out.data(), m.data, size * sizeof(T));
  return out;
}

template <class T>
Array1<T> arg_array(PyObject* obj, const char* name) {
  // The test runs now so a bad argument fails during binding; read_layout runs it again when the
  // view is read.
  checked_array(obj, 1, type_number<T>(), name);
  return Array1<T>{PyRef::borrow(obj), name};
}

template <class T>
std::optional<Array1<T>> arg_array_opt(PyObject* obj, const char* name) {
  // An absent argument and None both give no view.
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  return arg_array<T>(obj, name);
}

// Explicit instantiations for the six element types that type_number maps, so that other files can
// link to these templates.
#define VORQEL_ARRAY1(T)                                   \
  template struct Array1<T>;                               \
  template Array1<T> arg_array<T>(PyObject*, const char*); \
  template std::optional<Array1<T>> arg_array_opt<T>(PyObject*, const char*);
VORQEL_ARRAY1(double)
VORQEL_ARRAY1(std::uint8_t)
VORQEL_ARRAY1(std::int8_t)
VORQEL_ARRAY1(std::int32_t)
VORQEL_ARRAY1(std::uint32_t)
VORQEL_ARRAY1(std::uint64_t)
#undef VORQEL_ARRAY1

Matrix arg_matrix(PyObject* obj, const char* name) {
  // Only two-dimensional float64 arrays pass.
  checked_array(obj, 2, NPY_FLOAT64, name);
  return Matrix{PyRef::borrow(obj), name};
}

std::optional<Matrix> arg_matrix_opt(PyObject* obj, const char* name) {
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  return arg_matrix(obj, name);
}

Matrix::Shape Matrix::shape() const {
  // Read afresh, so it reflects a reshape made after binding.
  const Layout m = read_layout(array, 2, NPY_FLOAT64, name);
  return Shape{m.dims[0], m.dims[1]};
}

std::vector<double> Matrix::copy_rows() const {
  const Layout m = read_layout(array, 2, NPY_FLOAT64, name);
  // A shape of (0, 5) gives n = 0 and an empty result before the flags are checked.
  const std::size_t n = m.dims[0] * m.dims[1];
  if (n == 0) return {};
  require_readable(m);
  std::vector<double> out(n);
  copy_by_rows(m, out.data());
  return out;
}

// For C-contiguous data the span points into the array's own memory and is valid only under the
// Layout rule. Otherwise it refers to scratch, which the caller must keep alive and unchanged
// while using it.
std::span<const double> Matrix::read_rows(std::vector<double>& scratch) const {
  const Layout m = read_layout(array, 2, NPY_FLOAT64, name);
  const std::size_t n = m.dims[0] * m.dims[1];
  if (n == 0) return {};
  require_readable(m);
  if (m.c_contiguous) return {reinterpret_cast<const double*>(m.data), n};
  scratch.resize(n);
  copy_by_rows(m, scratch.data());
  return scratch;
}

PyObject* to_array(std::vector<double>&& v) {
  return adopt1(std::move(v), NPY_FLOAT64);
}
PyObject* to_array(std::vector<std::uint32_t>&& v) {
  return adopt1(std::move(v), NPY_UINT32);
}
PyObject* to_array(std::vector<std::uint64_t>&& v) {
  return adopt1(std::move(v), NPY_UINT64);
}
PyObject* to_array(std::vector<std::uint8_t>&& v) {
  return adopt1(std::move(v), NPY_UINT8);
}
// Wraps the bytes as NPY_BOOL; as_flags in region.cpp reduces them to 0 and 1 first.
PyObject* to_bool_array(std::vector<std::uint8_t>&& v) {
  return adopt1(std::move(v), NPY_BOOL);
}

PyObject* to_matrix(std::vector<double>&& v, std::size_t rows, std::size_t cols) {
  // Checked before any dims are built: rows 2, cols 3 need exactly 6 values.
  if (v.size() != rows * cols) throw InternalError("matrix result of the wrong size");
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  return adopt(std::move(v), 2, dims, NPY_FLOAT64);
}

// The array comes from PyArray_SimpleNew, C-contiguous and uninitialised; the span over its rows *
// cols doubles is for the caller to fill and stays valid while the returned array is held.
NewMatrix new_matrix(std::size_t rows, std::size_t cols) {
  ensure_numpy();
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  PyRef array(check(PyArray_SimpleNew(2, dims, NPY_FLOAT64)));
  auto* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
  return NewMatrix{std::move(array), {data, rows * cols}};
}

}  // namespace vorqel::py
