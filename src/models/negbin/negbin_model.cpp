#include "models/negbin/negbin_model.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>

#include "linalg/kernels.h"
#include "simd/fast_log.h"
#include "models/logistic/logistic_loss.h"
#include "base/parallel.h"
#include "rows/row_sources.h"

namespace tamsel {

namespace {

// An item's objective sum at the size phi, and its first two derivatives in phi.
struct SizeSums {
  double f = 0.0, g = 0.0, h = 0.0;
};

// D(y, phi), psi(y + phi) - psi(phi) and psi'(phi) - psi'(y + phi) for the small counts, each
// summed as the functions of special_functions.h sum them.
struct SmallCountTables {
  double ratio[kSmallCount], digamma[kSmallCount], trigamma[kSmallCount];
  explicit SmallCountTables(double phi) {
    double r = 0.0, d = 0.0, t = 0.0;
    for (int y = 0; y < kSmallCount; ++y) {
      ratio[y] = r;
      digamma[y] = d;
      trigamma[y] = t;
      if (y >= 1) r += std::log1p(y / phi);
      d += 1.0 / (phi + y);
      t += 1.0 / ((phi + y) * (phi + y));
    }
  }
};

SizeSums size_sums(const RowCells& item, const double* p, double phi, bool derivatives) {
  const SmallCountTables small(phi);
  const double log_phi = std::log(phi);
  using detail::Double2;
  Double2 f = {}, g = {}, h = {};
  // Cells two at a time; a large or fractional count takes the closed forms.
  auto pair = [&](const Double2& y, const Double2& w, const Double2& s) TAMSEL_INLINE_BODY {
    Double2 ratio, step_d, step_t;
    for (int l = 0; l < 2; ++l) {
      if (small_count(y[l])) {
        const int yi = static_cast<int>(y[l]);
        ratio[l] = small.ratio[yi];
        step_d[l] = small.digamma[yi];
        step_t[l] = small.trigamma[yi];
      } else {
        ratio[l] = log_gamma_ratio(y[l], phi);
        step_d[l] = derivatives ? digamma_step(y[l], phi) : 0.0;
        step_t[l] = derivatives ? trigamma_step(y[l], phi) : 0.0;
      }
    }
    const Double2 x = s - log_phi;
    const Double2 e = detail::exp_neg_abs2(x);
    const Double2 softplus = detail::softplus_given2(x, e);
    f += w * ((y + phi) * softplus - y * s - ratio);
    if (!derivatives) return;
    // mu / (phi + mu) and phi / (phi + mu), from one division.
    const Double2 zero = {};
    const Double2 q = (zero + 1.0) / (1.0 + e);
    const Double2 share = x >= zero ? q : e * q;
    const Double2 rest = x >= zero ? e * q : q;
    // (y - mu) / (phi + mu)
    const Double2 excess = (y / phi) * rest - share;
    g += w * (softplus + excess - step_d);
    h += w * (step_t - (share + excess * rest) / phi);
  };
  const index_t n = item.n;
  index_t i = 0;
  for (; i + 2 <= n; i += 2) {
    pair(detail::load2(item.y + i), detail::load2(item.w + i), detail::load2(p + i));
  }
  if (i < n) {
    const Double2 y = {item.y[i], 0.0}, w = {item.w[i], 0.0}, s = {p[i], 0.0};
    pair(y, w, s);
  }
  SizeSums out;
  out.f = f[0] + f[1];
  out.g = g[0] + g[1];
  out.h = h[0] + h[1];
  return out;
}

// The largest move of log(phi) in one step: a factor of about 20.
constexpr double kLargestLogStep = 3.0;

// An item's cells as the sums at other sizes than phi see them, from one pass at phi: each
// cell's v = exp(s) / phi (so that its mean over another size phi' is v phi / phi', one
// product rather than an exponential), the weights of each small count (their D, digamma and
// trigamma terms are sums over those counts of the tables' values), and the other counts
// with their weights, which take the closed forms.
struct SizeCells {
  double counts[kSmallCount];
  std::vector<std::pair<double, double>> others;
  double ys = 0.0;
};

// The largest s - log(phi) that the product form takes: v phi / phi' stays finite for the
// smallest phi' that a step reaches, phi exp(-kLargestLogStep).
constexpr double kLargestExponent = 660.0;

template <int kLanes>
TAMSEL_ALWAYS_INLINE bool size_sums_kept_in(const RowCells& item, const double* p, double phi,
                                            double* v, SizeCells& kept, SizeSums& out,
                                            detail::LaneCount<kLanes> lanes) {
  const double log_phi = std::log(phi), inverse_phi = 1.0 / phi;
  using detail::Double2;
  using detail::Int2;
  Double2 f = {}, g = {}, h = {}, ys = {};
  Int2 bad = {};
  std::fill(kept.counts, kept.counts + kSmallCount, 0.0);
  kept.others.clear();
  auto cells = [&](const auto& y, const auto& w, const auto& s, double* v_out, int used)
                   TAMSEL_INLINE_BODY {
                     typedef std::decay_t<decltype(y)> V;
                     typedef typename detail::LanesOf<V>::I I;
                     const V one = V{} + 1.0;
                     for (int l = 0; l < used; ++l) {
                       // small_count() by a conversion, which costs less than a floor (see
                       // Dispersion).
                       const double yl = y[l];
                       const int whole = yl > -1.0 && yl < kSmallCount ? static_cast<int>(yl) : -1;
                       if (whole >= 0 && whole == yl) {
                         kept.counts[whole] += w[l];
                       } else {
                         kept.others.emplace_back(yl, w[l]);
                       }
                     }
                     const V x = s - log_phi;
                     // False for NaN; beyond the range, the exponential's value is not exp(x).
                     detail::or_pairs(bad, (I) ~((x >= -700.0) & (x <= kLargestExponent)));
                     V vv;
                     detail::exp_lanes(x, vv);
                     // phi / (phi + mu) and mu / (phi + mu), from one division.
                     const V rest = one / (one + vv);
                     const V share = vv * rest;
                     V L;
                     detail::log1p_nonneg_lanes(vv, L);
                     detail::add_pairs(f, w * ((y + phi) * L));
                     detail::add_pairs(ys, (w * y) * s);
                     // (y - mu) / (phi + mu)
                     const V excess = (y * inverse_phi) * rest - share;
                     detail::add_pairs(g, w * (L + excess));
                     // (Subtracting is adding the negation, bit for bit.)
                     detail::add_pairs(h, -(w * ((share + excess * rest) * inverse_phi)));
                     if (used == detail::LanesOf<V>::n) {
                       detail::store_lanes(v_out, vv);
                     } else {
                       v_out[0] = vv[0];
                     }
                   };
  const index_t n = item.n;
  const index_t i = detail::for_lanes(
      n,
      [&](index_t i, auto count) TAMSEL_INLINE_BODY {
        typedef typename detail::Lanes<decltype(count)::value>::D V;
        V y, w, s;
        detail::load_lanes(item.y + i, y);
        detail::load_lanes(item.w + i, w);
        detail::load_lanes(p + i, s);
        cells(y, w, s, v + i, decltype(count)::value);
      },
      lanes);
  if (i < n) {
    const Double2 y = {item.y[i], 0.0}, w = {item.w[i], 0.0}, s = {p[i], 0.0};
    cells(y, w, s, v + i, 1);
  }
  if ((bad[0] | bad[1]) != 0) return false;
  kept.ys = ys[0] + ys[1];
  const SmallCountTables small(phi);
  double d = 0.0, dg = 0.0, dt = 0.0;
  for (int y = 0; y < kSmallCount; ++y) {
    const double c = kept.counts[y];
    d += c * small.ratio[y];
    dg += c * small.digamma[y];
    dt += c * small.trigamma[y];
  }
  for (const auto& other : kept.others) {
    d += other.second * log_gamma_ratio(other.first, phi);
    dg += other.second * digamma_step(other.first, phi);
    dt += other.second * trigamma_step(other.first, phi);
  }
  out.f = ((f[0] + f[1]) - kept.ys) - d;
  out.g = (g[0] + g[1]) - dg;
  out.h = (h[0] + h[1]) + dt;
  return true;
}
TAMSEL_TARGET_WIDE bool size_sums_kept_wide(const RowCells& item, const double* p, double phi,
                                            double* v, SizeCells& kept, SizeSums& out) {
  return size_sums_kept_in(item, p, phi, v, kept, out, detail::LaneCount<4>());
}

// f, g and h at phi from one pass over the cells, each logarithm as the other sizes' sums
// take it, with what those sums need (v into `v`, the counts into `kept`). False when some
// s - log(phi) is out of the product form's range (or NaN): then size_sums() takes over.
bool size_sums_kept(const RowCells& item, const double* p, double phi, double* v, SizeCells& kept,
                    SizeSums& out) {
  return detail::wide_lanes()
             ? size_sums_kept_wide(item, p, phi, v, kept, out)
             : size_sums_kept_in(item, p, phi, v, kept, out, detail::LaneCount<2>());
}

// The sum over the item's cells of w (y + candidate) log1p(v phi / candidate).
template <int kLanes>
TAMSEL_ALWAYS_INLINE double size_log_sum_in(const RowCells& item, const double* v, double ratio,
                                            double candidate, detail::LaneCount<kLanes> lanes) {
  using detail::Double2;
  Double2 f = {};
  const index_t n = item.n;
  const index_t i = detail::for_lanes(
      n,
      [&](index_t i, auto count) TAMSEL_INLINE_BODY {
        typedef typename detail::Lanes<decltype(count)::value>::D V;
        V y, w, vv, L;
        detail::load_lanes(item.y + i, y);
        detail::load_lanes(item.w + i, w);
        detail::load_lanes(v + i, vv);
        detail::log1p_nonneg_lanes(vv * ratio, L);
        detail::add_pairs(f, w * ((y + candidate) * L));
      },
      lanes);
  if (i < n) {
    const Double2 x = {v[i] * ratio, 0.0};
    f[0] += item.w[i] * ((item.y[i] + candidate) * detail::log1p_nonneg2(x)[0]);
  }
  return f[0] + f[1];
}
TAMSEL_TARGET_WIDE double size_log_sum_wide(const RowCells& item, const double* v, double ratio,
                                            double candidate) {
  return size_log_sum_in(item, v, ratio, candidate, detail::LaneCount<4>());
}

// The item's objective sum at `candidate` from what size_sums_kept() kept at phi.
double size_sum_at(const RowCells& item, const double* v, double phi, double candidate,
                   const SizeCells& kept) {
  const double ratio = phi / candidate;
  const double logs = detail::wide_lanes()
                          ? size_log_sum_wide(item, v, ratio, candidate)
                          : size_log_sum_in(item, v, ratio, candidate, detail::LaneCount<2>());
  const SmallCountTables small(candidate);
  double d = 0.0;
  for (int y = 0; y < kSmallCount; ++y) d += kept.counts[y] * small.ratio[y];
  for (const auto& other : kept.others) d += other.second * log_gamma_ratio(other.first, candidate);
  return (logs - kept.ys) - d;
}

// The decisions of one item's size step from phi, on the sums of its cells that it is
// given: a Newton step in s = log(phi) (a step of kLargestLogStep downhill where the
// objective is not convex in s), halved until the item's objective does not rise, else the
// size stays. The item's cells on one process give their sums (size_step()), or those on
// every process add them up (steps_across()); the decisions are the same.
class SizeStep {
 public:
  explicit SizeStep(double phi) : phi_(phi), next_(phi) {}
  // The sums at phi; false when the step ends there, the size as it is.
  bool give_at(const SizeSums& at) {
    at_f_ = at.f;
    const double G = phi_ * at.g, H = phi_ * at.g + phi_ * phi_ * at.h;
    if (!std::isfinite(at.f) || !std::isfinite(G) || !std::isfinite(H) || G == 0.0) return false;
    step_ = H > 0.0 ? -G / H : (G > 0.0 ? -kLargestLogStep : kLargestLogStep);
    step_ = std::min(std::max(step_, -kLargestLogStep), kLargestLogStep);
    s_ = std::log(phi_);
    return next_candidate();
  }
  // The size whose objective sum is asked for next.
  double candidate() const { return candidate_; }
  // That sum; false once the step has ended.
  bool give_candidate(double f) {
    if (f <= at_f_) {
      change_ = f - at_f_;
      next_ = candidate_;
      return false;
    }
    ++halving_;
    step_ *= 0.5;
    return next_candidate();
  }
  double size() const { return next_; }
  // The change of the item's objective sum.
  double change() const { return change_; }

