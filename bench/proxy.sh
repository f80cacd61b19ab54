#!/usr/bin/env bash
# Device page proxy: a 20 MB download and a 20 MB upload through a proxy of the manager
# (benchmark build) to a stand-in device, in a private network namespace. Prints the
# manager's resident memory before, its peak during each transfer (sampled every 10 ms)
# and the transfer rates: the peak must not grow with the size of what passes.
#
#   bench/proxy.sh [MB]        (default 20; a 2 MB pair runs first as the reference)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${PROXY_BENCH_ISOLATED:-}" ]; then
  cd "$top"
  cmake --preset bench >/dev/null
  cmake --build --preset bench --target corvane -- -j2 >/dev/null
  export PROXY_BENCH_ISOLATED=1
  exec "$top/scripts/isolated" "$0" "$@"
fi

mb=${1:-20}
corvane=$top/build/bench/cmd/corvane/corvane
port=8420
work=$(mktemp -d)
dev="" mgr=""
cleanup() {
  for p in $mgr $dev; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# The device: its page server on 127.0.0.2:80 (GET /big?n=N streams N bytes, POST /sink
# reads and drops the body), announcing itself to the manager's reply port twice a second.
cat >"$work/device.py" <<'EOF'
import http.server, json, socket, threading, time

class Device(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def do_GET(self):
        n = int(self.path.split("n=")[1]) if "n=" in self.path else 0
        self.send_response(200)
        self.send_header("Content-Length", str(n))
        self.end_headers()
        piece = b"x" * 65536
        while n > 0:
            self.wfile.write(piece[:min(n, len(piece))])
            n -= min(n, len(piece))
    def do_POST(self):
        left = int(self.headers["Content-Length"])
        total = 0
        while left > 0:
            got = self.rfile.read(min(left, 65536))
            if not got: break
            left -= len(got); total += len(got)
        body = str(total).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

def announce():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.2", 0))
    reply = json.dumps({"mac": "E8:31:CD:BE:00:01", "id": "BENCH01", "fixture": "Kardel",
                        "ip": "127.0.0.2", "mode": "ETH", "fw": "2.23.15"}).encode()
    while True:
        s.sendto(reply, ("127.0.0.1", 4211))
        time.sleep(0.5)

threading.Thread(target=announce, daemon=True).start()
http.server.ThreadingHTTPServer(("127.0.0.2", 80), Device).serve_forever()
EOF
python3 "$work/device.py" 2>"$work/device.log" &
dev=$!

"$corvane" serve -data "$work/data" -addr "127.0.0.1:$port" -loopback >/dev/null 2>"$work/corvane.log" &
mgr=$!
api=http://127.0.0.1:$port/api
for _ in $(seq 100); do
  curl -sf "$api/devices/E8:31:CD:BE:00:01" >/dev/null 2>&1 && break
  sleep 0.1
done
url=$(curl -sf -X POST "$api/devices/E8:31:CD:BE:00:01/proxy" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["url"])')
url=${url/localhost/127.0.0.1}

rss() { awk '/^VmRSS/ {print $2}' "/proc/$mgr/status"; }

# Runs a transfer while sampling the manager's resident memory; prints the peak and rate.
measure() {
  local label=$1
  shift
  local peak_file=$work/peak
  echo 0 >"$peak_file"
  (
    peak=0
    while :; do
      r=$(rss)
      [ "$r" -gt "$peak" ] && peak=$r && echo "$peak" >"$peak_file"
      sleep 0.01
    done
  ) &
  local sampler=$!
  local rate
  rate=$("$@")
  kill "$sampler" 2>/dev/null
  wait "$sampler" 2>/dev/null || true
  printf "%-28s peak RSS %6d KiB   %s\n" "$label" "$(cat "$peak_file")" "$rate"
}

download() {
  curl -s -o /dev/null -w '%{size_download} bytes at %{speed_download} B/s' "${url}big?n=$1"
}
upload() {
  head -c "$1" /dev/zero >"$work/upload"
  curl -s -o /dev/null -w '%{size_upload} bytes at %{speed_upload} B/s' \
    -H 'Expect:' --data-binary @"$work/upload" "${url}sink"
}

echo "== device page proxy (bench build, private namespace), proxy at $url"
printf "%-28s RSS      %6d KiB\n" "manager before" "$(rss)"
measure "download 2 MB" download $((2 << 20))
measure "upload 2 MB" upload $((2 << 20))
measure "download $mb MB" download $((mb << 20))
measure "upload $mb MB" upload $((mb << 20))
printf "%-28s RSS      %6d KiB   (high-water mark of the process %s KiB)\n" "manager after" \
  "$(rss)" "$(awk '/^VmHWM/ {print $2}' "/proc/$mgr/status")"
