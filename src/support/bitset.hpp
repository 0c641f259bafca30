// Bitsets packed in 64-bit words: bit i is bit i % 64 of word i / 64. Category-set splits and
// allowed-category records share this layout, and every reader asks membership through the two
// tests below: a split that scoring routed one way and certification another would certify
// boxes the model does not keep.
#pragma once

#include <cstdint>
#include <span>

#include "support/float_util.hpp"

namespace vorqel {

// Whether bit i is set; bits past the last word read as clear.
inline bool test_bit(std::span<const std::uint64_t> words, std::uint64_t i) {
  const std::uint64_t word = i / 64;
  return word < words.size() && ((words[word] >> (i % 64)) & 1u) != 0;
}

// Whether the set holds the category code v stands for. A value that is no code (negative,
// fractional, infinite, NaN) is in no set, so a category-set split sends it right.
inline bool holds_category(std::span<const std::uint64_t> set, double v) {
  std::uint64_t code;
  return category_code(v, code) && test_bit(set, code);
}

}  // namespace vorqel
