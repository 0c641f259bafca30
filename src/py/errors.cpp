// Error builders and the one mapping from C++ exceptions to Python exceptions.
#include "support/errors.hpp"

#include <cstdio>
#include <new>
#include <stdexcept>
#include <string_view>

#include "py/binding.hpp"

namespace vorqel::py {
namespace {

PyObject* g_internal_error = nullptr;  // process-wide, created once, never released

// Messages are built from sized text, never C strings: caller text may hold a NUL, and the
// message must show it whole.
PyObject* message_object(std::string_view text) {
  // The "replace" handler substitutes bad UTF-8 bytes instead of failing, so odd caller text does
  // not stop the message from being built.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// No exception may leave here, so when neither the type nor the text can be made, the process
// stops through Py_FatalError instead of returning without an error set.
void set_internal(std::string_view message) noexcept {
  PyObject* type = internal_error_type();
  if (type == nullptr) Py_FatalError("_vorqel_core: could not create InternalError");
  PyObject* text = message_object(message);
  if (text == nullptr) Py_FatalError("_vorqel_core: could not report an internal failure");
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

// If the message cannot be built, the error from that failure stays set and is what Python sees;
// PythonErrorSet is thrown either way.
[[noreturn]] void raise_with_text(PyObject* type, std::string_view text) {
  PyObject* value = message_object(text);
  if (value != nullptr) {
    PyErr_SetObject(type, value);
    Py_DECREF(value);
  }
  throw PythonErrorSet{};
}

}  // namespace

// Turns a null C-API result into PythonErrorSet, leaving the already-set Python error in place;
// any other pointer passes through.
PyObject* check(PyObject* obj) {
  if (obj == nullptr) throw PythonErrorSet{};
  return obj;
}

PyObject* internal_error_type() {
  if (g_internal_error != nullptr) return g_internal_error;
  PyObject* type = PyErr_NewExceptionWithDoc(
      "_vorqel_runtime.InternalError",
      "Raised when the compiled code of _vorqel_core fails internally. Like SystemExit it "
      "derives from BaseException, so that it propagates through the stack.",
      PyExc_BaseException, nullptr);
  if (type == nullptr) return nullptr;
  // Creation may run Python code; keep whichever object was stored first.
  if (g_internal_error != nullptr) {
    Py_DECREF(type);
  } else {
    g_internal_error = type;
  }
  return g_internal_error;
}

// The bare throw rethrows the active exception, so this must be called from inside a catch
// handler. bad_alloc and length_error come before std::exception so they become MemoryError rather
// than InternalError.
void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const PythonErrorSet&) {
    // PythonErrorSet promises a pending error; when none is pending, an InternalError is set so
    // the caller never returns null without an exception.
    if (!PyErr_Occurred()) set_internal("an error was flagged but none was set");
  } catch (const vorqel::InternalError& e) {
    set_internal(e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_internal(e.what());
  } catch (...) {
    set_internal("unknown C++ exception");
  }
}

void raise_value_error(const std::string& text) {
  raise_with_text(PyExc_ValueError, text);
}

void require_feature_count(std::size_t expected, std::size_t got) {
  if (got != expected) {
    raise_value_error("expected " + std::to_string(expected) + " features, got " +
                      std::to_string(got));
  }
}

void raise_runtime_error(const std::string& text) {
  raise_with_text(PyExc_RuntimeError, text);
}

// Example message: "'list' object is not an instance of 'NativeConstraints'"; None and null get a
// fixed text.
void raise_type_mismatch(PyObject* obj, PyObject* expected) {
  if (obj == nullptr || obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%U'", expected);
    throw PythonErrorSet{};
  }
  PyObject* name = PyType_GetQualName(Py_TYPE(obj));
  if (name == nullptr) {
    // The failed name lookup is cleared so that the TypeError below replaces it.
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError,
                 "'<failed to extract type name>' object is not an instance of '%U'", expected);
  } else {
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%U'", name, expected);
    Py_DECREF(name);
  }
  throw PythonErrorSet{};
}

void raise_type_mismatch(PyObject* obj, const char* expected) {
  PyRef text(check(PyUnicode_FromString(expected)));
  raise_type_mismatch(obj, text.get());
}

void raise_contiguity() {
  PyErr_SetString(PyExc_TypeError, "The given array is not contiguous or is misaligned.");
  throw PythonErrorSet{};
}

void raise_internal(const std::string& text) {
  set_internal(text);
  throw PythonErrorSet{};
}

// Adds a "while processing 'name'" note to the pending exception and does nothing when none is
// pending. Any failure while adding the note is cleared, so the original exception is restored as
// it was.
void add_argument_note(const char* name) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return;
  PyErr_NormalizeException(&type, &value, &tb);
  // Normalizing gives an exception object; the traceback is attached to it so that restoring loses
  // nothing.
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  // Python code may not run with an error pending, hence the fetch above.
  PyObject* note = PyUnicode_FromFormat("while processing '%s'", name);
  if (note != nullptr && value != nullptr) {
    PyObject* r = PyObject_CallMethod(value, "add_note", "O", note);
    if (r == nullptr) PyErr_Clear();
    Py_XDECREF(r);
  } else {
    PyErr_Clear();
  }
  Py_XDECREF(note);
  PyErr_Restore(type, value, tb);
}

}  // namespace vorqel::py
