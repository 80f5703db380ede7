#!/usr/bin/env bash
# Prints the packages of the list (one a line, # comments allowed) that are not installed.
set -euo pipefail
list=${1:?package list}
missing=()
while read -r pkg; do
  pkg=${pkg%%#*}
  pkg=$(echo "$pkg" | xargs)
  [ -n "$pkg" ] || continue
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done < "$list"
echo "${missing[*]:-}"
