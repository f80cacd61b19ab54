#!/usr/bin/env bash
# Project files at show size: a project of 4000 fixtures (half placeholders with planned
# documents, half expected hardware with held configurations) in 64 groups is opened on an
# empty manager, exported, cleared with a new project and opened again from its own export.
# Prints the seconds of each request, the file sizes and the manager's resident memory
# before and at its peak (VmHWM).
#
#   bench/project.sh          (N=... fixtures, G=... groups)
#
# Runs itself inside a private network namespace that holds only loopback.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${PROJECT_BENCH_ISOLATED:-}" ]; then
  cmake --preset bench >/dev/null
  cmake --build --preset bench --target corvane -- -j2 >/dev/null
  export PROJECT_BENCH_ISOLATED=1
  exec "$top/scripts/isolated" "$0" "$@"
fi

n=${N:-4000}
g=${G:-64}
bin=$top/build/bench
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

python3 - "$n" "$g" >"$work/project.json" <<'PY'
import json, sys
n, g = int(sys.argv[1]), int(sys.argv[2])
modes = [{"idx": 2, "name": "Full Pixel + Macro", "footprint": 133, "sections": [120, 6, 7]}]
fixtures, refs = [], []
for i in range(n):
    cfg = {"fixture": {"personality": 2, "rgbw": 1, "white": 121, "function": 127},
           "dmx": {"universe": i // 3, "input": 2}, "_planned_net": "10.0.0.0/16"}
    if i % 2 == 0:
        mac = "PLAN-%08x" % i
        f = {"mac": mac, "id": "PLAN%04d" % i, "fixture": "Kardel", "planned": True,
             "config": dict(cfg, network={"dhcp": True}), "personalities": modes}
    else:
        mac = "E8:31:CD:%02X:%02X:%02X" % (i >> 16 & 255, i >> 8 & 255, i & 255)
        f = {"mac": mac, "id": "SXK%04d" % i, "fixture": "Kardel", "board": "PXB v2.2",
             "fw_base": "kardel_pxb2", "fw": "2.23.15", "config": cfg, "personalities": modes}
    fixtures.append(f)
    refs.append(mac + "/kardel.strip")
per = (n + g - 1) // g
groups = []
for k in range(g):
    members = [{"ref": r} for r in refs[k * per:(k + 1) * per]]
    if members:
        members[0]["pin"] = {"universe": k * 100, "channel": 1}
    groups.append({"name": "Group %02d" % k, "first_universe": k * 100, "last_universe": k * 100 + 99,
                   "start": {"universe": k * 100, "channel": 1}, "members": members})
print(json.dumps({"project": {"schema": 1, "name": "Bench", "groups": groups, "fixtures": fixtures}}))
PY

"$bin/cmd/corvane/corvane" serve -loopback -data "$work/data" -addr 127.0.0.1:8420 >"$work/serve.log" 2>&1 &
pid=$!
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:8420/api/system && break; sleep 0.1; done

mem() { awk -v k="$1" '$1 == k":" { printf "%.1f MB", $2 / 1024 }' "/proc/$pid/status"; }
# timed LABEL CURL-ARGS...: status and seconds of one request.
timed() {
  local label=$1
  shift
  local out
  out=$(curl -s --max-time 300 -w '%{http_code} %{time_total}' "$@")
  read -r code secs <<<"$out"
  printf '%-40s %4s  %7.3f s\n' "$label" "$code" "$secs"
}

printf 'project: %d fixtures, %d groups, %.1f MB\n' "$n" "$g" "$(($(stat -c %s "$work/project.json")))e-6"
echo "manager resident before: $(mem VmRSS)"
timed "POST /api/project/import (empty fleet)" -o /dev/null -X POST --data-binary @"$work/project.json" \
  http://127.0.0.1:8420/api/project/import
timed "GET /api/project/export" -o "$work/export.json" 'http://127.0.0.1:8420/api/project/export?name=Bench'
printf 'export: %.1f MB\n' "$(($(stat -c %s "$work/export.json")))e-6"
timed "POST /api/project/new (devices too)" -o /dev/null -X POST -d '{"name":"x","devices":true}' \
  http://127.0.0.1:8420/api/project/new
python3 -c 'import json,sys; print(json.dumps({"project": json.load(open(sys.argv[1]))}))' "$work/export.json" >"$work/reimport.json"
timed "POST /api/project/import (its export)" -o /dev/null -X POST --data-binary @"$work/reimport.json" \
  http://127.0.0.1:8420/api/project/import
timed "GET /api/project/export (again)" -o /dev/null 'http://127.0.0.1:8420/api/project/export?name=Bench'
echo "manager resident after: $(mem VmRSS), peak: $(mem VmHWM)"
