#!/usr/bin/env bash
# The history store: a simulated year (DEVICES devices, 100 by default, scaled to 4000 in the
# table) and the full-scale shape at 4000 devices. No sockets; the files go to a temporary
# folder that is removed afterwards.
#   bench/history.sh [DEVICES]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
preset=${PRESET:-bench}
"$top/scripts/build" "$preset" history_bench
bin="$top/build/$preset/bench/history_bench"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$bin" full "$dir"
rm -f "$dir"/full.db*
"$bin" year "${1:-100}" "$dir"
