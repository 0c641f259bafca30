// An interrupt check for the C++ tests that counts its calls and answers `stop` each time.
#pragma once

#include "support/interrupt.hpp"

namespace vorqel::testing_probe {

struct CountingProbe {
  int calls = 0;
  bool stop = false;
  static bool call(void* self) {
    auto* p = static_cast<CountingProbe*>(self);
    ++p->calls;
    return p->stop;
  }
  InterruptCheck check() { return InterruptCheck{&CountingProbe::call, this}; }
};

}  // namespace vorqel::testing_probe
