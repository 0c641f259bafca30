// Bitsets packed in 64-bit words: bit i is bit i % 64 of word i / 64. Category-set splits,
// allowed-category records and feature masks share this layout, and every reader and writer
// goes through the helpers below: a split that scoring routed one way and certification another
// would certify boxes the model does not keep.
//
// The span forms check the word index (a test past the last word reads clear, a set or clear
// past it throws InternalError); the pointer forms are for hot loops over words already sized
// to hold the bit, and compile to the shift and mask alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "support/errors.hpp"
#include "support/float_util.hpp"

namespace vorqel {

inline constexpr std::size_t kWordBits = 64;

// The word that holds bit i, and bit i within it.
inline constexpr std::size_t word_of(std::uint64_t i) {
  return static_cast<std::size_t>(i / kWordBits);
}
inline constexpr std::uint64_t bit_in_word(std::uint64_t i) {
  return std::uint64_t{1} << (i % kWordBits);
}

// Words that hold n bits.
inline constexpr std::size_t words_for_bits(std::uint64_t n) {
  return static_cast<std::size_t>((n + kWordBits - 1) / kWordBits);
}

// Words of a mask over n bits: at least one, so a mask over no features still has a word.
inline constexpr std::size_t mask_words(std::uint64_t n) {
  const std::size_t w = words_for_bits(n);
  return w == 0 ? 1 : w;
}

// Unchecked: `words` holds bit i. Written out rather than through word_of and bit_in_word, so
// that callers are inlined as if the shift and mask stood in their place.
[[gnu::always_inline]] inline bool test_bit(const std::uint64_t* words, std::uint64_t i) {
  return ((words[i / 64] >> (i % 64)) & 1u) != 0;
}
[[gnu::always_inline]] inline void set_bit(std::uint64_t* words, std::uint64_t i) {
  words[i / 64] |= std::uint64_t{1} << (i % 64);
}
[[gnu::always_inline]] inline void clear_bit(std::uint64_t* words, std::uint64_t i) {
  words[i / 64] &= ~(std::uint64_t{1} << (i % 64));
}
[[gnu::always_inline]] inline void assign_bit(std::uint64_t* words, std::uint64_t i, bool on) {
  std::uint64_t& word = words[i / 64];
  const std::uint64_t bit = std::uint64_t{1} << (i % 64);
  word = on ? (word | bit) : (word & ~bit);
}

// Whether bit i is set; bits past the last word read as clear.
inline bool test_bit(std::span<const std::uint64_t> words, std::uint64_t i) {
  const std::uint64_t word = i / 64;
  return word < words.size() && ((words[word] >> (i % 64)) & 1u) != 0;
}

// Sets (clears) bit i; a bit past the last word throws InternalError.
inline void set_bit(std::span<std::uint64_t> words, std::uint64_t i) {
  at_checked(words, i / 64) |= std::uint64_t{1} << (i % 64);
}
inline void clear_bit(std::span<std::uint64_t> words, std::uint64_t i) {
  at_checked(words, i / 64) &= ~(std::uint64_t{1} << (i % 64));
}

// Whether the set holds the category code v stands for. A value that is no code (negative,
// fractional, infinite, NaN) is in no set, so a category-set split sends it right.
inline bool holds_category(std::span<const std::uint64_t> set, double v) {
  std::uint64_t code;
  return category_code(v, code) && test_bit(set, code);
}

}  // namespace vorqel
