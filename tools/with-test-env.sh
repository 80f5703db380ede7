#!/usr/bin/env bash
# Runs a command inside a private test environment: its own X server (Xvfb, never reset), a D-Bus
# session with an unlocked keyring for the Secret Service, and private XDG folders, so tests
# never touch the player's own data or display. Everything started here ends with the command.
set -euo pipefail

if [ -z "${TARN_TEST_ENV_INNER:-}" ]; then
  export TARN_TEST_ENV_INNER=1
  exec dbus-run-session -- "$0" "$@"
fi

work=$(mktemp -d /tmp/tarn-test-env.XXXXXX)
cleanup() {
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
  [ -n "${keyring_pid:-}" ] && kill "$keyring_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A free display number: the first without a lock file.
display=90
while [ -e "/tmp/.X${display}-lock" ] || [ -e "/tmp/.X11-unix/X${display}" ]; do display=$((display + 1)); done
Xvfb ":${display}" -screen 0 1920x1080x24 -noreset -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -e "/tmp/.X11-unix/X${display}" ] && break
  sleep 0.05
done
export DISPLAY=":${display}"

mkdir -p "$work/runtime" "$work/data" "$work/cache" "$work/config"
chmod 700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config"

# The Secret Service: gnome-keyring with a login keyring unlocked by a throw-away password.
eval "$(printf 'tarn-test\n' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
keyring_pid=${GNOME_KEYRING_PID:-}
export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true

# Chromium inside Qt WebEngine refuses its sandbox as root.
[ "$(id -u)" = 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
export QT_QPA_PLATFORM=xcb

"$@"
