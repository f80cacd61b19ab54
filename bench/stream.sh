#!/usr/bin/env bash
# The live stream during discovery waves at fleet size: the manager (release build) against
# `lumisim -n N` (4000 by default) in a private network namespace, measured from outside by
# stream_bench: what each kind of client reads ahead of a rename made 150 ms into a wave and
# when the rename reaches it, and bytes per wave per client of each form. Then the stream
# "hello" for 1 and 50 clients and the manager's resident memory after all that
# (fleet_bench).
#
#   bench/stream.sh            (N=... for the fleet size, WAVES=... for the waves measured)
#
# PRESET=bench takes the manager and the emulator from the benchmark preset instead.
# Bounded: the run ends after WAVES waves, each wait has a limit.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${STREAM_BENCH_ISOLATED:-}" ]; then
  cd "$top"
  preset=${PRESET:-release}
  scripts/build "$preset" corvane lumisim >/dev/null
  cmake --preset bench >/dev/null
  cmake --build --preset bench --target stream_bench fleet_bench -- -j2 >/dev/null
  export STREAM_BENCH_ISOLATED=1
  exec "$top/scripts/isolated" "$0" "$@"
fi

n=${N:-4000}
corvane=$top/build/${PRESET:-release}/cmd/corvane/corvane
lumisim=$top/build/${PRESET:-release}/cmd/lumisim/lumisim
port=8420
work=$(mktemp -d)
sim="" mgr=""
stop() {
  for p in $mgr $sim; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  sim="" mgr=""
}
trap 'stop; rm -rf "$work"' EXIT

echo "== stream during waves, fleet of $n (${PRESET:-release} build, private namespace)"
"$lumisim" -n "$n" >/dev/null 2>"$work/lumisim.log" &
sim=$!
sleep 4  # the emulator binds its addresses
"$corvane" serve -data "$work/data" -addr "127.0.0.1:$port" -loopback >/dev/null 2>"$work/corvane.log" &
mgr=$!
sleep 12  # the first wave
"$top/build/bench/bench/stream_bench" "$port" "${WAVES:-3}"
"$top/build/bench/bench/fleet_bench" hello "$port"
"$top/build/bench/bench/fleet_bench" rss "$mgr"
if grep -q "level=WARN\|level=ERROR" "$work/corvane.log"; then
  echo "manager warnings and errors (first 5):"
  grep "level=WARN\|level=ERROR" "$work/corvane.log" | head -5
fi
