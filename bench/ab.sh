#!/usr/bin/env bash
# Speed ratios on a busy machine: installs two commits side by side and times them in
# alternation on the same data, several rounds, keeping each build's fastest round. Each
# round chains single-iteration calls from a fixed start, so the two builds do exactly the
# same iterations; the new build's calls include its two full objective evaluations per call,
# which a longer fit spreads over many iterations, so the ratios lean against it.
#
#   bash bench/ab.sh BASE_REV NEW_REV [SIZE] [ROUNDS] [ITERATIONS]
set -euo pipefail
cd "$(dirname "$0")/.."
base_rev=$1
new_rev=$2
size=${3:-M}
rounds=${4:-3}
iterations=${5:-3}

work=$(mktemp -d /tmp/tamsel-ab.XXXXXX)
. bench/install-two.sh

for model in linear poisson; do
  for round in $(seq "$rounds"); do
    R_LIBS="$work/lib-base" Rscript bench/chain.R "$model" "$size" "$iterations" 1 "$work/base-$model-$round.rds"
    for threads in 1 2; do
      R_LIBS="$work/lib-new" Rscript bench/chain.R "$model" "$size" "$iterations" "$threads" \
        "$work/new$threads-$model-$round.rds"
    done
  done
done

Rscript - "$work" "$rounds" <<'RSCRIPT'
args <- commandArgs(trailingOnly = TRUE)
work <- args[[1]]; rounds <- as.integer(args[[2]])
get <- function(tag, model) lapply(seq_len(rounds), function(r) readRDS(file.path(work, sprintf("%s-%s-%d.rds", tag, model, r))))
rel <- function(x, y) max(abs(x - y)) / max(abs(y))
cat(sprintf("%-8s %12s %12s %12s %9s %9s %13s %9s %8s\n", "model", "base s/it", "new 1t s/it",
            "new 2t s/it", "ratio 1t", "ratio 2t", "max rel diff", "1t == 2t", "obj diff"))
for (model in c("linear", "poisson")) {
  b <- get("base", model); n1 <- get("new1", model); n2 <- get("new2", model)
  tb <- min(sapply(b, `[[`, "seconds")); t1 <- min(sapply(n1, `[[`, "seconds")); t2 <- min(sapply(n2, `[[`, "seconds"))
  diff <- max(rel(n1[[1]]$theta, b[[1]]$theta), rel(n1[[1]]$A, b[[1]]$A))
  same <- identical(n1[[1]]$theta, n2[[1]]$theta) && identical(n1[[1]]$A, n2[[1]]$A)
  cat(sprintf("%-8s %12.3f %12.3f %12.3f %9.1f %9.1f %13.2e %9s %8.1e\n", model, tb, t1, t2,
              tb / t1, tb / t2, diff, same, n1[[1]]$obj - b[[1]]$obj))
}
RSCRIPT
echo "work directory: $work"
