// Interrupts for solvers that run with the interpreter lock released. A probe briefly takes
// the lock, runs the pending signal handlers and, when one raised, parks its exception in the
// call's ErrorSlot; the solver then returns its interrupted outcome and the entry point, with
// the lock back, re-raises the parked exception unchanged.
//
// The runner pattern of an interruptible entry point:
//
//   ErrorSlot slot;                        // with the lock held, outside the released scope
//   Outcome out;
//   {
//     GilRelease unlocked;
//     out = solve(inputs, make_interrupt_check(slot));
//   }
//   if (out is interrupted) raise_from_slot(slot);   // throws; InternalError when empty
//   slot.clear();                                    // a result wins over a parked exception
//   ... build the result ...
//
// `run_interruptible` below is that pattern.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <utility>
#include <variant>

#include "py/binding.hpp"
#include "support/interrupt.hpp"

namespace vorqel::py {

// At most one captured exception (the newest), owned. Touched only by the calling thread;
// store/clear/destruction need the interpreter lock.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() { clear(); }

  // Takes over a normalised exception instance; drops the one held before.
  void store(PyObject* exception);
  // Gives up the held exception (new reference, or nullptr).
  PyObject* take();
  void clear();

 private:
  PyObject* exception_ = nullptr;
};

// Takes the lock, checks signals, parks a raised exception in `slot`, gives the lock back.
// Call only from the thread that released the lock. True when an exception was stored.
bool probe_interrupt(ErrorSlot& slot);

// The probe as the library's callable, bound to `slot` by reference.
InterruptCheck make_interrupt_check(ErrorSlot& slot);

// Raises the parked exception unchanged and throws PythonErrorSet; an empty slot is a broken
// invariant and raises InternalError.
[[noreturn]] void raise_from_slot(ErrorSlot& slot);

// Whether a solver's outcome says the probe stopped it: an empty optional, or a variant
// holding Interrupted.
template <class T>
bool is_interrupted(const std::optional<T>& out) {
  return !out.has_value();
}
template <class... Ts>
bool is_interrupted(const std::variant<Ts...>& out) {
  return std::holds_alternative<Interrupted>(out);
}

// The runner pattern above as one call: `solve(check)` runs with the lock released; an
// interrupted outcome re-raises the parked exception, any other is returned.
template <class Solve>
auto run_interruptible(Solve&& solve) {
  ErrorSlot slot;
  decltype(solve(std::declval<InterruptCheck>())) out;
  {
    GilRelease unlocked;
    out = solve(make_interrupt_check(slot));
  }
  if (is_interrupted(out)) raise_from_slot(slot);
  slot.clear();
  return out;
}

}  // namespace vorqel::py
