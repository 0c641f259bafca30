// The process-wide work-stealing pool. One oneTBB arena, created at first use and never
// destroyed; `VORQEL_NUM_THREADS` and `VORQEL_STACK_SIZE` are read once, at creation.
// Bodies must not touch Python. An exception thrown by a body is rethrown on the caller.
//
// Every loop cuts its items into pieces of consecutive items, as equal as they can be (sizes
// differ by at most one), a few per thread and never more than there are items; each piece is
// one task. The caller waits.
#pragma once

#include <cstddef>
#include <functional>

namespace vorqel {

// Number of threads of the pool (creates it).
std::size_t pool_thread_count();

// Calls body(begin, end) once per piece [begin, end) of [0, n).
void parallel_for_pieces(std::size_t n, const std::function<void(std::size_t, std::size_t)>& body);

// Calls body(i) for every i in [0, n). Task i must write only slot i of its output.
void parallel_for_index(std::size_t n, const std::function<void(std::size_t)>& body);

// Calls body(begin, end) once per consecutive chunk of `chunk` items (the last holds the
// remainder); the pieces are made of whole chunks, so each chunk is handled by one task.
void parallel_for_chunks(std::size_t n, std::size_t chunk,
                         const std::function<void(std::size_t, std::size_t)>& body);

}  // namespace vorqel
