// The module definition: multi-phase initialisation with one execution step, which adds the
// classes and functions in the order of `__all__`. Nothing else happens at import.
#include "py/binding.hpp"
#include "py/entries.hpp"

namespace vorqel::py {
namespace {

// Appends `name` to the module's __all__ (created when missing), then sets the attribute.
void add_name(PyObject* module, PyObject* name, PyObject* object) {
  PyRef all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonErrorSet{};
    PyErr_Clear();
    all = PyRef(check(PyList_New(0)));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw PythonErrorSet{};
  }
  if (!PyList_Check(all.get())) raise_type_mismatch(all.get(), "list");
  if (PyList_Append(all.get(), name) < 0) {
    PyErr_Clear();
    raise_internal("could not append __name__ to __all__");
  }
  if (PyObject_SetAttr(module, name, object) < 0) throw PythonErrorSet{};
}

void add_object(PyObject* module, PyObject* object) {
  PyRef name(check(PyObject_GetAttrString(object, "__name__")));
  if (!PyUnicode_Check(name.get())) raise_type_mismatch(name.get(), "str");
  add_name(module, name.get(), object);
}

void add_function(PyObject* module, PyMethodDef* def) {
  PyRef module_name(check(PyModule_GetNameObject(module)));
  PyRef function(check(PyCFunction_NewEx(def, module, module_name.get())));
  add_object(module, function.get());
}

using TypeGetter = PyTypeObject* (*)();
using MethodGetter = PyMethodDef* (*)();

// In the order of __all__.
const TypeGetter kClasses[] = {
    get_ensemble_type,
    get_constraints_type,
};
const MethodGetter kFunctions[] = {
    solve_genetic_raw_method, solve_genetic_batch_raw_method, solve_exact_raw_method,
    debug_domains_raw_method, compute_region_raw_method,
};

int exec_module(PyObject* module) {
  return guarded_status([&] {
    if (!PyModule_Check(module)) raise_type_mismatch(module, "module");
    for (TypeGetter get : kClasses) add_object(module, reinterpret_cast<PyObject*>(get()));
    for (MethodGetter get : kFunctions) add_function(module, get());
  });
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_vorqel_core", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace vorqel::py

PyMODINIT_FUNC PyInit__vorqel_core(void) {
  return PyModuleDef_Init(&vorqel::py::kModule);
}
