# Sourced by the comparison scripts: installs the commits $base_rev and $new_rev into
# $work/lib-base and $work/lib-new, from clean exports of the repository.
for which in base new; do
  rev=$base_rev
  [ "$which" = new ] && rev=$new_rev
  mkdir -p "$work/src-$which" "$work/lib-$which"
  git archive "$rev" | tar -x -C "$work/src-$which"
  R CMD INSTALL --no-test-load --library="$work/lib-$which" "$work/src-$which" >"$work/install-$which.log" 2>&1 ||
    { cat "$work/install-$which.log"; exit 1; }
  echo "installed $which = $(git rev-parse --short "$rev")"
done
