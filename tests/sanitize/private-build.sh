# shellcheck shell=bash
# Sourced by asan.sh and valgrind.sh, with $work set: sets $here (this folder), $root (the
# repository), $lib and $src (under $work), and defines private_build.

: "${work:?the sourcing script sets work}"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
lib=$work/lib
src=$work/src

# private_build MAKEVARS: installs a copy of the sources into $lib, compiled with the
# settings in MAKEVARS, and puts $lib first on R_LIBS. The copy keeps the instrumented
# objects out of the working tree. Exits on a failed build, showing the end of its log.
private_build() {
  rm -rf "$src"
  mkdir -p "$lib" "$src"
  (cd "$root" && tar --exclude=.git --exclude='*.o' --exclude='*.so' --exclude=build \
     --exclude=.lib -cf - .) | tar -C "$src" -xf -
  if ! MAKEFLAGS=-j2 R_MAKEVARS_USER=$1 R CMD INSTALL --preclean --no-test-load \
      --library="$lib" "$src" >"$work/install.log" 2>&1; then
    tail -40 "$work/install.log"
    echo "private build failed (log: $work/install.log)"
    exit 1
  fi
  export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
}
