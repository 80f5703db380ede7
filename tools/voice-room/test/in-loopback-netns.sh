#!/bin/sh
# Runs a command in a private network namespace with only loopback up, so that the room and its
# WebRTC clients can reach nothing but 127.0.0.1. Needs root (or user namespaces); exits 77 (a
# skipped test) where no namespace can be made.
if [ "${TARN_IN_LOOPBACK_NETNS:-}" = 1 ]; then
  ip link set lo up || exit 1
  exec "$@"
fi
if ! unshare -n true 2>/dev/null; then
  echo "no private network namespace here (needs root): skipped" >&2
  exit 77
fi
TARN_IN_LOOPBACK_NETNS=1 exec unshare -n "$0" "$@"
