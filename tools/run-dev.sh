#!/usr/bin/env bash
# `make run`: starts the local companion service, the local voice room beside it, a second player
# walking around in that room, and the companion built against them. The service's test authority
# lives in the build folder; only this development build trusts it.
set -euo pipefail
build=${1:-build-dev}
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
# The development build talks to the service on this port: another program holding it would be
# talked to instead.
for p in "$port" "$voice_port"; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
    echo "make run: port $p is taken by another program; stop it or choose others: make run DEV_PORT=<free port> VOICE_PORT=<free port>" >&2
    exit 1
  fi
done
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
service=$!
pids+=($service)
# Up once it answers on its port; gone early when it could not start (its own line says why).
until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && [ -s "$certs/control.key" ]; do
  if ! kill -0 "$service" 2>/dev/null; then
    echo "make run: the local companion service did not start on port $port" >&2
    exit 1
  fi
  sleep 0.05
done

node "$room/src/main.mjs" --port "$voice_port" --keys-file "$keys" \
  --tls-cert "$certs/server.pem" --tls-key "$certs/server.key" --quiet &
pids+=($!)
sleep 0.5
node "$room/src/second-player.mjs" --room-url "wss://127.0.0.1:$voice_port" --keys-file "$keys" \
  --service-url "https://127.0.0.1:$port" --cert-dir "$certs" &
pids+=($!)

echo "make run: the companion runs in the tray; press F1 (the toggle key) to open the HUD, Escape to close it, and quit with the tray icon's Quit (or Ctrl+C here)" >&2
"$build/tarn"
