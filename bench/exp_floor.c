/* The arithmetic floor of the exact solver's cells: the C library's exp and log1p, each timed
 * as a compiled loop over 2e7 values into an array already in memory, the fastest of five
 * loops. Built and run by bench/kernels.R; prints "exp NS log1p NS" (nanoseconds per value). */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

int main(void) {
  const size_t n = 20000000;
  double *x = malloc(n * sizeof *x), *u = malloc(n * sizeof *u), *y = malloc(n * sizeof *y);
  if (x == NULL || u == NULL || y == NULL) return 1;
  unsigned long long state = 88172645463325252ull;
  for (size_t i = 0; i < n; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const double r = (double)(state >> 11) / 9007199254740992.0;
    x[i] = 6.0 * r - 3.0;
    u[i] = r;
    y[i] = 0.0;
  }
  double best_exp = HUGE_VAL, best_log1p = HUGE_VAL, check = 0.0;
  for (int round = 0; round < 5; ++round) {
    double t0 = now();
    for (size_t i = 0; i < n; ++i) y[i] = exp(x[i]);
    double t1 = now();
    check += y[n / 2];
    for (size_t i = 0; i < n; ++i) y[i] = log1p(u[i]);
    double t2 = now();
    check += y[n / 3];
    if (t1 - t0 < best_exp) best_exp = t1 - t0;
    if (t2 - t1 < best_log1p) best_log1p = t2 - t1;
  }
  printf("exp %.4f log1p %.4f check %g\n", 1e9 * best_exp / n, 1e9 * best_log1p / n, check);
  free(x);
  free(u);
  free(y);
  return 0;
}