 private:
  static constexpr int kHalvings = 30;
  bool next_candidate() {
    if (halving_ >= kHalvings) return false;
    candidate_ = std::min(std::max(std::exp(s_ + step_), kMinSize), kMaxSize);
    return candidate_ != phi_;
  }
  double phi_, next_, at_f_ = 0.0, step_ = 0.0, s_ = 0.0, candidate_ = 0.0, change_ = 0.0;
  int halving_ = 0;
};

// One item's cells in its size step: their sums at phi and at the candidates. The
// candidates' sums reuse the cells' means at phi (see SizeCells), unless one of them is out
// of that form's range.
class SizeShare {
 public:
  SizeSums at(const RowCells& item, const double* p, double phi, std::vector<double>& scratch) {
    if (scratch.size() < item.n) scratch.resize(item.n);
    SizeSums sums;
    reuse_ = size_sums_kept(item, p, phi, scratch.data(), kept_, sums);
    if (!reuse_) sums = size_sums(item, p, phi, true);
    return sums;
  }
  double at_candidate(const RowCells& item, const double* p, const std::vector<double>& scratch,
                      double phi, double candidate) const {
    return reuse_ ? size_sum_at(item, scratch.data(), phi, candidate, kept_)
                  : size_sums(item, p, candidate, false).f;
  }

