#include "support/pool.hpp"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace vorqel {
namespace {

// Pieces per pool thread: a few, so that a thread slowed by other work on the machine holds
// back only a small share of the loop while the others take its remaining pieces.
constexpr std::size_t kPiecesPerThread = 4;

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || v == 0) return fallback;
  return static_cast<std::size_t>(v);
}

struct Pool {
  tbb::global_control* stack = nullptr;
  tbb::global_control* width = nullptr;
  tbb::task_arena* arena = nullptr;
  std::size_t threads = 1;

  Pool() {
    auto hw = static_cast<std::size_t>(tbb::info::default_concurrency());
    threads = env_size("VORQEL_NUM_THREADS", hw > 0 ? hw : 1);
    std::size_t stack_size = env_size("VORQEL_STACK_SIZE", 0);
    // Never destroyed: workers may still be parked when the interpreter exits.
    if (stack_size != 0) {
      stack = new tbb::global_control(tbb::global_control::thread_stack_size, stack_size);
    }
    // oneTBB caps its workers at the processor count unless told otherwise.
    if (threads > hw) {
      width = new tbb::global_control(tbb::global_control::max_allowed_parallelism, threads);
    }
    arena = new tbb::task_arena(static_cast<int>(threads));
  }
};

Pool& pool() {
  static Pool* instance = new Pool();
  return *instance;
}

}  // namespace

std::size_t pool_thread_count() {
  return pool().threads;
}

void parallel_for_pieces(std::size_t n, const std::function<void(std::size_t, std::size_t)>& body) {
  if (n == 0) return;
  Pool& p = pool();
  const std::size_t pieces = std::min(n, p.threads * kPiecesPerThread);
  if (pieces == 1) {
    body(0, n);  // one piece: no use waking the pool
    return;
  }
  const std::size_t size = n / pieces;
  const std::size_t longer = n % pieces;  // the first `longer` pieces take one more item
  auto begin_of = [&](std::size_t k) { return k * size + std::min(k, longer); };
  // Isolated: a caller waiting here (perhaps holding the interpreter lock) must not pick up
  // another call's long tasks. The simple partitioner makes each piece exactly one task.
  p.arena->execute([&] {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, pieces, 1),
          [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t k = r.begin(); k != r.end(); ++k) body(begin_of(k), begin_of(k + 1));
          },
          tbb::simple_partitioner());
    });
  });
}

void parallel_for_index(std::size_t n, const std::function<void(std::size_t)>& body) {
  parallel_for_pieces(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i != end; ++i) body(i);
  });
}

void parallel_for_chunks(std::size_t n, std::size_t chunk,
                         const std::function<void(std::size_t, std::size_t)>& body) {
  if (n == 0 || chunk == 0) return;
  const std::size_t chunks = (n + chunk - 1) / chunk;
  parallel_for_pieces(chunks, [&](std::size_t first, std::size_t last) {
    for (std::size_t k = first; k != last; ++k) {
      const std::size_t begin = k * chunk;
      body(begin, n - begin > chunk ? begin + chunk : n);
    }
  });
}

}  // namespace vorqel
