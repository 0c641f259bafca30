// How the pool's loops cut their items. CTest also runs these with three pool threads, where a
// split by halving gives four pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "support/pool.hpp"

using namespace vorqel;

namespace {

using Pieces = std::vector<std::pair<std::size_t, std::size_t>>;

// The body may run on several pool threads, so pushes are serialized by the mutex, and sorting
// makes the piece order independent of scheduling.
Pieces pieces_of(std::size_t n) {
  Pieces pieces;
  std::mutex guard;
  parallel_for_pieces(n, [&](std::size_t begin, std::size_t end) {
    std::lock_guard<std::mutex> lock(guard);
    pieces.emplace_back(begin, end);
  });
  std::sort(pieces.begin(), pieces.end());
  return pieces;
}

}  // namespace

TEST(Pool, PiecesTileTheItemsEvenlyAFewPerThread) {
  const std::size_t threads = pool_thread_count();
  // A large n shows the most pieces the pool makes; this must be a multiple of the thread count
  // and at most 16 per thread.
  const std::size_t most = pieces_of(1'000'003).size();
  EXPECT_EQ(most % threads, 0u) << most << " pieces for " << threads << " threads";
  EXPECT_LE(most, 16 * threads);
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, threads - 1, threads + 1, most - 1, most,
                        most + 1, 3 * most + 2, std::size_t{200'000}}) {
    const Pieces pieces = pieces_of(n);
    // Smaller inputs get one piece per item, so each piece must start where the last ended, the
    // pieces must cover [0, n), and lengths may differ by at most one.
    EXPECT_EQ(pieces.size(), std::min(n, most)) << n;
    std::size_t at = 0, shortest = n, longest = 0;
    for (const auto& [begin, end] : pieces) {
      EXPECT_EQ(begin, at) << n;
      shortest = std::min(shortest, end - begin);
      longest = std::max(longest, end - begin);
      at = end;
    }
    EXPECT_EQ(at, n);
    if (n > 0) {
      EXPECT_LE(longest - shortest, 1u) << n;
    }
  }
}

TEST(Pool, ChunksStayWholeAndEachIsSeenOnce) {
  // Ten full rounds of 7-item chunks per thread plus 3, so the last chunk holds only 3 items.
  const std::size_t n = 10 * pool_thread_count() * 7 + 3;
  std::vector<int> seen(n, 0);
  std::mutex guard;
  std::vector<std::size_t> begins;
  parallel_for_chunks(n, 7, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) ++seen[i];
    std::lock_guard<std::mutex> lock(guard);
    begins.push_back(begin);
    EXPECT_EQ(end, std::min(begin + 7, n));
  });
  std::sort(begins.begin(), begins.end());
  // Rounding up, (n + 6) / 7 chunks, each starting at a multiple of 7, and every item must be seen
  // exactly once.
  ASSERT_EQ(begins.size(), (n + 6) / 7);
  for (std::size_t k = 0; k < begins.size(); ++k) EXPECT_EQ(begins[k], 7 * k);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(n));
}
