#!/bin/sh
# Push-to-talk latency: real key press (XTest on a private Xvfb) to the "voice-action" event,
# median and 99th percentile over 1,000 presses on each road. Usage: latency.sh [build dir] [presses]
set -e
build=${1:-build}
ninja -C "$build" tarn_input_latency >/dev/null
exec "$build/bench/input/tarn_input_latency" "${2:-1000}"
