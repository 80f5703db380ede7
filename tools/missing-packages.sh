#!/usr/bin/env bash
# Prints the packages of the list (one a line, # comments allowed) that are not installed.
set -euo pipefail
list=${1:?package list}
wanted=()
while read -r pkg _; do
  pkg=${pkg%%#*}
  if [ -n "$pkg" ]; then wanted+=("$pkg"); fi
done < "$list"
[ ${#wanted[@]} -gt 0 ] || { echo; exit 0; }
# One query for the whole list; packages dpkg has never heard of are missing as well.
declare -A installed=()
while read -r pkg status; do
  if [ "$status" = "install ok installed" ]; then installed[$pkg]=1; fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${wanted[@]}" 2>/dev/null || true)
missing=()
for pkg in "${wanted[@]}"; do
  [ -n "${installed[$pkg]:-}" ] || missing+=("$pkg")
done
echo "${missing[*]:-}"
