#!/usr/bin/env bash
# `make run`: starts the local companion service, the local voice room beside it, a second player
# walking around in that room, and the companion built against them. The service's test authority
# lives in the build folder; only this development build trusts it.
set -euo pipefail
build=${1:-build}
port=${TARN_DEV_SERVICE_PORT:-8443}
voice_port=${TARN_DEV_VOICE_PORT:-7880}
here=$(cd "$(dirname "$0")" && pwd)
room="$here/voice-room"
if [ -z "${DISPLAY:-}" ]; then
  echo "make run needs an X session (DISPLAY is not set)" >&2
  exit 1
fi
certs="$build/fake-service-certs"
keys="$build/voice-room-keys.txt"
node "$room/src/new-keys.mjs" "$keys"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap "exit 130" INT TERM

"$build/tools/fake-service/tarn-fake-service" --port "$port" --cert-dir "$certs" \
  --voice-url "wss://127.0.0.1:$voice_port" --voice-keys-file "$keys" &
pids+=($!)
for _ in $(seq 1 100); do
  [ -s "$certs/ca.pem" ] && [ -s "$certs/control.key" ] && break
  sleep 0.05
done

node "$room/src/main.mjs" --port "$voice_port" --keys-file "$keys" \
  --tls-cert "$certs/server.pem" --tls-key "$certs/server.key" --quiet &
pids+=($!)
sleep 0.5
node "$room/src/second-player.mjs" --room-url "wss://127.0.0.1:$voice_port" --keys-file "$keys" \
  --service-url "https://127.0.0.1:$port" --cert-dir "$certs" &
pids+=($!)

"$build/tarn"
