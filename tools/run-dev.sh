#!/usr/bin/env bash
# `make run`: starts the local companion service and the companion built against it. The service's
# test authority lives in the build folder; only this development build trusts it.
set -euo pipefail
build=${1:-build}
port=${TARN_DEV_SERVICE_PORT:-8443}
if [ -z "${DISPLAY:-}" ]; then
  echo "make run needs an X session (DISPLAY is not set)" >&2
  exit 1
fi
"$build/tools/fake-service/tarn-fake-service" --port "$port" --cert-dir "$build/fake-service-certs" &
service=$!
trap 'kill $service 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  [ -s "$build/fake-service-certs/ca.pem" ] && break
  sleep 0.05
done
"$build/tarn"
