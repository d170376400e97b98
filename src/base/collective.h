// What the fit asks of the processes that share one data set, persons split between them:
// sums over the processes, the extremes of a flag, and the bytes of one process for all. The
// core combines its partial sums through this and never learns how the processes talk; the
// single-process form below does nothing, and r_mpi.cpp implements it over MPI.
#ifndef TAMSEL_BASE_COLLECTIVE_H
#define TAMSEL_BASE_COLLECTIVE_H

#include <cstddef>

namespace tamsel {

class Collective {
 public:
  virtual ~Collective() = default;
  virtual int rank() const { return 0; }
  virtual int size() const { return 1; }
  // x becomes the sum over the processes of their x, the same bits on every process: every
  // decision taken on it must come out alike everywhere.
  virtual void sum(double*, std::size_t) const {}
  virtual int max(int v) const { return v; }
  virtual int min(int v) const { return v; }
  // The largest of the processes' v, which is one of them and so the same bits everywhere.
  virtual double largest(double v) const { return v; }
  // The root's n bytes, written into every other process's buffer.
  virtual void broadcast(void*, std::size_t, int) const {}
};

// The one process of a fit that is not shared.
inline const Collective& single_process() {
  static const Collective alone;
  return alone;
}

}  // namespace tamsel

#endif
