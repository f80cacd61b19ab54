#!/bin/sh
# Uploads a 1.5 MB image to 4 emulated devices at once through the device client, in a
# private network namespace, then an image twice the size: the
# peak memory shows whether the image is streamed (it must not grow with size x devices).
#   bench/upload.sh [N]
set -eu
cd "$(dirname "$0")/.."
n=${1:-4}
cmake --preset bench >/dev/null
cmake --build --preset bench --target upload_bench lumisim -- -j2 >/dev/null
exec scripts/isolated sh -c "
  build/bench/cmd/lumisim/lumisim -n $n >/dev/null 2>&1 & sim=\$!
  sleep 2
  build/bench/bench/upload_bench $n 1500000
  build/bench/bench/upload_bench $n 3000000
  kill \$sim; wait \$sim 2>/dev/null || true"
