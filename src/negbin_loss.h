// The loss of the negative binomial (NB2) factor model for one person or one item: the count
// in a cell has mean mu = exp(s), s being its linear predictor, and variance
// mu + mu^2 / phi, phi being its item's size. Without log(y!), a cell contributes
//   w * ((y + phi) log1p(mu / phi) - y s - D(y, phi)),
// D(y, phi) = lgamma(y + phi) - lgamma(phi) - y log(phi) (see log_gamma_ratio), which tends to
// the Poisson cell w * (mu - y s) as phi grows. The sizes are the model's own parameters,
// held by the fit (Dispersion) and read by its losses where they lie.
#ifndef TAMSEL_NEGBIN_LOSS_H
#define TAMSEL_NEGBIN_LOSS_H

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "arma_compat.h"
#include "kernels.h"
#include "line_row.h"
#include "logistic_loss.h"
#include "special_functions.h"

namespace tamsel {

// The sizes are held inside [kMinSize, kMaxSize]. Above about 1e6 an item's counts cannot
// tell it from a Poisson item (its variance exceeds the mean by mu^2 / phi, a millionth of
// mu^2), and its likelihood grows towards the Poisson one without a maximum: such a size
// is capped there, and the fit reports it. The floor only keeps a size positive and
// finite; no likelihood of counts has its maximum there.
constexpr double kMaxSize = 1e6;
constexpr double kMinSize = 1e-8;

// The items' sizes, with what every cell of an item needs of its size: log(phi) and
// D(y, phi) for the small counts, in a table of kSmallCount per item.
class Dispersion {
 public:
  Dispersion() = default;
  // `size` J values, clamped into [kMinSize, kMaxSize]; `estimated` whether the fit moves them.
  Dispersion(const std::vector<double>& size, bool estimated) : estimated_(estimated) {
    const std::size_t J = size.size();
    size_.resize(J);
    log_size_.resize(J);
    ratio_.resize(J * kSmallCount);
    for (std::size_t j = 0; j < J; ++j) set(static_cast<index_t>(j), size[j]);
  }

  // An estimated size is held inside [kMinSize, kMaxSize]; a given one is taken as it is.
  void set(index_t j, double phi) {
    if (estimated_) phi = std::min(std::max(phi, kMinSize), kMaxSize);
    size_[j] = phi;
    log_size_[j] = std::log(phi);
    // The sums of log_gamma_ratio(), each one term longer than the last, in the same order.
    double* d = ratio_.data() + j * kSmallCount;
    double s = 0.0;
    d[0] = 0.0;
    for (int y = 1; y < kSmallCount; ++y) {
      d[y] = s;
      s += std::log1p(y / phi);
    }
  }

  double size(index_t j) const { return size_[j]; }
  double log_size(index_t j) const { return log_size_[j]; }
  // D(y, phi_j), as log_gamma_ratio() gives it.
  double ratio(index_t j, double y) const {
    return small_count(y) ? ratio_[j * kSmallCount + static_cast<index_t>(y)]
                          : log_gamma_ratio(y, size_[j]);
  }
  bool estimated() const { return estimated_; }
  const std::vector<double>& sizes() const { return size_; }
  // The threads that the sizes' steps run on (the fit's).
  int threads() const { return threads_; }
  void set_threads(int n_threads) { threads_ = n_threads; }

 private:
  std::vector<double> size_, log_size_, ratio_;
  bool estimated_ = false;
  int threads_ = 1;
};

// A cell's term and its derivative in s, given a = y + phi and D = D(y, phi); x = s - log(phi):
// log1p(mu / phi) is log(1 + exp(x)) and mu / (phi + mu) is 1 / (1 + exp(-x)), both from one e =
// exp(-|x|) by the logistic model's functions, which neither overflow nor lose digits and give a
// cell the same bits whichever lane of a pair it is computed in.
struct NegBinCell {
  double term, slope;
};
inline NegBinCell negbin_cell(double y, double w, double s, double a, double log_phi,
                              double ratio) {
  const detail::Double2 yv = {y, 0.0}, wv = {w, 0.0}, sv = {s, 0.0}, av = {a, 0.0},
                        lv = {log_phi, 0.0}, dv = {ratio, 0.0};
  const detail::Double2 x = sv - lv;
  const detail::Double2 e = detail::exp_neg_abs2(x);
  return {(wv * (av * detail::softplus_given2(x, e) - yv * sv - dv))[0],
          (wv * (av * detail::logistic_given2(x, e) - yv))[0]};
}

// The cells of a person (each in its own item, kItem false) or of an item (all in the same
// item); the gradient is M' r / n, masked by the item's loading pattern when there is one.
// Every candidate is evaluated cell by cell (no line form): the interface is LinearLoss's,
// with the row's items learnt from bind_row().
template <bool kItem>
class NegBinLoss {
 public:
  static constexpr const char* objective_data_check = kElementWise;
  static constexpr bool prediction_first_in_subtraction = true;

