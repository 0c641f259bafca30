// How a long solver loop asks whether to stop, and the outcome it then returns. The binding layer
// hands the solver a check bound to the call's error slot; the library itself never sees Python. An
// empty check never stops, which is what C++ tests and non-interruptible callers pass.
#pragma once

namespace vorqel {

struct InterruptCheck {
  bool (*fn)(void*) = nullptr;  // answers true when the loop must stop now
  void* context = nullptr;      // passed to fn

  bool operator()() const { return fn != nullptr && fn(context); }
};

// A solver's outcome when the check asked it to stop; nothing else is returned.
struct Interrupted {};

}  // namespace vorqel
