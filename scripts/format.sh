#!/usr/bin/env bash
# Lays out the C++ of the core and of its tests in place, as .clang-format says, with the
# clang-format that scripts/install-deps.sh pins. Options go to clang-format: the test script
# passes --dry-run --Werror, which changes nothing and fails on any file laid out otherwise.
cd "$(dirname "$0")/.." && exec clang-format-14 -i "$@" src/*.cpp src/*.h tests/cpp/*.cpp tests/cpp/*.h
