#!/usr/bin/env bash
# The main job: installs what is missing and the package itself, then fits the models on
# a small simulated example and prints what it found.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
R CMD INSTALL --preclean . >/tmp/tamsel-install.log 2>&1 || { cat /tmp/tamsel-install.log; exit 1; }
Rscript scripts/demo.R
