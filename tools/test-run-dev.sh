#!/usr/bin/env bash
# `make run` (tools/run-dev.sh) on a machine without a D-Bus session, a keyring or a runtime folder,
# under a private X server: it must start the companion with a private session bus and keyring,
# keep the stand-ins' lines out of the terminal (in BUILD/run-PORT/*.log), and stop everything it
# started, leaving no temporary files and nothing of the companion in the runtime folder, both when
# it is interrupted (Ctrl+C) and when the companion ends by itself (the tray's Quit). Runs side by
# side: a second run on the same ports is refused with the first one's process id and touches
# nothing; a run on other ports works beside the first (its companion reaches its own service,
# whose test authority is its own), leaves the first run's control key, temporary folder and logs
# alone, and its companion hands over to the first one when both share a runtime folder. Every
# process started carries its run's mark in its environment, so any process left over is found
# whatever it became (a daemon started by D-Bus included).
# Run it inside a loopback-only network namespace (tools/voice-room/test/in-loopback-netns.sh):
# it uses the development build's fixed ports.
#
#   tools/test-run-dev.sh BUILD
#
# As root it runs with a /tmp of its own (a private mount), so that anything written to /tmp
# directly, not under TMPDIR, is found as well. A checkout or build that lies under /tmp is bound
# into the private /tmp at its own path (opened before the mount hides it), so the test finds itself
# and the build from any checkout.
set -euo pipefail
if [ -z "${TARN_RUN_DEV_OWN_TMP:-}" ] && [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
  self=$(cd "$(dirname "$0")" && pwd -P)/$(basename "$0")
  own_repo=$(cd "$(dirname "$0")/.." && pwd -P)
  own_build=$(cd "${1:?development build folder}" && pwd -P)
  shift
  # TARN_RUN_DEV_TMP_BINDS: the folders bound into the private /tmp, one a line.
  TARN_RUN_DEV_OWN_TMP=1 exec unshare -m sh -c '
    set -e
    repo=$1 build=$2
    shift 2
    exec 8<"$repo" 9<"$build"
    mount -t tmpfs -o mode=1777 tarn-tmp /tmp
    binds=
    for pair in "8 $repo" "9 $build"; do
      fd=${pair%% *} dir=${pair#* }
      case "$dir/" in /tmp/*) ;; *) continue ;; esac
      [ -d "$dir" ] && continue  # already there, inside the other
      mkdir -p "$dir"
      mount --no-canonicalize --bind "/proc/self/fd/$fd" "$dir"
      binds="$binds$dir
"
    done
    exec 8<&- 9<&-
    TARN_RUN_DEV_TMP_BINDS=$binds exec "$@"' sh "$own_repo" "$own_build" "$self" "$own_build" "$@"
fi
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?development build folder}" && pwd)
work=$(mktemp -d "$build/test-run-dev.XXXXXX")
mark="run-dev-test-$$-$RANDOM"
xvfb_pid=
declare -A run_pid companion
cleanup() {
  for pid in $(marked); do kill -KILL "$pid" 2>/dev/null || true; done
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "test-run-dev: FAIL: $*" >&2
  for t in "$work"/*/terminal.log; do
    [ -f "$t" ] && { echo "--- terminal of $(basename "$(dirname "$t")"):" >&2; tail -n 30 "$t" >&2; }
  done
  exit 1
}
note() { echo "test-run-dev: $*" >&2; }

# The processes that carry the mark of run NAME, or of any run.
marked() {
  local p want=${1:+"TARN_RUN_DEV_MARK=$mark-$1"}
  for p in /proc/[0-9]*; do
    if [ -n "$want" ]; then
      grep -qzx "$want" "$p/environ" 2>/dev/null && echo "${p#/proc/}"
    else
      grep -qzx "TARN_RUN_DEV_MARK=$mark-.*" "$p/environ" 2>/dev/null && echo "${p#/proc/}"
    fi
  done
  return 0
}
describe() { for pid in "$@"; do tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null; echo; done; }
# The companions running, one line each: "PID RUNTIME-FOLDER".
companions() {
  local pid
  for pid in $(marked); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = tarn ] || continue
    echo "$pid $(tr '\0' '\n' <"/proc/$pid/environ" | sed -n 's/^XDG_RUNTIME_DIR=//p')"
  done
}

Xvfb -displayfd 3 -screen 0 1920x1080x24 -noreset -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || fail "Xvfb did not start"
display=":$(head -n 1 "$work/display")"

