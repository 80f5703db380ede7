#!/usr/bin/env bash
# `make run`: starts the local companion service, the local voice room beside it, a second player
# walking around in that room, and the companion (the development build) talking to them.
#
# Each run has a folder of its own named after its service port, BUILD/run-PORT/: the service's
# test authority and control key (certs/), the stand-ins' logs and the run's temporary folder
# (tmp/, TMPDIR of everything started). The ports are chosen here, when the run starts (the
# development build takes the service's port and test authority from TARN_DEV_SERVICE_PORT and
# TARN_DEV_CA_FILE), so runs on other ports need no build of their own. A second run on the same
# ports is refused with the running one's process id.
#
# Without a D-Bus session that offers the Secret Service (the companion keeps its session token
# there), a private session bus and a keyring unlocked with a throw-away password are started for
# the run. The terminal shows the companion's own lines. Everything started here is stopped when
# the companion ends (its tray's Quit) or on Ctrl+C, and the run's temporary folder is removed.
set -euo pipefail

build=${1:-build-dev}
port=${TARN_DEV_SERVICE_PORT:-8443}
voice_port=${TARN_DEV_VOICE_PORT:-7880}
here=$(cd "$(dirname "$0")" && pwd)
room="$here/voice-room"
node="$here/node/node_modules/.bin/node"
say() { echo "make run: $*" >&2; }
if [ -z "${DISPLAY:-}" ]; then
  say "needs an X session (DISPLAY is not set)"
  exit 1
fi
[ -x "$node" ] || { say "no pinned Node in tools/node (make deps installs it)"; exit 1; }
for p in "$port" "$voice_port"; do
  if ! [[ $p =~ ^[1-9][0-9]{0,4}$ ]] || ((p > 65535)); then
    say "$p is not a port number (1 to 65535): make run DEV_PORT=<port> VOICE_PORT=<port>"
    exit 1
  fi
done
[ "$port" != "$voice_port" ] || { say "the service and the voice room need two ports, not $port twice"; exit 1; }
build=$(cd "$build" && pwd)
keys="$build/voice-room-keys.txt"
run="$build/run-$port"
certs="$run/certs"
logs=$run
tmp="$run/tmp"
other_ports="DEV_PORT=$((port + 100)) VOICE_PORT=$((voice_port + 100))"

# The run of this build that holds a lock file, as "PID SERVICE-PORT VOICE-PORT"; nothing when
# none runs (its process is gone or is not a run).
run_holding() {
  local pid rest
  read -r pid rest 2>/dev/null <"$1" || return 0
  [[ $pid =~ ^[0-9]+$ ]] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q "run-dev.sh" &&
    echo "$pid $rest"
  return 0
}
# One run per service port: the lock is held while this script runs (its children do not keep it).
mkdir -p "$run"
exec {lock}<>"$run/lock"
if ! flock -n "$lock"; then
  read -r pid _ <<<"$(run_holding "$run/lock")"
  say "already running on port $port (process ${pid:-unknown}); stop it (its companion's tray: Quit, or Ctrl+C in its terminal), or start another beside it on other ports: make run $other_ports"
  exit 1
fi
echo "$$ $port $voice_port" >"$run/lock"
# A port held by another run, or by any other program, would be talked to instead.
for p in "$port" "$voice_port"; do
  for other in "$build"/run-*/lock; do
    [ "$other" != "$run/lock" ] || continue
    read -r pid service voice <<<"$(run_holding "$other")"
    if [ -n "$pid" ] && { [ "$p" = "$service" ] || [ "$p" = "$voice" ]; }; then
      say "port $p is used by another make run (process $pid, DEV_PORT=$service VOICE_PORT=$voice); choose others: make run $other_ports"
      exit 1
    fi
  done
  if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
    say "port $p is taken by another program; stop it or choose others: make run $other_ports"
    exit 1
  fi
done

# The user's runtime folder keeps the companion's single-instance lock: it must outlive the run.
# Without one, the folder the companion itself would take when started from this shell (Qt's
# per-user folder below the temporary folder, which this run replaces for its children).
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  XDG_RUNTIME_DIR="${TMPDIR:-/tmp}/runtime-$(id -un)"
  mkdir -p -m 700 "$XDG_RUNTIME_DIR"
  if [ ! -O "$XDG_RUNTIME_DIR" ] || [ -L "$XDG_RUNTIME_DIR" ]; then
    say "$XDG_RUNTIME_DIR belongs to another user; set XDG_RUNTIME_DIR to a folder of your own"
    exit 1
  fi
  chmod 700 "$XDG_RUNTIME_DIR"
  export XDG_RUNTIME_DIR
fi
rm -rf "$tmp"
mkdir -p "$tmp/t" "$certs"
export TMPDIR="$tmp/t"
export TARN_DEV_SERVICE_PORT=$port TARN_DEV_CA_FILE="$certs/ca.pem"

