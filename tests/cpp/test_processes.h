// Processes played by the threads of a test, each holding a block of rows: what they share
// (a slot per thread and a barrier) and the collectives over them, sums added in the order of
// the ranks, the same on every thread.
#ifndef TAMSEL_TEST_PROCESSES_H
#define TAMSEL_TEST_PROCESSES_H

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/arma_config.h"
#include "base/collective.h"

namespace tamsel_test {

// What the threads share: one slot per thread and a barrier.
class Meeting {
 public:
  explicit Meeting(int n) : n_(n), slots_(n), bytes_(n) {}
  int size() const { return n_; }
  std::vector<double>& slot(int r) { return slots_[r]; }
  std::vector<char>& bytes(int r) { return bytes_[r]; }
  void wait() {
    std::unique_lock<std::mutex> lock(m_);
    const long generation = generation_;
    if (++arrived_ == n_) {
      arrived_ = 0;
      ++generation_;
      cv_.notify_all();
    } else {
      cv_.wait(lock, [&] { return generation_ != generation; });
    }
  }

 private:
  int n_;
  std::vector<std::vector<double>> slots_;
  std::vector<std::vector<char>> bytes_;
  std::mutex m_;
  std::condition_variable cv_;
  int arrived_ = 0;
  long generation_ = 0;
};

// A process of the meeting: sums added in the order of the ranks, the same on every thread.
class ThreadCollective : public tamsel::Collective {
 public:
  ThreadCollective(Meeting& meeting, int rank) : meeting_(meeting), rank_(rank) {}
  int rank() const override { return rank_; }
  int size() const override { return meeting_.size(); }
  void sum(double* x, std::size_t n) const override {
    meeting_.slot(rank_).assign(x, x + n);
    meeting_.wait();
    for (std::size_t i = 0; i < n; ++i) {
      double total = 0.0;
      for (int r = 0; r < meeting_.size(); ++r) total += meeting_.slot(r)[i];
      x[i] = total;
    }
    meeting_.wait();
  }
  int max(int v) const override { return static_cast<int>(extreme(v, true)); }
  int min(int v) const override { return static_cast<int>(extreme(v, false)); }
  double largest(double v) const override { return extreme(v, true); }
  void broadcast(void* bytes, std::size_t n, int root) const override {
    if (rank_ == root)
      meeting_.bytes(root).assign(static_cast<char*>(bytes), static_cast<char*>(bytes) + n);
    meeting_.wait();
    if (rank_ != root) std::memcpy(bytes, meeting_.bytes(root).data(), n);
    meeting_.wait();
  }

 private:
  double extreme(double v, bool largest) const {
    double x = v;
    meeting_.slot(rank_).assign(1, x);
    meeting_.wait();
    for (int r = 0; r < meeting_.size(); ++r) {
      const double y = meeting_.slot(r)[0];
      x = largest ? std::max(x, y) : std::min(x, y);
    }
    meeting_.wait();
    return x;
  }
  Meeting& meeting_;
  int rank_;
};

// The fit of every block of rows [bounds[b], bounds[b + 1]) of p's Y, Omega and theta on a
// thread of its own, as a process: fit(Y, Omega, theta, comm) returns the block's result.
template <class Problem, class Fit>
auto fit_blocks_with(const Problem& p, const std::vector<std::size_t>& bounds, Fit fit) {
  const int blocks = static_cast<int>(bounds.size()) - 1;
  Meeting meeting(blocks);
  std::vector<decltype(fit(p.Y, p.Omega, p.theta, std::declval<const ThreadCollective&>()))>
      results(blocks);
  std::vector<std::thread> threads;
  for (int b = 0; b < blocks; ++b) {
    threads.emplace_back([&, b]() {
      const arma::span rows(bounds[b], bounds[b + 1] - 1);
      const arma::Mat<double> Y = p.Y.rows(rows), Omega = p.Omega.rows(rows),
                              theta = p.theta.rows(rows);
      const ThreadCollective comm(meeting, b);
      results[b] = fit(Y, Omega, theta, comm);
    });
  }
  for (std::thread& t : threads) t.join();
  return results;
}

}  // namespace tamsel_test

#endif
