// The bit pattern of a double, for the C++ tests' bit-for-bit comparisons.
#pragma once

#include <bit>
#include <cstdint>

namespace vorqel::testing_bits {

inline std::uint64_t bits(double v) {
  return std::bit_cast<std::uint64_t>(v);
}

}  // namespace vorqel::testing_bits
