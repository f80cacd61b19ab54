#!/bin/sh
# Reads the configuration of every device of a 4000-device lumisim fleet through the device
# client (8 slots), in a private network namespace. Prints exchanges per second and how
# many connections were opened (the second pass should open none: keep-alive reuse).
#   bench/config_reads.sh [N]
set -eu
cd "$(dirname "$0")/.."
n=${1:-4000}
cmake --preset bench >/dev/null
cmake --build --preset bench --target config_reads lumisim -- -j2 >/dev/null
exec scripts/isolated sh -c "
  build/bench/cmd/lumisim/lumisim -n $n >/dev/null 2>&1 & sim=\$!
  sleep 3
  build/bench/bench/config_reads $n
  kill \$sim; wait \$sim 2>/dev/null || true"
