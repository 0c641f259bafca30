// NumPy's C API for the binding layer's own files. One file (numpy_api.cpp) owns the table;
// the module fills it itself at the first array argument, never through import_array().
#pragma once

#include "py/binding.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL vorqel_numpy_api
#ifndef VORQEL_NUMPY_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace vorqel::py {

// Imports NumPy's function table once per process; a failed import is retried at the next
// call. Raises InternalError "Failed to access NumPy array API capsule: ..." (PythonErrorSet).
void ensure_numpy();

}  // namespace vorqel::py
