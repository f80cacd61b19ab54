#!/usr/bin/env bash
# The fleet patch and the patch table over a large lumisim fleet (4000 by default): time
# and size of GET /api/patch and GET /api/patchtable, built afresh and then from the cache,
# with a raw GET /api/devices of the same fleet beside them as the anchor.
#
#   bench/patch.sh            (N=... to change the fleet size)
#
# Runs itself inside a private network namespace that holds only loopback.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${PATCH_BENCH_ISOLATED:-}" ]; then
  cmake --preset bench >/dev/null
  cmake --build --preset bench --target corvane lumisim -- -j2 >/dev/null
  export PATCH_BENCH_ISOLATED=1
  exec "$top/scripts/isolated" "$0" "$@"
fi

n=${N:-4000}
bin=$top/build/bench
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

"$bin/cmd/lumisim/lumisim" -n "$n" >"$work/sim.log" 2>&1 &
pids+=($!)
"$bin/cmd/corvane/corvane" serve -loopback -data "$work/data" -addr 127.0.0.1:8420 >"$work/serve.log" 2>&1 &
pids+=($!)

# Discovery waves come every 15 s; wait up to four of them for the whole fleet.
online=0
for _ in $(seq 300); do
  online=$(curl -s --max-time 5 'http://127.0.0.1:8420/api/devices?state=online' | jq length 2>/dev/null || echo 0)
  [ "$online" -ge "$n" ] && break
  sleep 0.2
done
echo "fleet: $online of $n devices online"

# measure LABEL PATH: seconds and bytes of one GET.
measure() {
  local out
  out=$(curl -s --max-time 120 -o /dev/null -w '%{http_code} %{time_total} %{size_download}' "http://127.0.0.1:8420$2")
  read -r code secs bytes <<<"$out"
  awk -v l="$1" -v c="$code" -v s="$secs" -v b="$bytes" 'BEGIN { printf "%-34s %6s  %8.3f s  %9.2f MB\n", l, c, s, b / 1048576 }'
}

printf '%-34s %6s  %10s  %12s\n' "request" "status" "time" "size"
measure "GET /api/devices (anchor)" /api/devices
# The first build also opens a connection to every device; the second reuses them.
measure "GET /api/patch, built" '/api/patch?refresh=1'
measure "GET /api/patch, built again" '/api/patch?refresh=1'
measure "GET /api/patch, cached" /api/patch
measure "GET /api/patch/sheet.csv, cached" /api/patch/sheet.csv
measure "GET /api/patchtable, built" '/api/patchtable?refresh=1'
measure "GET /api/patchtable, built again" '/api/patchtable?refresh=1'
measure "GET /api/patchtable, cached" /api/patchtable
echo "goal: under 2 s and under 10 MB each"
rss=$(awk '/VmHWM/ {print $2}' "/proc/${pids[1]}/status")
echo "manager peak RSS: $((rss / 1024)) MB"
