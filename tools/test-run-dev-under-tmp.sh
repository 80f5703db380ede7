#!/usr/bin/env bash
# tools/test-run-dev.sh with the checkout reached through a folder under /tmp, as a clone made in
# /tmp reaches it: in a private mount namespace the checkout is bound to a new folder under /tmp,
# and the test (and the build, when it lies in the checkout) is started by its path there. Where no
# mount namespace can be made (not root), the test runs from the checkout's own path.
#
#   tools/test-run-dev-under-tmp.sh BUILD
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd -P)
build=$(cd "${1:?development build folder}" && pwd -P)
netns="tools/voice-room/test/in-loopback-netns.sh"
test="tools/test-run-dev.sh"

if [ "$(id -u)" != 0 ] || ! unshare -m true 2>/dev/null; then
  exec "$repo/$netns" "$repo/$test" "$build"
fi

alias=$(mktemp -d /tmp/tarn-checkout.XXXXXX)
trap 'rmdir "$alias"' EXIT
# The build as the test sees it: through the folder under /tmp when it lies in the checkout.
case "$build/" in
  "$repo"/*) build_seen="$alias${build#"$repo"}" ;;
  *) build_seen=$build ;;
esac
status=0
unshare -m sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' sh "$repo" "$alias" \
  "$alias/$netns" "$alias/$test" "$build_seen" || status=$?
exit "$status"
