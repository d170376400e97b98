// The scale on which the default start fits the data by least squares: the data themselves
// for the linear model, log(y + 1/2) for counts, whose logarithm the Poisson model fits, and
// 4 y - 2 for binary data: the linear-probability fit of y, taken to the logit scale by the
// logit's tangent at 1/2, logit(p) ~ 4 (p - 1/2). Its least-squares fit is then the first
// order of the logistic model's predictors around p = 1/2, which is where most items lie.
#ifndef TAMSEL_START_START_SCALE_H
#define TAMSEL_START_START_SCALE_H

#include <cmath>
#include <vector>

namespace tamsel {

class StartScale {
 public:
  enum Kind { kIdentity, kLogHalf, kBinaryLogit };

  explicit StartScale(Kind kind) : kind_(kind) {
    if (kind_ == kLogHalf) {
      // Counts are whole numbers, mostly small: a table spares a logarithm per cell and pass.
      table_.resize(kTableSize);
      for (int c = 0; c < kTableSize; ++c) table_[c] = std::log(c + 0.5);
    }
  }

  bool identity() const { return kind_ == kIdentity; }

  // For the Poisson model's counts, which the argument checks have let through: a value
  // that is not a whole number still gives a finite result, if not the right one.
  double operator()(double y) const {
    if (kind_ == kIdentity) return y;
    if (kind_ == kBinaryLogit) return 4.0 * y - 2.0;
    if (y >= 0.0 && y < kTableSize) return table_[static_cast<int>(y)];
    return std::log(y + 0.5);
  }

 private:
  static constexpr int kTableSize = 4096;
  Kind kind_;
  std::vector<double> table_;
};

}  // namespace tamsel

#endif
