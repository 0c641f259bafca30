// The NativeConstraints class: one immutable ConstraintSet per instance.
#pragma once

#include "py/binding.hpp"

namespace vorqel {
struct ConstraintSet;
}

namespace vorqel::py {

// A NativeConstraints instance (or subtype): its set, used in place for the call. Anything else,
// None included, raises the type-mismatch TypeError naming NativeConstraints, with the note
// naming `name`.
const ConstraintSet& extract_constraints_argument(PyObject* obj, const char* name);

}  // namespace vorqel::py
