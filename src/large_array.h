// Storage for the arrays of the size of the data (the row-major copy of a sparse Y, the
// padded rows of theta). Memory new to the process costs a page fault per page when first
// written, and for arrays of hundreds of megabytes those faults can take as long as a pass
// over the data. Such arrays are therefore aligned to 2 MB and handed, once allocated and
// before they are written, to an advice that the embedding program may install: on Linux the
// package asks for transparent huge pages there, which turn 512 faults into one.
#ifndef TAMSEL_LARGE_ARRAY_H
#define TAMSEL_LARGE_ARRAY_H

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tamsel {

using LargeMemoryAdvice = void (*)(void* start, std::size_t bytes);

// The advice for new large arrays; none by default.
inline LargeMemoryAdvice& large_memory_advice() {
  static LargeMemoryAdvice advice = nullptr;
  return advice;
}

// An uninitialised array of n elements of T, aligned to a cache line. Only arrays of at
// least a few huge pages are aligned to one and advised.
template <class T>
class LargeArray {
 public:
  LargeArray() = default;
  explicit LargeArray(std::size_t n) { reset(n); }

  void reset(std::size_t n) {
    const std::size_t bytes = (n > 0 ? n : 1) * sizeof(T);
    const LargeMemoryAdvice advice = large_memory_advice();
    if (advice == nullptr || bytes < kAdvisedFrom) {
      raw_.reset(new unsigned char[bytes + kLine]);
      data_ = aligned(raw_.get(), kLine);
      return;
    }
    raw_.reset(new unsigned char[bytes + kPage]);
    data_ = aligned(raw_.get(), kPage);
    advice(data_, bytes);
  }
  T* get() const { return data_; }
  T& operator[](std::size_t i) const { return data_[i]; }

 private:
  static constexpr std::size_t kLine = 64;
  static constexpr std::size_t kPage = std::size_t(2) << 20;
  static constexpr std::size_t kAdvisedFrom = 4 * kPage;
  static T* aligned(unsigned char* p, std::size_t to) {
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
    return reinterpret_cast<T*>(p + (to - at % to) % to);
  }

  std::unique_ptr<unsigned char[]> raw_;
  T* data_ = nullptr;
};

}  // namespace tamsel

#endif
