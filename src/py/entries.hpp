// What each entry-point file of the binding layer provides to the module's execution step;
// module.cpp lists them in the order of `__all__`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vorqel::py {

// Classes: the type object, created once per process on first call (borrowed reference).
PyTypeObject* get_ensemble_type();     // native_ensemble.cpp
PyTypeObject* get_constraints_type();  // constraints.cpp

// Module functions: the fast-call-with-keywords method record of each.
PyMethodDef* solve_genetic_raw_method();        // genetic entry points
PyMethodDef* solve_genetic_batch_raw_method();  // genetic entry points
PyMethodDef* solve_exact_raw_method();          // exact entry points
PyMethodDef* debug_domains_raw_method();        // exact entry points
PyMethodDef* compute_region_raw_method();       // region entry point

}  // namespace vorqel::py
