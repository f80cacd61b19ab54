#!/bin/sh
# Time per group plan: Build for a group of 4000 blocks over 64 universes with pins,
# unicast members, reserved ranges and non-member fixtures (goal: under 100 ms).
#
#   bench/plan.sh [benchmark flags]
#
# Pure computation: no sockets, so no private namespace is needed.
set -eu
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target plan_bench -- -j2 >/dev/null
./build/bench/bench/plan_bench "$@"
echo "goal: Build under 100 ms per plan"