# Starts run NAME (`make run DEV_PORT=PORT VOICE_PORT=VOICE`) in the environment of a fresh login
# without a desktop session, with the home and temporary folder of USER (default NAME): runs of
# one user share them, and so the runtime folder that make run chooses. WAIT: "window" (until the
# companion shows one) or "end" (until make run ends; its status in run_status).
start_run() {
  local name=$1 port=$2 voice=$3 wait=$4 user=${5:-$1}
  mkdir -p "$work/$name" "$work/$user/home" "$work/$user/tmp"
  local extra=()
  [ "$(id -u)" = 0 ] && extra+=(QTWEBENGINE_DISABLE_SANDBOX=1)
  set -m # its own process group, so that it receives SIGINT as from a terminal
  env -i PATH="$PATH" HOME="$work/$user/home" TMPDIR="$work/$user/tmp" DISPLAY="$display" LANG=C.UTF-8 \
    TARN_DEV_SERVICE_PORT="$port" TARN_DEV_VOICE_PORT="$voice" TARN_RUN_DEV_MARK="$mark-$name" "${extra[@]}" \
    "$repo/tools/run-dev.sh" "$build" >"$work/$name/terminal.log" 2>&1 &
  run_pid[$name]=$!
  set +m
  local deadline=$((SECONDS + 90)) pid
  companion[$name]=
  if [ "$wait" = end ]; then
    while kill -0 "${run_pid[$name]}" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
    kill -0 "${run_pid[$name]}" 2>/dev/null && fail "$name: make run did not end within 90 s"
    run_status=0
    wait "${run_pid[$name]}" || run_status=$?
    return 0
  fi
  while [ $SECONDS -lt $deadline ]; do
    kill -0 "${run_pid[$name]}" 2>/dev/null || fail "$name: make run ended before the companion started"
    for pid in $(marked "$name"); do [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = tarn ] && companion[$name]=$pid; done
    if [ -n "${companion[$name]}" ] && DISPLAY="$display" xdotool search --pid "${companion[$name]}" >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.5
  done
  fail "$name: the companion did not show a window within 90 s"
}

# The companion of run NAME reached its own service (USER's map cache holds the manifest that only a
# service trusted through the run's own test authority gives), within 60 s.
reached_its_service() {
  local name=$1 user=${2:-$1} deadline=$((SECONDS + 60))
  until [ -s "$work/$user/home/.cache/gg.tarn.companion/map/map-manifest.json" ]; do
    [ $SECONDS -lt $deadline ] || fail "$name: the companion did not reach its service (no map manifest cached)"
    sleep 0.5
  done
}

# What must hold after run NAME on PORT ended: nothing of it left running, nothing left in its
# temporary folders, nothing of the companion in its runtime folder. Sets run_status to the exit
# status of make run.
check_after() {
  local name=$1 port=$2 why=$3 user=${4:-$1} started=$SECONDS deadline=$((SECONDS + 40))
  local logs="$build/run-$port" runtime="$work/$user/tmp/runtime-$(id -un)"
  run_status=0
  while kill -0 "${run_pid[$name]}" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
  kill -0 "${run_pid[$name]}" 2>/dev/null && fail "$why: make run did not end within 40 s"
  note "$why: make run ended after about $((SECONDS - started)) s"
  wait "${run_pid[$name]}" || run_status=$?
  left=$(marked "$name")
  [ -z "$left" ] || fail "$why: processes left running: $(describe $left)"
  [ ! -e "$logs/tmp" ] || fail "$why: $logs/tmp was left behind"
  # The runtime folder that make run chose outlives it (with what libraries keep there for the
  # user: pulse/, dconf/), without the companion's files: it took its lock and socket away.
  [ -d "$runtime" ] || fail "$why: make run chose no runtime folder of the user's ($runtime)"
  left=$(ls -A "$runtime" | grep -F "$identifier-" || true)
  [ -z "$left" ] || fail "$why: the companion left in the runtime folder: $left"
  left=$(ls -A "$work/$user/tmp" | grep -vx "runtime-$(id -un)" || true)
  [ -z "$left" ] || fail "$why: left in TMPDIR: $left"
  grep -q "started a private D-Bus session" "$work/$name/terminal.log" || fail "$why: no private D-Bus session was started"
  grep -q "\[second-player\]\|\[fake-service\]" "$work/$name/terminal.log" && fail "$why: the stand-ins' lines reached the terminal"
  grep -q "\[fake-service\] listening" "$logs/fake-service.log" || fail "$why: no log of the local service"
  [ -s "$logs/second-player.log" ] || fail "$why: no log of the second player"
}

