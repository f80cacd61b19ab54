#!/usr/bin/env bash
# Throughput of the Art-Net listener: 512 universes at 44 fps for 10 s with every frame
# counted, the highest rate without loss, and the raw socket receive rate of the same
# machine in the same run. Builds the bench preset and runs inside the private network
# namespace (the benchmark binds UDP 6454).
#
#   bench/traffic.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
cmake --preset bench >/dev/null
cmake --build --preset bench --target artnet_bench -- -j2 >/dev/null
exec "$top/scripts/isolated" "$top/build/bench/bench/artnet_bench"
