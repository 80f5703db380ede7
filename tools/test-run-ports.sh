#!/usr/bin/env bash
# `make run` on other ports starts the same development build, configured as it was: the ports are
# handed to the run (the recipes as `make -n` prints them), never to the build's configuration.
#
#   tools/test-run-ports.sh
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
# Make variables of a `make test` that runs this must not reach the inner make.
unset MAKEFLAGS MFLAGS MAKELEVEL

fail() {
  echo "test-run-ports: FAIL: $*" >&2
  exit 1
}
recipe() { (cd "$repo" && make -s -n run DEV_BUILD=build-dev DEV_PORT="$1" VOICE_PORT="$2"); }

default=$(recipe 8443 7880)
other=$(recipe 8543 7980)
configure=$(grep -F "cmake -S . -B build-dev " <<<"$default") || fail "no configure step for the development build in: $default"
[ "$configure" = "$(grep -F "cmake -S . -B build-dev " <<<"$other")" ] ||
  fail "make run DEV_PORT=8543 VOICE_PORT=7980 configures the development build otherwise:
$configure
$(grep -F "cmake -S . -B build-dev " <<<"$other")"
grep -q "TARN_DEV_SERVICE_PORT=8543 TARN_DEV_VOICE_PORT=7980 tools/run-dev.sh build-dev" <<<"$other" ||
  fail "the ports do not reach the run: $other"
echo "test-run-ports: ok: one configuration for every port, the ports given to the run" >&2
