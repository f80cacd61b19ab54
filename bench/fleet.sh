#!/usr/bin/env bash
# Fleet scale: the manager (release build) against `lumisim -n N` in a private network
# namespace, with anchors measured in the same run on the same machine.
#
# For each fleet size: the devices online after the first discovery wave and the replies
# lost. At the largest size also: GET /api/devices (1 and 4 connections), the stream
# "hello" (1 client, 50 at once), a rename reaching 50 open streams during a wave, and the
# manager's resident memory after all that. Then the anchors (raw loopback UDP receive, a
# minimal Beast server answering a fixed 1.6 MB body, a minimal Beast WebSocket server
# sending one 1.6 MB message) and the ingest rates of the registry
# and database for new and known devices (observe_bench).
#
#   bench/fleet.sh [sizes...]        (default: 1000 2000 4000)
#
# The manager and the emulator come from the release preset; PRESET=bench takes them from
# the benchmark preset (optimised, with debug info) instead. The measuring tools are always
# built in the benchmark preset.
#
# Everything is bounded: each fleet runs for under a minute and a half.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${FLEET_BENCH_ISOLATED:-}" ]; then
  cd "$top"
  preset=${PRESET:-release}
  scripts/build "$preset" corvane lumisim >/dev/null
  cmake --preset bench >/dev/null
  cmake --build --preset bench --target fleet_bench observe_bench -- -j2 >/dev/null
  export FLEET_BENCH_ISOLATED=1
  exec "$top/scripts/isolated" "$0" "$@"
fi

sizes=(${@:-1000 2000 4000})
largest=${sizes[-1]}
corvane=$top/build/${PRESET:-release}/cmd/corvane/corvane
lumisim=$top/build/${PRESET:-release}/cmd/lumisim/lumisim
fb=$top/build/bench/bench/fleet_bench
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

for n in "${sizes[@]}"; do
  echo "== fleet of $n (${PRESET:-release} build, private namespace)"
  "$lumisim" -n "$n" >/dev/null 2>"$work/lumisim.log" &
  sim=$!
  sleep 4  # the emulator binds its addresses
  mkdir -p "$work/data-$n"
  "$corvane" serve -data "$work/data-$n" -addr "127.0.0.1:$port" -loopback >/dev/null 2>"$work/corvane-$n.log" &
  mgr=$!
  # The first wave leaves as soon as the manager listens; the second 15 s later.
  sleep 12
  printf "%-44s " "after the first wave:"
  "$fb" wave "$port"
  if [ "$n" = "$largest" ]; then
    "$fb" api "$port"
    "$fb" hello "$port"
    "$fb" rename "$port" 2
    printf "%-44s " "after the later waves:"
    "$fb" wave "$port"
    "$fb" rss "$mgr"
    sleep 6  # a presence sweep hands what the burst freed back to the system
    printf "after a presence sweep: "
    "$fb" rss "$mgr"
  fi
  if grep -q "level=WARN\|level=ERROR" "$work/corvane-$n.log"; then
    echo "manager warnings and errors (first 5):"
    grep "level=WARN\|level=ERROR" "$work/corvane-$n.log" | head -5
  fi
  stop
done

echo "== anchors (same machine, same run)"
"$fb" anchors
echo "== ingest: registry and database in process, 4000 replies in batches as the observer takes them"
"$top/build/bench/bench/observe_bench" 2>/dev/null | grep -E "burst"