  explicit NegBinLoss(const Dispersion& sizes) : sizes_(&sizes) {}

  // What the row's cells need of their items' sizes, once per row rather than per candidate.
  void bind_row(const RowCells& cells) {
    row_ = cells.row;
    index_ = cells.index;
    const index_t n = cells.n;
    if (a_.size() < n) {
      a_.resize(n);
      log_phi_.resize(n);
      ratio_.resize(n);
    }
    for (index_t i = 0; i < n; ++i) {
      const index_t j = item(i);
      a_[i] = cells.y[i] + sizes_->size(j);
      log_phi_[i] = sizes_->log_size(j);
      ratio_[i] = sizes_->ratio(j, cells.y[i]);
    }
  }
  double cell_in(index_t j, double y, double w, double s) const {
    return negbin_cell(y, w, s, y + sizes_->size(j), sizes_->log_size(j), sizes_->ratio(j, y)).term;
  }
  double start_sums(const double* y, const double* w, const double* s, index_t n, double* r,
                    const unsigned char* odd) {
    terms(y, w, s, n, r);
    const double* t = terms_.data();
    return sum_cells(
        n, [=](index_t i) { return t[i]; }, start_scale_, odd);
  }
  double start_scale() const { return start_scale_; }
  double direct_sum(const double* y, const double* w, const double* s, index_t n, double& scale,
                    const unsigned char* odd) const {
    terms(y, w, s, n, nullptr);
    const double* t = terms_.data();
    return sum_cells(
        n, [=](index_t i) { return t[i]; }, scale, odd);
  }
  void finish_gradient(const double* u, index_t K, double n, const double* q, double* g) const {
    for (index_t k = 0; k < K; ++k) {
      const double gk = u[k] / n;
      g[k] = q == nullptr ? gk : gk * q[k];
    }
  }
  bool prepare_line(const double*, const double*, const double*, const double*, index_t, double) {
    return false;
  }
  bool line_sum(double, const double*, const double*, const double*, const double*, index_t,
                double&, double&) {
    return false;
  }

 private:
  // Cell i of the bound row: an item's cells share its size, a person's are in item order
  // or at their positions.
  index_t item(index_t i) const {
    if (kItem) return row_;
    return index_ == nullptr ? i : static_cast<index_t>(index_[i]);
  }
  // The terms of the bound row's cells at s into terms_, and their slopes into r unless it is
  // null: two cells at a time, each with the bits that negbin_cell() gives it.
  void terms(const double* y, const double* w, const double* s, index_t n, double* r) const {
    if (terms_.size() < n) terms_.resize(n);
    double* t = terms_.data();
    const double *a = a_.data(), *lp = log_phi_.data(), *d = ratio_.data();
    using detail::Double2;
    using detail::load2;
    // One pass with the slopes, one without: the search's candidates need the terms only.
    auto pass = [&](auto with_slopes) TAMSEL_INLINE_BODY {
      auto pair = [&](const Double2& yv, const Double2& wv, const Double2& sv, const Double2& av,
                      const Double2& lv, const Double2& dv, Double2& term, Double2& slope)
                      TAMSEL_INLINE_BODY {
                        const Double2 x = sv - lv;
                        const Double2 e = detail::exp_neg_abs2(x);
                        term = wv * (av * detail::softplus_given2(x, e) - yv * sv - dv);
                        if (with_slopes) slope = wv * (av * detail::logistic_given2(x, e) - yv);
                      };
      index_t i = 0;
      Double2 term, slope;
      for (; i + 2 <= n; i += 2) {
        pair(load2(y + i), load2(w + i), load2(s + i), load2(a + i), load2(lp + i), load2(d + i),
             term, slope);
        detail::store2(t + i, term);
        if (with_slopes) detail::store2(r + i, slope);
      }
      if (i < n) {
        const Double2 yv = {y[i], 0.0}, wv = {w[i], 0.0}, sv = {s[i], 0.0}, av = {a[i], 0.0},
                      lv = {lp[i], 0.0}, dv = {d[i], 0.0};
        pair(yv, wv, sv, av, lv, dv, term, slope);
        t[i] = term[0];
        if (with_slopes) r[i] = slope[0];
      }
    };
    if (r != nullptr) {
      pass(std::true_type());
    } else {
      pass(std::false_type());
    }
  }

  const Dispersion* sizes_;
  index_t row_ = 0;
  const int* index_ = nullptr;
  double start_scale_ = 0.0;
  // Per cell of the bound row: y + phi, log(phi) and D(y, phi); and the cells' terms.
  std::vector<double> a_, log_phi_, ratio_;
  mutable std::vector<double> terms_;
};

using NegBinPersonLoss = NegBinLoss<false>;
using NegBinItemLoss = NegBinLoss<true>;

}  // namespace tamsel

#endif
