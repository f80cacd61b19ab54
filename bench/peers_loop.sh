#!/usr/bin/env bash
# The networked and peer tests, run again and again: prints each run's result and how many
# passed in a row. A flaky case shows here, not in CI.
#
#   bench/peers_loop.sh [RUNS] [CTEST_REGEX]     (20 runs of every test labelled "net")
#
# Each run is the dev build's CTest in private network namespaces (scripts/isolated); the
# peer cases run in PID namespaces of their own as well, so nothing outlives a run.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-20}
regex=${2:-}
"$top/scripts/build" dev >/dev/null || exit 1
filter=(-L net)
[ -n "$regex" ] && filter=(-R "$regex")
passed=0 streak=0 best=0
for i in $(seq "$runs"); do
  log=$(mktemp)
  start=$SECONDS
  if "$top/scripts/isolated" ctest --test-dir "$top/build/dev" "${filter[@]}" -j2 --timeout 300 --output-on-failure >"$log" 2>&1; then
    passed=$((passed + 1)) streak=$((streak + 1))
    printf 'run %2d: passed (%d s)\n' "$i" $((SECONDS - start))
  else
    streak=0
    printf 'run %2d: FAILED (%d s): %s\n' "$i" $((SECONDS - start)) \
      "$(grep -E '^\s+[0-9]+ - ' "$log" | sed 's/^ *//' | tr '\n' ';')"
    # The failed run's whole output is kept for reading.
    cp "$log" "$top/build/peers-loop-run$i.log"
    echo "  output: build/peers-loop-run$i.log"
  fi
  [ "$streak" -gt "$best" ] && best=$streak
  rm -f "$log"
  # Nothing of the run may be left behind.
  left=$(pgrep -c -x 'olad|avahi-daemon|tshark' 2>/dev/null || true)
  [ "${left:-0}" -eq 0 ] || echo "  $left peer process(es) outlived the run"
done
echo "passed $passed of $runs runs; longest run of passes in a row: $best"
