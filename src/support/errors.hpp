// The library's error model. Conditions a caller asked us to test for travel back as values
// (`ErrorText` inside an `OrError`); only the binding layer turns them into Python exceptions.
// A violated invariant, or an index from outside input that falls out of range, throws
// `InternalError`, which the binding layer maps to its internal-error exception.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace vorqel {

class InternalError : public std::runtime_error {
 public:
  explicit InternalError(const std::string& message) : std::runtime_error(message) {}
};

// A validation failure, reported to Python as ValueError with this exact text.
struct ErrorText {
  std::string text;
};

template <class T>
using OrError = std::variant<T, ErrorText>;

template <class T>
bool is_error(const OrError<T>& r) {
  return std::holds_alternative<ErrorText>(r);
}

[[noreturn]] void throw_index_error(std::size_t index, std::size_t size);

// Checked read of an index that comes from outside input and was never validated.
template <class Vec>
decltype(auto) at_checked(Vec& v, std::size_t i) {
  if (i >= v.size()) throw_index_error(i, v.size());
  return v[i];
}

// Size arithmetic for allocations: an overflow throws std::length_error, which callers report
// as out of memory.
inline std::size_t checked_mul(std::size_t a, std::size_t b) {
  std::size_t r;
  if (__builtin_mul_overflow(a, b, &r)) throw std::length_error("size overflows");
  return r;
}

inline std::size_t checked_add(std::size_t a, std::size_t b) {
  std::size_t r;
  if (__builtin_add_overflow(a, b, &r)) throw std::length_error("size overflows");
  return r;
}

}  // namespace vorqel
