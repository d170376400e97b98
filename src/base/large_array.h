// Memory for the arrays and matrices of the size of the data (the row-major copy of a sparse
// Y, the padded rows of theta, theta itself). Memory new to the process costs a page fault
// per page when first written; for hundreds of megabytes those faults can take as long as a
// pass over the data, and on a virtual machine a 4 KB fault can cost 10 microseconds. Such
// blocks are therefore aligned to 2 MB and handed, before they are written, to an advice
// that the embedding program may install: on Linux the package asks for transparent huge
// pages there, which turn 512 faults into one.
#ifndef TAMSEL_BASE_LARGE_ARRAY_H
#define TAMSEL_BASE_LARGE_ARRAY_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace tamsel {

using LargeMemoryAdvice = void (*)(void* start, std::size_t bytes);

// The advice for new large arrays; none by default.
inline LargeMemoryAdvice& large_memory_advice() {
  static LargeMemoryAdvice advice = nullptr;
  return advice;
}

constexpr std::size_t kCacheLine = 64;
constexpr std::size_t kHugePage = std::size_t(2) << 20;
// Blocks of at least this size (a few huge pages) are aligned to a huge page and advised.
constexpr std::size_t kAdvisedFrom = 4 * kHugePage;

// Uninitialised memory for `bytes`, aligned to a cache line, or, when large and an advice is
// installed, aligned to a huge page and advised; null when there is none. The start of the
// block that malloc() gave is kept just before the aligned start, for release_memory(). The
// matrix library allocates through these too (see arma_config.h), so that the matrices of
// the size of the data are treated like the arrays.
inline void* acquire_memory(std::size_t bytes) {
  const LargeMemoryAdvice advice = large_memory_advice();
  const bool large = advice != nullptr && bytes >= kAdvisedFrom;
  const std::size_t align = large ? kHugePage : kCacheLine;
  if (bytes > SIZE_MAX - align - sizeof(void*)) return nullptr;
  void* raw = std::malloc(bytes + align + sizeof(void*));
  if (raw == nullptr) return nullptr;
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*);
  void* data = reinterpret_cast<void*>((first + align - 1) / align * align);
  static_cast<void**>(data)[-1] = raw;
  if (large) advice(data, bytes);
  return data;
}

inline void release_memory(void* data) {
  if (data != nullptr) std::free(static_cast<void**>(data)[-1]);
}

// Memory that came from elsewhere (an R vector), before it is first written: the huge pages
// that lie wholly inside it are advised, if it is large.
inline void advise_memory(void* data, std::size_t bytes) {
  const LargeMemoryAdvice advice = large_memory_advice();
  if (advice == nullptr || bytes < kAdvisedFrom) return;
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (at + kHugePage - 1) / kHugePage * kHugePage;
  const std::uintptr_t end = (at + bytes) / kHugePage * kHugePage;
  if (end > begin) advice(reinterpret_cast<void*>(begin), end - begin);
}

// An uninitialised array of n elements of T (see acquire_memory).
template <class T>
class LargeArray {
 public:
  LargeArray() = default;
  explicit LargeArray(std::size_t n) { reset(n); }

  void reset(std::size_t n) {
    const std::size_t count = n > 0 ? n : 1;
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    T* data = static_cast<T*>(acquire_memory(count * sizeof(T)));
    if (data == nullptr) throw std::bad_alloc();
    data_.reset(data);
  }
  T* get() const { return data_.get(); }
  T& operator[](std::size_t i) const { return data_.get()[i]; }

 private:
  struct Release {
    void operator()(T* p) const { release_memory(p); }
  };
  std::unique_ptr<T, Release> data_;
};

}  // namespace tamsel

#endif
