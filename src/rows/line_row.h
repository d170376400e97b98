// One row's view of a block update: its data, its current vector x, the gradient step from
// x and the candidates along it.
#ifndef TAMSEL_ROWS_LINE_ROW_H
#define TAMSEL_ROWS_LINE_ROW_H

#include <cfloat>
#include <cmath>
#include <type_traits>
#include <vector>

#include "base/arma_compat.h"
#include "linalg/kernels.h"
#include "rows/penalty.h"
#include "linalg/projections.h"

namespace tamsel {

// Person vectors: the intercept never moves by a gradient step, and the projection keeps it
// anchored at 1.
struct PersonRole {
  static void mask(double* g, index_t K) {
    if (K == 0) throw_element_index();
    g[0] = 0.0;
  }
  static bool project(double* z, index_t K, double C) { return project_anchored(z, K, C); }
};

// Item vectors: the loading pattern masks the gradient (inside the loss), and the
// projection is the plain ball.
struct ItemRole {
  static void mask(double*, index_t) {}
  static bool project(double* z, index_t K, double C) { return project_ball(z, K, C); }
};

// The cells of one row as the search sees them: M (n x K, column-major), whose rows give the
// cells' predictions M x, the data y and weights w, and the parities of the cells' positions
// in the full row (null when the n cells are the full row). The objective is the sum over
// the cells divided by `divisor`, the number of cells of the full row. `row` is the row's
// number on its side and `index` the cells' positions in the full row (null when the n
// cells are the full row), for losses whose cells carry a parameter of their item.
struct RowCells {
  const double* M = nullptr;
  const double* y = nullptr;
  const double* w = nullptr;
  const unsigned char* odd = nullptr;
  index_t n = 0;
  double divisor = 0.0;
  index_t row = 0;
  const int* index = nullptr;
};

// A loss whose cells depend on a parameter of their item (the negative binomial sizes, one
// per item) learns which row it is given before it sees the row's cells, and gives a single
// cell's term in item j. It then offers
//   void bind_row(const RowCells& cells);                  before the row's sums
//   double cell_in(index_t j, double y, double w, double p) const;  a cell of item j
// Every other loss's cells are the same in every item.
template <class L, class = void>
struct HasItemParameter : std::false_type {};
template <class L>
struct HasItemParameter<L, decltype(void(&L::bind_row))> : std::true_type {};

template <class L>
void bind_row(L& loss, const RowCells& cells, std::true_type) {
  loss.bind_row(cells);
}
template <class L>
void bind_row(L&, const RowCells&, std::false_type) {}

// A cell's term in item j.
template <class L>
double cell_of_item(const L& loss, index_t j, double y, double w, double p, std::true_type) {
  return loss.cell_in(j, y, w, p);
}
template <class L>
double cell_of_item(const L& loss, index_t, double y, double w, double p, std::false_type) {
  return loss.cell(y, w, p);
}

// A loss may add to a row's objective a quadratic form in the row's vector (the linear
// model's unstored zeros, summed through the Gram matrix of the other side). It then offers
//   double quadratic(const double* v, index_t K) const;        its value at v
//   void quadratic_gradient(const double* v, index_t K, double* u) const;
//                                                   its part of the gradient, added to u = M' r
//   void quadratic_line(const double* v, const double* g, index_t K);
//                                                   its part of the line along v - t g
template <class L, class = void>
struct HasQuadratic : std::false_type {};
template <class L>
struct HasQuadratic<L, decltype(void(&L::quadratic))> : std::true_type {};

template <class L>
double quadratic_value(const L& loss, const double* v, index_t K, std::true_type) {
  return loss.quadratic(v, K);
}
template <class L>
double quadratic_value(const L&, const double*, index_t, std::false_type) {
  return 0.0;
}
template <class L>
void quadratic_gradient(const L& loss, const double* v, index_t K, double* u, std::true_type) {
  loss.quadratic_gradient(v, K, u);
}
template <class L>
void quadratic_gradient(const L&, const double*, index_t, double*, std::false_type) {}
template <class L>
void quadratic_line(L& loss, const double* v, const double* g, index_t K, std::true_type) {
  loss.quadratic_line(v, g, K);
}
template <class L>
void quadratic_line(L&, const double*, const double*, index_t, std::false_type) {}

// Whether a loss's start_sums() gives the objective at x as the direct evaluation does. A loss
// may instead give it from a fast form (start_exact() false), whose error its start_scale()
// bounds as a line's scale bounds that of a line's value; losses that do not say give it
// directly.
template <class L>
auto start_is_exact(const L& loss, int) -> decltype(loss.start_exact()) {
  return loss.start_exact();
}
template <class L>
bool start_is_exact(const L&, long) {
  return true;
}

// What every row search keeps (see search_row): the row's vector x and pattern q (empty
// when there is none), the candidate z, the objective at x, the scale of the last
// candidate's objective, and the objective at the vector given to reset() with its scale.
class RowVectors {
 public:
  double objective() const { return fx_; }
  double initial_objective() const { return initial_fx_; }
  double initial_scale() const { return initial_scale_; }
  // A bound of the size of the terms behind the last candidate's objective, in its units.
  double candidate_scale() const { return scale_; }
  const double* candidate() const { return z_.data(); }

