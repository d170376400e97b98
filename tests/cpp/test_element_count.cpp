// The refusal of shapes whose element count the 32-bit matrix index cannot hold. A matrix
// that large cannot be allocated in a test, so the decision is tested on shapes alone,
// around the limit and at the extremes of R's int dimensions.
#include <cctype>
#include <climits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/element_count.h"

using namespace tamsel;

namespace {

const char* const kTooLarge =
    "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD";

struct ShapeCase {
  const char* name;
  double rows;
  double cols;
  bool refused;
};

void PrintTo(const ShapeCase& c, std::ostream* os) {
  *os << c.name;
}

class ElementCount : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ElementCount, RefusesExactlyTheShapesBeyondThe32BitCount) {
  const ShapeCase& c = GetParam();
  if (!c.refused) {
    EXPECT_NO_THROW(tamsel::check_element_count(c.rows, c.cols));
    return;
  }
  try {
    tamsel::check_element_count(c.rows, c.cols);
    ADD_FAILURE() << "a " << c.rows << " x " << c.cols << " matrix was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), kTooLarge);
  }
}

// 4294967295 = 2^32 - 1 = 3 * 5 * 17 * 257 * 65537 is the largest count that fits.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ElementCount,
    ::testing::Values(ShapeCase{"empty", 0, 0, false},
                      ShapeCase{"no rows, widest", 0, INT_MAX, false},
                      ShapeCase{"no columns, tallest", INT_MAX, 0, false},
                      ShapeCase{"tallest single column", INT_MAX, 1, false},
                      ShapeCase{"exactly the largest count", 65535, 65537, false},
                      ShapeCase{"the largest count, other way round", 65537, 65535, false},
                      ShapeCase{"the largest count as 3 x 1431655765", 3, 1431655765, false},
                      ShapeCase{"one element beyond", 65536, 65536, true},
                      ShapeCase{"2^32 as 2 x 2^31", 2, 2147483648.0, true},
                      ShapeCase{"a few elements beyond", 3, 1431655766, true},
                      ShapeCase{"largest int squared", INT_MAX, INT_MAX, true}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

}  // namespace
