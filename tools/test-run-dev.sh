#!/usr/bin/env bash
# `make run` (tools/run-dev.sh) on a machine without a D-Bus session, a keyring or a runtime folder,
# under a private X server: it must start the companion with a private session bus and keyring,
# keep the stand-ins' lines out of the terminal (in BUILD/run/*.log), and stop everything it
# started, leaving no temporary files, both when it is interrupted (Ctrl+C) and when the companion
# ends by itself (the tray's Quit). Every process started carries a mark in its environment, so
# any process left over is found whatever it became (a daemon started by D-Bus included).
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
cleanup() {
  for pid in $(marked); do kill -KILL "$pid" 2>/dev/null || true; done
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "test-run-dev: FAIL: $*" >&2
  [ -f "$work/terminal.log" ] && { echo "--- terminal:" >&2; tail -n 30 "$work/terminal.log" >&2; }
  exit 1
}

# The processes that carry this run's mark.
marked() {
  local p
  for p in /proc/[0-9]*; do
    grep -qzx "TARN_RUN_DEV_MARK=$mark" "$p/environ" 2>/dev/null && echo "${p#/proc/}"
  done
  return 0
}
describe() { for pid in "$@"; do tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null; echo; done; }

Xvfb -displayfd 3 -screen 0 1920x1080x24 -noreset -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || fail "Xvfb did not start"
display=":$(head -n 1 "$work/display")"

# One run: the environment of a fresh login without a desktop session.
start_run() {
  rm -rf "$work/home" "$work/tmp"
  mkdir -p "$work/home" "$work/tmp"
  local extra=()
  [ "$(id -u)" = 0 ] && extra+=(QTWEBENGINE_DISABLE_SANDBOX=1)
  set -m # its own process group, so that it receives SIGINT as from a terminal
  env -i PATH="$PATH" HOME="$work/home" TMPDIR="$work/tmp" DISPLAY="$display" LANG=C.UTF-8 \
    TARN_RUN_DEV_MARK="$mark" "${extra[@]}" "$repo/tools/run-dev.sh" "$build" >"$work/terminal.log" 2>&1 &
  run_pid=$!
  set +m
  # Started once the companion shows a window.
  local deadline=$((SECONDS + 90))
  companion=
  while [ $SECONDS -lt $deadline ]; do
    kill -0 "$run_pid" 2>/dev/null || fail "make run ended before the companion started"
    for pid in $(marked); do [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = tarn ] && companion=$pid; done
    if [ -n "$companion" ] && DISPLAY="$display" xdotool search --pid "$companion" >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.5
  done
  fail "the companion did not show a window within 90 s"
}

# What must hold after a run ended: nothing left running, nothing left in the temporary folders.
# Sets run_status to the exit status of make run.
check_after() {
  local why=$1 started=$SECONDS deadline=$((SECONDS + 40))
  run_status=0
  while kill -0 "$run_pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
  kill -0 "$run_pid" 2>/dev/null && fail "$why: make run did not end within 40 s"
  echo "test-run-dev: $why: make run ended after about $((SECONDS - started)) s" >&2
  wait "$run_pid" || run_status=$?
  left=$(marked)
  [ -z "$left" ] || fail "$why: processes left running: $(describe $left)"
  [ ! -e "$build/run/tmp" ] || fail "$why: $build/run/tmp was left behind"
  [ -z "$(ls -A "$work/tmp")" ] || fail "$why: left in TMPDIR: $(ls -A "$work/tmp")"
  if [ -n "${TARN_RUN_DEV_OWN_TMP:-}" ]; then
    # Only the test's own X server's files, and the folders that lead to the checkout or build
    # bound in (whose contents are not looked at: another file system).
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
    [ -z "$left_tmp" ] || fail "$why: left in /tmp: $left_tmp"
  fi
  grep -q "started a private D-Bus session" "$work/terminal.log" || fail "$why: no private D-Bus session was started"
  grep -q "\[second-player\]\|\[fake-service\]" "$work/terminal.log" && fail "$why: the stand-ins' lines reached the terminal"
  grep -q "\[fake-service\] listening" "$build/run/fake-service.log" || fail "$why: no log of the local service"
  [ -s "$build/run/second-player.log" ] || fail "$why: no log of the second player"
}

# Ctrl+C in the terminal.
start_run
kill -INT -- "-$run_pid"
check_after "Ctrl+C"
[ "$run_status" = 130 ] || fail "Ctrl+C: make run ended with $run_status, not 130"
echo "test-run-dev: Ctrl+C: everything stopped, nothing left" >&2

# The companion ends by itself, as with the tray's Quit.
start_run
kill -TERM "$companion"
check_after "the companion's end"
echo "test-run-dev: the companion's end: everything stopped, nothing left" >&2