pids=()
# True while a child runs (an ended child stays a zombie until waited for).
running() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  [ "${stat:0:1}" != Z ]
}
# Stops one child: SIGTERM, then SIGKILL after GRACE seconds.
stop() {
  local pid=$1 grace=$2 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < grace * 20; i++)); do
    running "$pid" || break
    sleep 0.05
  done
  running "$pid" && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  trap '' INT TERM
  # The companion first (it writes what is pending), then the stand-ins in the reverse order of
  # their start: the second player leaves the room through the service.
  [ -n "${companion:-}" ] && stop "$companion" 10
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop "${pids[i]}" 5; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# True when the session bus answers and someone owns, or the bus can start, the Secret Service.
secret_service_on_bus() {
  local call=(dbus-send --session --print-reply --reply-timeout=3000 --dest=org.freedesktop.DBus /org/freedesktop/DBus)
  "${call[@]}" org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' ||
    "${call[@]}" org.freedesktop.DBus.ListActivatableNames 2>/dev/null | grep -q '"org.freedesktop.secrets"'
}
# A session without an address in the environment may still have one at the standard place; with
# none, D-Bus would start a bus of its own that outlives the run.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -S "$XDG_RUNTIME_DIR/bus" ]; then
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] || ! secret_service_on_bus; then
  dbus-daemon --session --nofork --nopidfile --address="unix:tmpdir=$tmp" --print-address=1 \
    >"$tmp/bus-address" 2>"$logs/dbus.log" {lock}>&- &
  pids+=($!)
  for _ in $(seq 1 100); do [ -s "$tmp/bus-address" ] && break; sleep 0.05; done
  [ -s "$tmp/bus-address" ] || { say "could not start a D-Bus session (see $logs/dbus.log)"; exit 1; }
  DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$tmp/bus-address")
  export DBUS_SESSION_BUS_ADDRESS
  # A login keyring for this run only, unlocked with a throw-away password.
  mkdir -m 700 "$tmp/keyring-data" "$tmp/keyring-run"
  head -c 24 /dev/urandom | base64 |
    XDG_DATA_HOME="$tmp/keyring-data" XDG_RUNTIME_DIR="$tmp/keyring-run" \
      gnome-keyring-daemon --foreground --unlock --components=secrets >"$logs/keyring.log" 2>&1 {lock}>&- &
  pids+=($!)
  for _ in $(seq 1 100); do secret_service_on_bus && break; sleep 0.1; done
  secret_service_on_bus || { say "could not start a keyring for the Secret Service (see $logs/keyring.log)"; exit 1; }
  say "started a private D-Bus session with a keyring for this run (there was no Secret Service)"
fi

"$node" "$room/src/new-keys.mjs" "$keys" {lock}>&-
# The service writes a new control key once it listens.
rm -f "$certs/control.key"
"$build/tools/fake-service/tarn-fake-service" --port "$port" --cert-dir "$certs" \
  --voice-url "wss://127.0.0.1:$voice_port" --voice-keys-file "$keys" >"$logs/fake-service.log" 2>&1 {lock}>&- &
service=$!
pids+=($service)
# Up once it answers on its port; gone early when it could not start (its log says why).
until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && [ -s "$certs/control.key" ]; do
  if ! kill -0 "$service" 2>/dev/null; then
    say "the local companion service did not start on port $port:"
    tail -n 5 "$logs/fake-service.log" >&2
    exit 1
  fi
  sleep 0.05
done

"$node" "$room/src/main.mjs" --port "$voice_port" --keys-file "$keys" \
  --tls-cert "$certs/server.pem" --tls-key "$certs/server.key" --quiet >"$logs/voice-room.log" 2>&1 {lock}>&- &
pids+=($!)
sleep 0.5
"$node" "$room/src/second-player.mjs" --room-url "wss://127.0.0.1:$voice_port" --keys-file "$keys" \
  --service-url "https://127.0.0.1:$port" --cert-dir "$certs" >"$logs/second-player.log" 2>&1 {lock}>&- &
pids+=($!)

say "the local service, the voice room and the second player write to $logs/{fake-service,voice-room,second-player}.log"
say "the companion runs in the tray; press F1 (the toggle key) to open the HUD, Escape to close it, and quit with the tray icon's Quit (or Ctrl+C here)"
# One companion per user and runtime folder: a companion started while another runs hands over to
# it (the running one shows its notice) and ends, and so does this run.
identifier=$(sed -n 's/^TARN_APP_IDENTIFIER:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null)
read -r holder 2>/dev/null <"$XDG_RUNTIME_DIR/${identifier:-gg.tarn.companion}-$(id -u).lock" || holder=
if [[ $holder =~ ^[0-9]+$ ]] && [ "$(cat "/proc/$holder/comm" 2>/dev/null)" = tarn ]; then
  say "a companion already runs in this session (process $holder): it shows its notice, and this run ends with it; a second companion needs a runtime folder of its own (XDG_RUNTIME_DIR)"
fi
"$build/tarn" {lock}>&- &
companion=$!
status=0
wait "$companion" || status=$?
companion=
exit "$status"
