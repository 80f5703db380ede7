#!/usr/bin/env bash
# `make` (the release build) builds the program to ship and nothing else: no test, no benchmark,
# and no development build's settings.
# The Makefile's release build steps for a build folder of its own (under PARENT, default $TMPDIR or
# /tmp), as `make -n` prints them: its configure step runs for real, its build command only lists
# the commands it would run (ninja -t commands); every one of them must serve the program.
#
#   tools/test-release-build.sh [PARENT]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
parent=${1:-${TMPDIR:-/tmp}}
mkdir -p "$parent"
work=$(mktemp -d "$parent/tarn-release-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Make variables of a `make test` that runs this must not reach the inner make.
unset MAKEFLAGS MFLAGS MAKELEVEL

fail() {
  echo "test-release-build: FAIL: $*" >&2
  exit 1
}

recipe=$(cd "$repo" && make -s -n build BUILD="$work/build" JOBS=1)
configure=$(grep "^if \[ ! -f $work/build/build.ninja " <<<"$recipe") || fail "no configure step for the release build in: $recipe"
build=$(grep "^cmake --build $work/build " <<<"$recipe") || fail "no build command for the release build in: $recipe"
(cd "$repo" && eval "$configure") >"$work/configure.log" 2>&1 ||
  { tail -30 "$work/configure.log" >&2; fail "the release build's configure step failed"; }
(cd "$repo" && eval "$build -- -t commands") >"$work/steps" 2>"$work/build.log" ||
  { cat "$work/build.log" >&2; fail "could not list the release build's commands ($build)"; }
grep -q -- " -o tarn " "$work/steps" || fail "the release build does not link the program ($build)"
extra=$(grep -E -- " -o (tests|bench)/|$repo/(tests|bench)/" "$work/steps" || true)
[ -z "$extra" ] || fail "the release build ($build) builds more than the program: $(echo "$extra" | head -3 | cut -c1-300)"
# A run of the program to ship never chooses its service or trusts another authority.
grep -q -- "core/dev_build.cpp" "$work/steps" || fail "the release build does not compile the run settings (core/dev_build.cpp)"
! grep -q -- "-DTARN_DEVELOPMENT_BUILD" "$work/steps" || fail "the release build is compiled as a development build"
echo "test-release-build: ok: $(wc -l <"$work/steps") commands, all for the program ($build)" >&2
