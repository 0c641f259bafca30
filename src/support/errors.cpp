/*
 * Turns an out-of-range index into an InternalError naming both the index and the length.
 */
#include "support/errors.hpp"

namespace vorqel {

void throw_index_error(std::size_t index, std::size_t size) {
  throw InternalError("index out of bounds: the len is " + std::to_string(size) +
                      " but the index is " + std::to_string(index));
}

}  // namespace vorqel
