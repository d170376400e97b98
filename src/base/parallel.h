// Spreads independent rows over a few threads. Rows are handed out in chunks on demand, so
// the split varies from run to run, but each row's arithmetic never depends on it: results
// are identical for any number of threads.
#ifndef TAMSEL_BASE_PARALLEL_H
#define TAMSEL_BASE_PARALLEL_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tamsel {

// Calls body(state, begin, end) over [0, n) in chunks; each thread makes its own state with
// make_state(). The first exception raised on any thread is rethrown on the caller's
// thread once all threads have stopped.
template <class MakeState, class Body>
void parallel_chunks(std::uint64_t n, std::uint64_t chunk, int n_threads, MakeState make_state,
                     Body body) {
  if (n == 0) return;
  std::atomic<std::uint64_t> next{0};
  std::exception_ptr error;
  std::mutex error_mutex;

  auto work = [&]() {
    try {
      auto state = make_state();
      for (;;) {
        const std::uint64_t begin = next.fetch_add(chunk);
        if (begin >= n) break;
        body(state, begin, std::min(n, begin + chunk));
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(error_mutex);
      if (!error) error = std::current_exception();
      next.store(n);  // the others finish their chunk and stop
    }
  };

  const std::uint64_t n_chunks = (n + chunk - 1) / chunk;
  const int wanted = static_cast<int>(std::min<std::uint64_t>(std::max(n_threads, 1), n_chunks));
  std::vector<std::thread> helpers;
  for (int t = 1; t < wanted; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads only means less speed: the chunks get done all the same
    }
  }
  work();
  for (auto& h : helpers) h.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace tamsel

#endif
