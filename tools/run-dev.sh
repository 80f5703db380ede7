#!/usr/bin/env bash
# `make run`: starts the local companion service and the companion built against it. The service's
# test authority lives in the build folder; only this development build trusts it.
set -euo pipefail
build=${1:-build-dev}
port=${TARN_DEV_SERVICE_PORT:-8443}
if [ -z "${DISPLAY:-}" ]; then
  echo "make run needs an X session (DISPLAY is not set)" >&2
  exit 1
fi
# The development build talks to the service on this port: another program holding it would be
# talked to instead.
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "make run: port $port for the local companion service is taken by another program; stop it or use another port: make run DEV_PORT=<free port>" >&2
  exit 1
fi
"$build/tools/fake-service/tarn-fake-service" --port "$port" --cert-dir "$build/fake-service-certs" &
service=$!
trap 'kill $service 2>/dev/null || true' EXIT
# Up once it answers on its port; gone early when it could not start (its own line says why).
until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
  if ! kill -0 "$service" 2>/dev/null; then
    echo "make run: the local companion service did not start on port $port" >&2
    exit 1
  fi
  sleep 0.05
done
echo "make run: the companion runs in the tray; press F1 (the toggle key) to open the HUD, Escape to close it, and quit with the tray icon's Quit (or Ctrl+C here)" >&2
"$build/tarn"