 private:
  SizeCells kept_;
  bool reuse_ = false;
};

// Item j's new size from phi, on its cells here; `change` gets the change of its objective
// sum.
double size_step(const RowCells& item, const double* p, double phi, std::vector<double>& scratch,
                 double& change) {
  SizeShare share;
  SizeStep step(phi);
  if (step.give_at(share.at(item, p, phi, scratch))) {
    while (step.give_candidate(share.at_candidate(item, p, scratch, phi, step.candidate()))) {
    }
  }
  change = step.change();
  return step.size();
}

// The sizes' moment start from every process's sums (square, excess per item, added up over
// the processes).
template <class Cells>
std::vector<double> moments_of(const Cells& cells, const arma::Mat<double>& theta,
                               const arma::Mat<double>& A, int n_threads, const Collective& comm) {
  const index_t J = A.n_rows;
  std::vector<double> sums(2 * J, 0.0);
  for_each_item<NegBinItemLoss>(
      cells, theta, A, n_threads,
      [&](index_t j, const RowCells& item, const double* p, std::vector<double>&) {
        double square = 0.0, excess = 0.0;
        for (index_t i = 0; i < item.n; ++i) {
          const double w = item.w[i];
          if (w == 0.0) continue;
          const double mu = std::exp(p[i]), e = item.y[i] - mu;
          square += w * mu * mu;
          excess += w * (e * e - mu);
        }
        sums[2 * j] = square;
        sums[2 * j + 1] = excess;
      });
  comm.sum(sums.data(), sums.size());
  std::vector<double> sizes(J);
  for (index_t j = 0; j < J; ++j) {
    const double square = sums[2 * j], excess = sums[2 * j + 1];
    const double phi = excess > 0.0 ? square / excess : kMaxSize;
    sizes[j] = std::isfinite(phi) ? std::min(std::max(phi, 0.01), kMaxSize) : kMaxSize;
  }
  return sizes;
}

// The sizes' new values and the change of the objective, from each item's step and the
// change of its objective sum over its full row's `divisors`, added in item order.
inline double take_steps(Dispersion& sizes, const std::vector<double>& next,
                         const std::vector<double>& changes, const std::vector<double>& divisors) {
  const index_t J = next.size();
  double change = 0.0;
  for (index_t j = 0; j < J; ++j) {
    if (next[j] != sizes.size(j)) sizes.set(j, next[j]);
    change += changes[j] / divisors[j];
  }
  return change / static_cast<double>(std::max<index_t>(J, 1));
}

template <class Cells>
double steps_of(Dispersion& sizes, const Cells& cells, const arma::Mat<double>& theta,
                const arma::Mat<double>& A, int n_threads) {
  const index_t J = A.n_rows;
  std::vector<double> changes(J), next(J);
  std::vector<double> divisors(J, 1.0);
  for_each_item<NegBinItemLoss>(
      cells, theta, A, n_threads,
      [&](index_t j, const RowCells& item, const double* p, std::vector<double>& scratch) {
        next[j] = size_step(item, p, sizes.size(j), scratch, changes[j]);
        divisors[j] = item.divisor;
      });
  return take_steps(sizes, next, changes, divisors);
}

// A process keeps the cells of this many bytes at most for the items of a group in their
// size steps across processes.
constexpr double kSizeGroupBytes = 16.0 * 1024 * 1024;

// The size steps across processes, `persons` those of all: every item's step in lock-step
// rounds, a group of items at a time, each process adding its cells' sums (three at phi, then
// one per candidate) and one combined sum per round giving every process the same totals.
template <class Cells>
double steps_across(Dispersion& sizes, const Cells& cells, const arma::Mat<double>& theta,
                    const arma::Mat<double>& A, int n_threads, const Collective& comm,
                    double persons) {
  const index_t J = A.n_rows, K = A.n_cols;
  Workspace ws;
  const auto source = item_columns<NegBinItemLoss>(cells, theta, ws);
  using Buffers = typename decltype(source)::Buffers;
  struct Slot {
    Buffers buffers;
    RowCells item;
    std::vector<double> a, p, scratch;
    SizeShare share;
    SizeStep step{1.0};
    bool searching = false;
  };
  const double per_item = (3.0 + static_cast<double>(K)) * sizeof(double) *
                          static_cast<double>(std::max<index_t>(source.max_cells(), 1));
  double most = std::floor(kSizeGroupBytes / per_item);
  most = std::min(std::max(most, static_cast<double>(std::max(n_threads, 1))),
                  static_cast<double>(std::max<index_t>(J, 1)));
  const index_t G = static_cast<index_t>(comm.min(static_cast<int>(most)));
  std::vector<Slot> slots;
  for (index_t g = 0; g < G; ++g) {
    slots.push_back(Slot{source.buffers(), RowCells(), std::vector<double>(K),
                         std::vector<double>(), std::vector<double>(), SizeShare(), SizeStep(1.0),
                         false});
  }
  std::vector<double> changes(J, 0.0), next(J), divisors(J, persons), round;
  std::vector<index_t> active;
  for (index_t first = 0; first < J; first += G) {
    const index_t count = std::min(G, J - first);
    round.assign(3 * count, 0.0);
    parallel_chunks(
        count, 1, n_threads, [] { return 0; },
        [&](int, index_t b, index_t e) {
          for (index_t g = b; g < e; ++g) {
            Slot& s = slots[g];
            const index_t j = first + g;
            source.rows(s.buffers, j, j + 1, [&](index_t, const RowCells& item) { s.item = item; });
            for (index_t k = 0; k < K; ++k) s.a[k] = A.at(j, k);
            if (s.p.size() < s.item.n) s.p.resize(s.item.n);
            mat_vec(s.item.M, s.item.n, K, s.a.data(), s.p.data());
            const SizeSums at = s.share.at(s.item, s.p.data(), sizes.size(j), s.scratch);
            round[3 * g] = at.f;
            round[3 * g + 1] = at.g;
            round[3 * g + 2] = at.h;
          }
        });
    comm.sum(round.data(), round.size());
    active.clear();
    for (index_t g = 0; g < count; ++g) {
      Slot& s = slots[g];
      s.step = SizeStep(sizes.size(first + g));
      SizeSums at;
      at.f = round[3 * g];
      at.g = round[3 * g + 1];
      at.h = round[3 * g + 2];
      s.searching = s.step.give_at(at);
      if (s.searching) active.push_back(g);
    }
    while (!active.empty()) {
      round.assign(active.size(), 0.0);
      parallel_chunks(
          active.size(), 1, n_threads, [] { return 0; },
          [&](int, index_t b, index_t e) {
            for (index_t i = b; i < e; ++i) {
              Slot& s = slots[active[i]];
              round[i] = s.share.at_candidate(s.item, s.p.data(), s.scratch,
                                              sizes.size(first + active[i]), s.step.candidate());
            }
          });
      comm.sum(round.data(), round.size());
      std::vector<index_t> still;
      for (std::size_t i = 0; i < active.size(); ++i) {
        if (slots[active[i]].step.give_candidate(round[i])) still.push_back(active[i]);
      }
      active.swap(still);
    }
    for (index_t g = 0; g < count; ++g) {
      next[first + g] = slots[g].step.size();
      changes[first + g] = slots[g].step.change();
    }
  }
  return take_steps(sizes, next, changes, divisors);
}

// The gradient solver's fit; its unstored zeros, if any, are cells of their items like the
// stored ones (NegBinModel's zero losses are its plain ones).
template <class Cells>
FitResult negbin_fit_on(const Cells& cells, const Pattern& Q, arma::Mat<double> theta,
                        arma::Mat<double> A, const arma::Mat<double>& given, double C,
                        const FitControl& control, int n_threads) {
  return fit_with_losses<NegBinModel, NegBinPersonLoss, NegBinItemLoss>(
      cells, Q, std::move(theta), std::move(A), kNoVariance, C, control, n_threads,
      NegBinModel::person_rule(), NegBinModel::item_rule(), given);
}

}  // namespace

std::vector<double> moment_sizes(const DenseCells& cells, const arma::Mat<double>& theta,
                                 const arma::Mat<double>& A, int n_threads,
                                 const Collective& comm) {
  return moments_of(cells, theta, A, n_threads, comm);
}
std::vector<double> moment_sizes(const SparseCells& cells, const arma::Mat<double>& theta,
                                 const arma::Mat<double>& A, int n_threads,
                                 const Collective& comm) {
  return moments_of(cells, theta, A, n_threads, comm);
}

double size_steps(Dispersion& sizes, const DenseCells& cells, const arma::Mat<double>& theta,
                  const arma::Mat<double>& A, int n_threads, const Collective& comm,
                  double persons) {
  return comm.size() > 1 ? steps_across(sizes, cells, theta, A, n_threads, comm, persons)
                         : steps_of(sizes, cells, theta, A, n_threads);
}
double size_steps(Dispersion& sizes, const SparseCells& cells, const arma::Mat<double>& theta,
                  const arma::Mat<double>& A, int n_threads, const Collective& comm,
                  double persons) {
  return comm.size() > 1 ? steps_across(sizes, cells, theta, A, n_threads, comm, persons)
                         : steps_of(sizes, cells, theta, A, n_threads);
}

FitResult cjmle_negbin_fit(const DenseCells& cells, const Pattern& Q, arma::Mat<double> theta,
                           arma::Mat<double> A, const arma::Mat<double>& sizes, double C,
                           const FitControl& control, int n_threads) {
  return negbin_fit_on(cells, Q, std::move(theta), std::move(A), sizes, C, control, n_threads);
}
FitResult cjmle_negbin_fit(const SparseCells& cells, const Pattern& Q, arma::Mat<double> theta,
                           arma::Mat<double> A, const arma::Mat<double>& sizes, double C,
                           const FitControl& control, int n_threads) {
  return negbin_fit_on(cells, Q, std::move(theta), std::move(A), sizes, C, control, n_threads);
}

}  // namespace tamsel
