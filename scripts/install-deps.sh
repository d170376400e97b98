#!/usr/bin/env bash
# Installs what building, testing and the demo need, from Debian's prebuilt packages.
# Idempotent: when everything is present it only asks dpkg and returns.
#
# The checkers are pinned where their output depends on the version: clang-format's layout
# changes between major versions, so the format check and scripts/format.sh call
# clang-format-14 (Debian 12's own) by name; shellcheck and lintr come as Debian ships them.
# Open MPI is for the fits across processes (configure finds it); devscripts brings
# checkbashisms, which R CMD check runs on configure and cleanup. ccache lets the test script
# compile the package once for R CMD build and the install from the tarball.
set -euo pipefail

pkgs=(
  r-base-dev r-cran-rcpp r-cran-rcpparmadillo r-cran-testthat r-cran-callr
  r-cran-roxygen2 r-cran-knitr r-cran-rmarkdown pandoc qpdf
  g++ cmake make libgtest-dev libblas-dev liblapack-dev
  clang-format-14 shellcheck r-cran-lintr openmpi-bin libopenmpi-dev devscripts
  r-cran-gparotation ccache
)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
