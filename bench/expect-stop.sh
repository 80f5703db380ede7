#!/bin/sh
# Runs a benchmark with a fault injected (--fault) and passes only when the benchmark stops with the
# given reason and prints no figure: a non-zero status, "benchmark stopped, no figures: …REASON"
# on its error stream, and no ratio or share on its output.
#
#   bench/expect-stop.sh REASON COMMAND [ARG…]
reason=$1
shift
out=$("$@" 2>&1)
status=$?
printf '%s\n' "$out" | tail -n 15
if [ "$status" -eq 0 ]; then
  echo "expect-stop: the benchmark ended well (status 0) with a fault injected" >&2
  exit 1
fi
if ! printf '%s\n' "$out" | grep -q "benchmark stopped, no figures: .*$reason"; then
  echo "expect-stop: the benchmark did not stop with \"$reason\" (status $status)" >&2
  exit 1
fi
if printf '%s\n' "$out" | grep -Eq ' × \(|% of one core  |program / floor'; then
  echo "expect-stop: the benchmark printed figures although it stopped" >&2
  exit 1
fi
