// Large arrays: the advice an embedding program installs reaches the arrays of the size of
// the data, aligned to a huge page, before they are written; small arrays never see it.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "base/arma_config.h"
#include "base/large_array.h"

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

// The matrix library allocates through the same memory, so matrices of the size of the data
// are advised too, and small ones are not.
TEST_F(LargeArrayAdvice, LargeMatricesAreAdvisedToo) {
  arma::Mat<double> small(100, 5);
  EXPECT_TRUE(advised.empty());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(small.memptr()) % 64, 0u);
  arma::Mat<double> large(300000, 5, arma::fill::ones);
  ASSERT_EQ(advised.size(), 1u);
  EXPECT_EQ(advised[0].start, static_cast<void*>(large.memptr()));
  EXPECT_EQ(advised[0].bytes, 300000u * 5u * sizeof(double));
  EXPECT_EQ(large(299999, 4), 1.0);
}

// Memory from elsewhere is advised for the huge pages wholly inside it, and only if large.
TEST_F(LargeArrayAdvice, ForeignMemoryIsAdvisedForTheHugePagesInsideIt) {
  const std::size_t huge = tamsel::kHugePage;
  std::vector<unsigned char> block(7 * huge);
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(block.data());
  const std::uintptr_t first = (at + huge - 1) / huge * huge;
  tamsel::advise_memory(block.data(), 3 * huge);
  EXPECT_TRUE(advised.empty());
  tamsel::advise_memory(block.data() + (first - at) + 1, 5 * huge);
  ASSERT_EQ(advised.size(), 1u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(advised[0].start), first + huge);
  EXPECT_EQ(advised[0].bytes, 4 * huge);
}

TEST(LargeArray, WithoutAdviceArraysAreAlignedToACacheLineAndEmptyOnesExist) {
  tamsel::large_memory_advice() = nullptr;
  tamsel::LargeArray<int> none(0);
  EXPECT_NE(none.get(), nullptr);
  tamsel::LargeArray<double> big(std::size_t(3) << 20);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(big.get()) % 64, 0u);
}

}  // namespace