 protected:
  explicit RowVectors(index_t K) : K_(K), x_(K), z_(K) {}

  // x and q are read with the given strides (rows of a matrix); q may be null.
  void take(const double* x, index_t x_stride, const double* q, index_t q_stride) {
    for (index_t k = 0; k < K_; ++k) x_[k] = x[k * x_stride];
    at_reset_ = true;
    q_.clear();
    if (q != nullptr) {
      q_.resize(K_);
      for (index_t k = 0; k < K_; ++k) q_[k] = q[k * q_stride];
    }
  }
  const double* pattern() const { return q_.empty() ? nullptr : q_.data(); }

  index_t K_;
  std::vector<double> x_, z_, q_;
  bool at_reset_ = false;
  double fx_ = 0.0, scale_ = 0.0, initial_fx_ = 0.0, initial_scale_ = 0.0;
};

// `Loss` is a model's loss for one row (see LinearLoss for what it supplies). Candidates come
// in the order of the search: each step length half the one before, unless the search has
// moved to a new x.
//
// Inside the ball a candidate is x - t g, whose prediction is p - t d with d = M g, so the
// loss can evaluate it without a matrix-vector product. That value differs from the direct
// one in the last bits only, but the search's decisions compare objectives, and a decision
// on a near tie must not depend on those bits: whenever the line's value lies within a
// margin (far wider than any rounding) of a value the search compares it with, the candidate
// is evaluated directly. So is a candidate that the projection rescales, and every candidate
// of a line the loss cannot trust. The objective at x may come from a fast form as well; the
// margins then allow for its error too, and as soon as a directly evaluated candidate lies
// within a margin of it, it is evaluated directly before the two are compared. The kept
// candidates are therefore exactly those of a search that evaluates every candidate, and x,
// directly.
template <class Loss, class Role>
class LineRow : public RowVectors {
 public:
  // further_gain: the gain above which the search takes a further step, or NaN if it never
  // does. n: the most cells a row will have (more only cost a reallocation). ridge: the
  // penalty's lambda for this side (see penalty.h), 0 for none.
  LineRow(const Loss& loss, index_t n, index_t K, double C, double further_gain, double ridge = 0.0)
      : RowVectors(K), loss_(loss), C_(C), further_gain_(further_gain), ridge_(ridge), p_(n), r_(n),
        d_(n), pz_(n), g_(K), u_(K) {}

  // x and q are read with the given strides (rows of a matrix).
  void reset(const RowCells& cells, const double* x, index_t x_stride, const double* q,
             index_t q_stride) {
    row_ = cells;
    bind_row(loss_, row_, HasItemParameter<Loss>());
    if (p_.size() < row_.n) {
      p_.resize(row_.n);
      r_.resize(row_.n);
      d_.resize(row_.n);
      pz_.resize(row_.n);
    }
    take(x, x_stride, q, q_stride);
  }

