// Argument binding with the interpreter's own wording (plural "arguments" throughout, the
// instance never counted), and the scalar converters.
#include <cstring>
#include <string>

#include "ir/ensemble.hpp"
#include "py/binding.hpp"
#include "py/entries.hpp"

namespace vorqel::py {
namespace {

// Builds the name that prefixes every TypeError here: "NativeEnsemble.__new__()" with a class
// name, or just "raw_score_batch()" without one.
std::string shown_name(const ParamSpec& spec) {
  std::string s;
  if (spec.class_name != nullptr) {
    s.append(spec.class_name);
    s.push_back('.');
  }
  s.append(spec.function);
  s.append("()");
  return s;
}

// Two wordings: when every parameter is required, a single count ("takes 2 positional arguments");
// otherwise the range, e.g. required 1 of 3 names with 4 given gives "takes from 1 to 3 positional
// arguments but 4 were given".
[[noreturn]] void too_many(const ParamSpec& spec, Py_ssize_t given) {
  const std::string name = shown_name(spec);
  const std::size_t n = spec.names.size();
  const char* verb = given == 1 ? "was" : "were";
  if (n == spec.required) {
    PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given",
                 name.c_str(), n, given, verb);
  } else {
    PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given",
                 name.c_str(), spec.required, n, given, verb);
  }
  throw PythonErrorSet{};
}

// Matches a keyword to its parameter by name; an unknown name or a slot already filled, by a
// positional argument or an earlier keyword, raises the TypeError.
void bind_keyword(const ParamSpec& spec, BoundArgs& out, PyObject* key, PyObject* value) {
  Py_ssize_t len = 0;
  const char* text = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &len) : nullptr;
  // A key that is not a str, or whose UTF-8 form cannot be made, matches no parameter; the error
  // that conversion set is dropped so the unexpected-keyword TypeError below is the one raised.
  if (text == nullptr) PyErr_Clear();
  std::size_t slot = spec.names.size();
  if (text != nullptr) {
    for (std::size_t i = 0; i < spec.names.size(); ++i) {
      // The length test comes first, so a parameter name that is only a prefix of the key (or the
      // reverse) does not match, and memcmp never reads past the shorter name.
      if (std::strlen(spec.names[i]) == static_cast<std::size_t>(len) &&
          std::memcmp(spec.names[i], text, static_cast<std::size_t>(len)) == 0) {
        slot = i;
        break;
      }
    }
  }
  if (slot == spec.names.size()) {
    const std::string name = shown_name(spec);
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", name.c_str(), key);
    throw PythonErrorSet{};
  }
  if (out.slot(slot) != nullptr) {
    const std::string name = shown_name(spec);
    PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", name.c_str(),
                 spec.names[slot]);
    throw PythonErrorSet{};
  }
  out.slot(slot) = value;
}

void check_missing(const ParamSpec& spec, const BoundArgs& out, Py_ssize_t nargs) {
  // Positional arguments fill the first nargs slots, so with at least `required` of them no
  // mandatory slot can be empty.
  if (static_cast<std::size_t>(nargs) >= spec.required) return;
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < spec.required; ++i) {
    if (out.slot(i) == nullptr) missing.push_back(spec.names[i]);
  }
  if (missing.empty()) return;
  std::string list;
  // Joins names as the interpreter does: "'a'", "'a' and 'b'", "'a', 'b', and 'c'"; with three,
  // i=1 adds ", " and i=2 adds ", and ".
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) {
      if (missing.size() > 2) list += ",";
      list += i + 1 == missing.size() ? " and " : " ";
    }
    list.push_back('\'');
    list.append(missing[i]);
    list.push_back('\'');
  }
  const std::string name = shown_name(spec);
  PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", name.c_str(),
               missing.size(), missing.size() == 1 ? "argument" : "arguments", list.c_str());
  throw PythonErrorSet{};
}

BoundArgs start(const ParamSpec& spec, Py_ssize_t nargs) {
  // The slots live in a fixed array of kMaxParams entries, so a larger ParamSpec cannot be bound
  // at all.
  if (spec.names.size() > kMaxParams) throw InternalError("too many parameters for the binder");
  if (static_cast<std::size_t>(nargs) > spec.names.size()) too_many(spec, nargs);
  return BoundArgs(spec);
}

[[noreturn]] void fail_with_note(const char* name) {
  add_argument_note(name);
  throw PythonErrorSet{};
}

