#!/usr/bin/env bash
# Lays out the C++ of the core (every folder of src/) and of its tests in place, as
# .clang-format says, with the clang-format that scripts/install-deps.sh pins. Options go to
# clang-format: the test script passes --dry-run --Werror, which changes nothing and fails on
# any file laid out otherwise.
cd "$(dirname "$0")/.." || exit 1
mapfile -t files < <(find src tests/cpp \( -name '*.cpp' -o -name '*.h' \) | LC_ALL=C sort)
exec clang-format-14 -i "$@" "${files[@]}"
