// The interrupt probe and the per-call error slot.
#include "py/interrupt.hpp"

#include "py/binding.hpp"
#include "support/errors.hpp"

namespace vorqel::py {

// The new pointer is installed before the old reference is dropped. That way the slot never points
// at a freed object, even if dropping it runs Python code.
void ErrorSlot::store(PyObject* exception) {
  PyObject* old = exception_;
  exception_ = exception;
  Py_XDECREF(old);
}

PyObject* ErrorSlot::take() {
  return std::exchange(exception_, nullptr);
}

void ErrorSlot::clear() {
  Py_CLEAR(exception_);
}

// The raised exception is fetched and normalised, and its traceback is attached to the instance.
// Then type and tb are released, and only the instance is handed to the slot.
bool probe_interrupt(ErrorSlot& slot) {
  PyGILState_STATE state = PyGILState_Ensure();
  const bool raised = PyErr_CheckSignals() == -1;
  if (raised) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // A -1 with nothing set is turned into a SystemError, so the slot still receives an exception.
    if (type == nullptr) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
      PyErr_Fetch(&type, &value, &tb);
    }
    PyErr_NormalizeException(&type, &value, &tb);
    if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    slot.store(value);
  }
  PyGILState_Release(state);
  return raised;
}

namespace {
bool probe_trampoline(void* context) {
  return probe_interrupt(*static_cast<ErrorSlot*>(context));
}
}  // namespace

InterruptCheck make_interrupt_check(ErrorSlot& slot) {
  return {probe_trampoline, &slot};
}

// `Py_TYPE` gives a borrowed type, hence the incref. `PyErr_Restore` takes over type, instance and
// the new traceback reference.
void raise_from_slot(ErrorSlot& slot) {
  PyObject* exception = slot.take();
  if (exception == nullptr) {
    throw InternalError("interrupted outcome without a stored exception");
  }
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
  Py_INCREF(type);
  PyErr_Restore(type, exception, PyException_GetTraceback(exception));
  throw PythonErrorSet{};
}

}  // namespace vorqel::py