bool absent(PyObject* obj) {
  return obj == nullptr || obj == Py_None;
}

}  // namespace

BoundArgs bind_fastcall(const ParamSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  BoundArgs out = start(spec, nargs);
  // In the fast-call convention the keyword values follow the positional ones in `args`, hence
  // args[nargs + k] below.
  for (Py_ssize_t i = 0; i < nargs; ++i) out.slot(static_cast<std::size_t>(i)) = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      bind_keyword(spec, out, PyTuple_GetItem(kwnames, k), args[nargs + k]);
    }
  }
  // Runs after the keywords are bound, so a required parameter given by keyword counts as present.
  check_missing(spec, out, nargs);
  return out;
}

BoundArgs bind_tuple_dict(const ParamSpec& spec, PyObject* args, PyObject* kwargs) {
  const Py_ssize_t nargs = args != nullptr ? PyTuple_Size(args) : 0;
  BoundArgs out = start(spec, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    out.slot(static_cast<std::size_t>(i)) = PyTuple_GetItem(args, i);
  }
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) bind_keyword(spec, out, key, value);
  }
  check_missing(spec, out, nargs);
  return out;
}

// Hands out parameter indices in order, one per read, which is how each conversion finds its slot
// and name.
std::size_t BoundArgs::take() {
  if (next_ >= spec_->names.size()) {
    throw InternalError(std::string("more arguments read than ") + spec_->function + " has");
  }
  return next_++;
}

void BoundArgs::finish() const {
  if (next_ != spec_->names.size()) {
    throw InternalError(std::string("arguments of ") + spec_->function + " left unread");
  }
}

double arg_f64(PyObject* obj, const char* name) {
  // A slot not given is converted as None, so PyFloat_AsDouble raises its own TypeError; -1.0 is
  // also a valid result, hence the PyErr_Occurred test.
  double v = PyFloat_AsDouble(obj != nullptr ? obj : Py_None);
  if (v == -1.0 && PyErr_Occurred()) fail_with_note(name);
  return v;
}

std::optional<double> arg_f64_opt(PyObject* obj, const char* name) {
  if (absent(obj)) return std::nullopt;
  return arg_f64(obj, name);
}

std::uint64_t arg_u64(PyObject* obj, const char* name) {
  if (obj == nullptr) obj = Py_None;
  PyRef index;
  // A non-int goes through __index__ first; `index` keeps the new int alive until it has been
  // converted.
  if (!PyLong_Check(obj)) {
    index = PyRef(PyNumber_Index(obj));
    if (!index) fail_with_note(name);
    obj = index.get();
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(obj);
  // A negative or too-large value fails here with the error the conversion sets, and the note is
  // added to it.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) fail_with_note(name);
  return v;
}

std::optional<std::uint64_t> arg_u64_opt(PyObject* obj, const char* name) {
  if (absent(obj)) return std::nullopt;
  return arg_u64(obj, name);
}

std::string arg_str(PyObject* obj, const char* name) {
  if (obj == nullptr || !PyUnicode_Check(obj)) {
    // raise_type_mismatch always throws; catching it lets the argument note be added to the
    // TypeError before rethrowing.
    try {
      raise_type_mismatch(obj, "str");
    } catch (const PythonErrorSet&) {
      fail_with_note(name);
    }
  }
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(obj, &len);
  if (text == nullptr) fail_with_note(name);
  return std::string(text, static_cast<std::size_t>(len));
}

PyObject* arg_instance(PyObject* obj, PyTypeObject* type, const char* name) {
  if (obj != nullptr && PyObject_TypeCheck(obj, type)) return obj;
  // The expected type's qualified name is used for the message; raise_type_mismatch and
  // fail_with_note both throw, so control never reaches the end of the function.
  PyRef qualname(PyType_GetQualName(type));
  if (!qualname) throw PythonErrorSet{};
  try {
    raise_type_mismatch(obj, qualname.get());
  } catch (const PythonErrorSet&) {
    fail_with_note(name);
  }
}

const Ensemble& extract_ensemble_argument(PyObject* obj, const char* name) {
  // The Ensemble is the payload stored inside the Python object, returned by reference and valid
  // only while that object lives.
  return payload_of<Ensemble>(arg_instance(obj, get_ensemble_type(), name));
}

const Ensemble* extract_ensemble_argument_opt(PyObject* obj, const char* name) {
  if (absent(obj)) return nullptr;
  return &extract_ensemble_argument(obj, name);
}

}  // namespace vorqel::py
