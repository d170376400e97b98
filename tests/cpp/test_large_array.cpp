// Large arrays: the advice an embedding program installs reaches the arrays of the size of
// the data, aligned to a huge page, before they are written; small arrays never see it.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "large_array.h"

namespace {

struct Advised {
  void* start;
  std::size_t bytes;
};
std::vector<Advised> advised;

void record(void* start, std::size_t bytes) {
  advised.push_back({start, bytes});
}

// Installs the recording advice for the life of a test, and removes it after.
class LargeArrayAdvice : public ::testing::Test {
 protected:
  void SetUp() override {
    advised.clear();
    tamsel::large_memory_advice() = &record;
  }
  void TearDown() override { tamsel::large_memory_advice() = nullptr; }
};

TEST_F(LargeArrayAdvice, OnlyLargeArraysAreAdvisedAlignedToAHugePage) {
  const std::size_t huge = std::size_t(2) << 20;
  tamsel::LargeArray<double> small(1000);
  EXPECT_TRUE(advised.empty());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(small.get()) % 64, 0u);
  tamsel::LargeArray<double> large(5 * huge / sizeof(double) + 5);
  ASSERT_EQ(advised.size(), 1u);
  EXPECT_EQ(advised[0].start, static_cast<void*>(large.get()));
  EXPECT_EQ(advised[0].bytes, (5 * huge / sizeof(double) + 5) * sizeof(double));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(large.get()) % huge, 0u);
  // The whole array is there to be written.
  std::memset(large.get(), 0, advised[0].bytes);
  EXPECT_EQ(large[5 * huge / sizeof(double) + 4], 0.0);
}

TEST(LargeArray, WithoutAdviceArraysAreAlignedToACacheLineAndEmptyOnesExist) {
  tamsel::large_memory_advice() = nullptr;
  tamsel::LargeArray<int> none(0);
  EXPECT_NE(none.get(), nullptr);
  tamsel::LargeArray<double> big(std::size_t(3) << 20);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(big.get()) % 64, 0u);
}

}  // namespace