# Nothing but the test's own X server's files in the private /tmp, and the folders that lead to the
# checkout or build bound in (whose contents are not looked at: another file system).
check_tmp() {
  [ -n "${TARN_RUN_DEV_OWN_TMP:-}" ] || return 0
  local left_tmp keep=(! -path ./.X11-unix ! -path "./.X11-unix/X${display#:}" ! -path "./.X${display#:}-lock")
  local bound dir
  while IFS= read -r bound; do
    [ -n "$bound" ] || continue
    dir=$bound
    while [ "$dir" != /tmp ] && [ "$dir" != / ]; do
      keep+=(! -path ".${dir#/tmp}")
      dir=$(dirname "$dir")
    done
  done <<<"${TARN_RUN_DEV_TMP_BINDS:-}"
  left_tmp=$(cd /tmp && find . -xdev -mindepth 1 "${keep[@]}")
  [ -z "$left_tmp" ] || fail "$1: left in /tmp: $left_tmp"
}

# The companion's files in the runtime folder are named after the application identifier.
identifier=$(sed -n 's/^TARN_APP_IDENTIFIER:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$identifier" ] || fail "no application identifier in $build/CMakeCache.txt"

# The first run, on the default ports.
start_run first 8443 7880 window
reached_its_service first
first_files="$build/run-8443"
sleep 2 # the second player has joined and walks
# What the other runs must leave alone: the first run's control key, its temporary folder and its
# logs (which may only grow).
mkdir "$work/first-files"
cp -p "$first_files/certs/control.key" "$first_files"/*.log "$work/first-files/" ||
  fail "the first run has no control key or logs of its own in $first_files"
ls -A "$first_files/tmp" >"$work/first-files/tmp.list"
first_files_intact() {
  local copy
  cmp -s "$work/first-files/control.key" "$first_files/certs/control.key" || return 1
  ls -A "$first_files/tmp" 2>/dev/null | cmp -s "$work/first-files/tmp.list" - || return 1
  for copy in "$work/first-files"/*.log; do
    cmp -s -n "$(stat -c %s "$copy")" "$copy" "$first_files/$(basename "$copy")" || return 1
  done
}

# A second run on the same ports: refused at once, with the first one's process id.
start_run same 8443 7880 end
[ "$run_status" = 1 ] || fail "a second run on the same ports ended with $run_status, not 1"
grep -q "already running on port 8443 (process ${run_pid[first]})" "$work/same/terminal.log" ||
  fail "a second run on the same ports did not name the first one's process ${run_pid[first]}"
[ -z "$(marked same)" ] || fail "a refused run left processes: $(describe $(marked same))"
note "same ports: refused, naming process ${run_pid[first]}"

# A run on other ports for the same user: the stand-ins start on their ports, and the companion
# hands over to the first one (one per runtime folder), so the run ends.
start_run handover 8543 7980 end first
[ "$run_status" = 0 ] || fail "a run whose companion handed over ended with $run_status, not 0"
grep -q "a companion already runs in this session (process ${companion[first]})" "$work/handover/terminal.log" ||
  fail "a run beside a running companion did not say so"
[ -z "$(marked handover)" ] || fail "the run that handed over left processes: $(describe $(marked handover))"
note "other ports, same runtime folder: the companion handed over to the running one"

# A run on other ports for another user (its own runtime folder): both companions work.
start_run other 8543 7980 window
reached_its_service other
[ "$(companions | awk '{print $2}' | sort | uniq -d)" = "" ] || fail "two companions share a runtime folder: $(companions)"
[ "$(companions | wc -l)" = 2 ] || fail "not one companion per run: $(companions)"
kill -0 "${companion[first]}" 2>/dev/null || fail "the first companion ended when the other run started"
first_files_intact || fail "the other runs changed the first run's control key, temporary folder or logs"
grep -q "could not move" "$first_files/second-player.log" && fail "the first run's second player lost the service: $(grep -m1 "could not move" "$first_files/second-player.log")"
note "other ports, own runtime folder: both companions run, the first run's files are intact"

# Ctrl+C in the other run's terminal.
kill -INT -- "-${run_pid[other]}"
check_after other 8543 "Ctrl+C"
[ "$run_status" = 130 ] || fail "Ctrl+C: make run ended with $run_status, not 130"
kill -0 "${companion[first]}" 2>/dev/null || fail "the first companion ended with the other run"
note "Ctrl+C: everything of that run stopped, nothing left"

# The first companion ends by itself, as with the tray's Quit.
kill -TERM "${companion[first]}"
check_after first 8443 "the companion's end"
check_tmp "the companion's end"
note "the companion's end: everything stopped, nothing left"
