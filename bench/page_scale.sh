#!/usr/bin/env bash
# The page in headless Chromium over a large lumisim fleet (N, 4000 by default): the Devices
# tab's first full draw and the cost of each stream update, from the page's Performance API,
# and each other tab's first draw, quiet and during discovery waves (REPS tries each, 3 by
# default).
#
#   bench/page_scale.sh            (N=... to change the fleet size)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cmake --preset bench >/dev/null
cmake --build --preset bench --target corvane lumisim -- -j2 >/dev/null
export CORVANE_BIN=$top/build/bench/cmd/corvane/corvane LUMISIM_BIN=$top/build/bench/cmd/lumisim/lumisim N=${N:-4000}
exec "$top/scripts/isolated" node "$top/tests/browser/devices_scale.mjs"
