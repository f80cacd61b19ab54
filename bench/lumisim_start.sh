#!/usr/bin/env bash
# Start-up time and resident memory of a large emulated fleet: starts `lumisim -n N`
# (4000 by default), sweeps every device address with unicast discovery probes until each
# has answered, then counts the answers to one broadcast probe and reads VmRSS.
#
#   bench/lumisim_start.sh [path/to/lumisim]     (N=... to change the fleet size)
#
# lumisim binds port 80 and the discovery ports, so this runs itself inside a private
# network namespace that holds only loopback.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${LUMISIM_BENCH_ISOLATED:-}" ]; then
  export LUMISIM_BENCH_ISOLATED=1
  exec "$top/scripts/isolated" "$0" "$@"
fi

bin=${1:-}
if [ -z "$bin" ]; then
  for dir in bench release dev lumisim; do
    if [ -x "$top/build/$dir/cmd/lumisim/lumisim" ]; then
      bin="$top/build/$dir/cmd/lumisim/lumisim"
      break
    fi
  done
fi
[ -x "$bin" ] || { echo "lumisim not built; give its path" >&2; exit 1; }
n=${N:-4000}
log=$(mktemp)
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -f "$log"' EXIT

start=$(date +%s.%N)
"$bin" -n "$n" >/dev/null 2>"$log" &
pid=$!

# The sweep: every address not yet heard from gets a probe, in paced rounds, until all
# have answered. Addresses run on from 127.0.0.2 as one 32-bit number.
python3 - "$n" "$start" <<'PY'
import socket, sys, time, select

n, start = int(sys.argv[1]), float(sys.argv[2])
first = (127 << 24) + 2
addrs = [socket.inet_ntoa((first + i).to_bytes(4, "big")) for i in range(n)]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
s.bind(("127.0.0.1", 4211))

def drain(seen, wait):
    end = time.time() + wait
    while True:
        left = end - time.time()
        if left <= 0 or not select.select([s], [], [], left)[0]:
            return
        _, (ip, _) = s.recvfrom(4096)
        seen.add(ip)

seen = set()
deadline = time.time() + 120
while len(seen) < n and time.time() < deadline:
    for i, a in enumerate(x for x in addrs if x not in seen):
        try:
            s.sendto(b"S_DISCOVER", (a, 4210))
        except OSError:
            pass
        if i % 200 == 199:
            drain(seen, 0.002)
    drain(seen, 0.3)
swept = time.time() - start
print(f"devices:        {n}")
print(f"all answered:   {len(seen) == n} ({len(seen)} of {n}) after {swept:.2f} s from start")

answers = set()
s.sendto(b"S_DISCOVER", ("127.255.255.255", 4210))
drain(answers, 3.0)
print(f"broadcast:      {len(answers)} answers within 3 s")
PY

rss=$(awk '/^VmRSS/ {print $2, $3}' "/proc/$pid/status")
hwm=$(awk '/^VmHWM/ {print $2, $3}' "/proc/$pid/status")
fds=$(ls "/proc/$pid/fd" | wc -l)
echo "resident:       $rss (peak $hwm)"
echo "descriptors:    $fds"
if grep -q level=ERROR "$log"; then
  echo "errors logged:" >&2
  grep level=ERROR "$log" | head -5 >&2
fi