  double start() {
    const RowCells& c = row_;
    mat_vec(c.M, c.n, K_, x_.data(), p_.data());
    const double S0 = loss_.start_sums(c.y, c.w, p_.data(), c.n, r_.data(), c.odd) +
                      quadratic_value(loss_, x_.data(), K_, kQuadratic());
    mat_t_vec(c.M, c.n, K_, r_.data(), u_.data());
    quadratic_gradient(loss_, x_.data(), K_, u_.data(), kQuadratic());
    loss_.finish_gradient(u_.data(), K_, c.divisor, pattern(), g_.data());
    if (ridge_ > 0.0) add_ridge_gradient(ridge_, x_.data(), K_, c.divisor, pattern(), g_.data());
    Role::mask(g_.data(), K_);
    mat_vec(c.M, c.n, K_, g_.data(), d_.data());
    // The line's sums are the cells' alone; the penalty at each candidate comes from the
    // candidate itself, exactly.
    line_ok_ = loss_.prepare_line(c.y, c.w, p_.data(), d_.data(), c.n, S0);
    quadratic_line(loss_, x_.data(), g_.data(), K_, kQuadratic());
    const double ridge = ridge_at(x_.data());
    fx_ = with_ridge(S0, ridge) / c.divisor;
    start_scale_ = with_ridge(loss_.start_scale(), ridge) / c.divisor;
    fx_direct_ = start_is_exact(loss_, 0);
    at_initial_ = at_reset_;
    at_reset_ = false;
    // Further steps weigh a difference of two objectives against a gain: they start from the
    // direct value.
    if (!fx_direct_ && !std::isnan(further_gain_)) evaluate_start_directly();
    if (at_initial_) {
      initial_fx_ = fx_;
      initial_scale_ = start_scale_;
    }
    return fx_;
  }

  double try_step(double t) {
    const RowCells& c = row_;
    const double n = static_cast<double>(c.n);
    for (index_t k = 0; k < K_; ++k) z_[k] = x_[k] - g_[k] * t;
    const bool rescaled = Role::project(z_.data(), K_, C_);
    double S = 0.0, scale = 0.0;
    // Each of the sums is off by at most about (n + 1) units of rounding times the sum of
    // |terms| (scale); the margin allows several times that.
    const double start_error = fx_direct_ ? 0.0 : start_scale_;
    auto margin = [&](double candidate_scale, double fz) {
      return 4.0 * (n + 64.0) * DBL_EPSILON *
             (candidate_scale + start_error + std::fabs(fz) + std::fabs(fx_));
    };
    const double ridge = ridge_at(z_.data());
    if (!rescaled && line_ok_ && loss_.line_sum(t, c.y, c.w, p_.data(), d_.data(), c.n, S, scale)) {
      S = with_ridge(S, ridge);
      scale = with_ridge(scale, ridge);
      const double fz = S / c.divisor;
      const double m = margin(scale / c.divisor, fz);
      const bool near_tie = std::fabs(fz - fx_) <= m || std::fabs((fx_ - fz) - further_gain_) <= m;
      if (!near_tie) {
        scale_ = scale / c.divisor;
        return fz;
      }
    }
    mat_vec(c.M, c.n, K_, z_.data(), pz_.data());
    const double quadratic = quadratic_value(loss_, z_.data(), K_, kQuadratic());
    const double fz =
        with_ridge(loss_.direct_sum(c.y, c.w, pz_.data(), c.n, scale, c.odd) + quadratic, ridge) /
        c.divisor;
    scale_ = with_ridge(scale + std::fabs(quadratic), ridge) / c.divisor;
    if (!fx_direct_ && std::fabs(fz - fx_) <= margin(0.0, fz)) evaluate_start_directly();
    return fz;
  }

  double move_to_candidate() {
    x_ = z_;
    return start();
  }

 private:
  using kQuadratic = HasQuadratic<Loss>;

  // The penalty at v, and a sum with it added: without a penalty the sum as it is, to the
  // bit (even a -0).
  double ridge_at(const double* v) const { return ridge_ > 0.0 ? ridge_value(ridge_, v, K_) : 0.0; }
  double with_ridge(double sum, double ridge) const { return ridge_ > 0.0 ? sum + ridge : sum; }

  void evaluate_start_directly() {
    const RowCells& c = row_;
    double scale = 0.0;
    const double quadratic = quadratic_value(loss_, x_.data(), K_, kQuadratic());
    const double ridge = ridge_at(x_.data());
    fx_ = with_ridge(loss_.direct_sum(c.y, c.w, p_.data(), c.n, scale, c.odd) + quadratic, ridge) /
          c.divisor;
    start_scale_ = with_ridge(scale + std::fabs(quadratic), ridge) / c.divisor;
    fx_direct_ = true;
    if (at_initial_) {
      initial_fx_ = fx_;
      initial_scale_ = start_scale_;
    }
  }

  Loss loss_;
  double C_, further_gain_, ridge_;
  RowCells row_;
  std::vector<double> p_, r_, d_, pz_, g_, u_;
  bool line_ok_ = false, at_initial_ = false, fx_direct_ = true;
  double start_scale_ = 0.0;
};

}  // namespace tamsel

#endif
