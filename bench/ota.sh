#!/bin/sh
# A staged rollout to N emulated devices (100 by default) at concurrency 4 through a real
# manager, in a private network namespace. Prints the wall time beside the ideal (targets /
# concurrency x one device's cycle, the cycle measured by a one-device rollout first), the
# manager's CPU time and peak memory during the rollout, and the "ota" stream messages sent
# (how many, and their bytes per target: the same for any N when each message carries one
# target's change).
#   bench/ota.sh [N]
set -eu
cd "$(dirname "$0")/.."
n=${1:-100}
cmake --preset bench >/dev/null
cmake --build --preset bench --target corvane lumisim -- -j2 >/dev/null
exec scripts/isolated python3 - "$n" <<'PY'
import base64, json, os, socket, subprocess, sys, tempfile, threading, time, urllib.request
n = int(sys.argv[1])
d = tempfile.mkdtemp(prefix="ota-bench-")
os.makedirs(d + "/data")
sim = subprocess.Popen(["build/bench/cmd/lumisim/lumisim", "-n", str(n + 1), "-mix", f"kardel={n + 1}"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
mgr = subprocess.Popen(["build/bench/cmd/corvane/corvane", "serve", "-loopback", "-data", d + "/data",
                        "-addr", "127.0.0.1:8420"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
base = "http://127.0.0.1:8420"
def call(method, path, body=None, headers=None):
    req = urllib.request.Request(base + path, data=body, method=method, headers=headers or {})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read() or b"null")
def wait_devices():
    for _ in range(300):
        try:
            if len(call("GET", "/api/devices?state=online")) >= n + 1: return
        except Exception: pass
        time.sleep(0.2)
    raise SystemExit("the fleet did not come online")
def upload(version):
    name = f"kardel_pxb2_fw_v{version}.bin"
    body = (b"--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name.encode() +
            b"\"\r\n\r\n" + os.urandom(1500000) + b"\r\n--B--\r\n")
    call("POST", "/api/firmware/import", body, {"Content-Type": "multipart/form-data; boundary=B"})
def roll(version, macs):
    call("POST", "/api/ota", json.dumps({"fw_base": "kardel_pxb2", "version": version, "macs": macs,
                                         "concurrency": 4, "canary": False}).encode())
    start = time.time()
    while call("GET", "/api/ota")["state"] == "running": time.sleep(0.5)
    return time.time() - start, call("GET", "/api/ota")
def proc(pid):
    with open(f"/proc/{pid}/stat") as f: fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    hwm = [l for l in open(f"/proc/{pid}/status") if l.startswith("VmHWM")][0].split()[1]
    return cpu, int(hwm)
count = {"ota": 0, "bytes": 0}
def stream():
    s = socket.create_connection(("127.0.0.1", 8420))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(f"GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:8420\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
    buf = b""
    while b"\r\n\r\n" not in buf: buf += s.recv(4096)
    buf = buf.split(b"\r\n\r\n", 1)[1]
    while True:
        while len(buf) < 2: buf += s.recv(65536)
        ln = buf[1] & 0x7f; off = 2
        if ln == 126:
            while len(buf) < 4: buf += s.recv(65536)
            ln = int.from_bytes(buf[2:4], "big"); off = 4
        elif ln == 127:
            while len(buf) < 10: buf += s.recv(65536)
            ln = int.from_bytes(buf[2:10], "big"); off = 10
        while len(buf) < off + ln: buf += s.recv(65536)
        if b'"t":"ota' in buf[off:off + 40]:
            count["ota"] += 1
            count["bytes"] += ln
        buf = buf[off + ln:]
try:
    wait_devices()
    macs = [x["mac"] for x in call("GET", "/api/devices")]
    upload("2.24.0"); upload("2.25.0")
    one, _ = roll("2.24.0", macs[:1])
    threading.Thread(target=stream, daemon=True).start()
    time.sleep(0.5)
    cpu0, _ = proc(mgr.pid)
    wall, view = roll("2.25.0", macs[1:n + 1])
    cpu1, hwm = proc(mgr.pid)
    ideal = n / 4 * one
    print(f"rollout: {n} devices, concurrency 4: {view['done']} done, {view['failed']} failed")
    print(f"  one device's cycle          {one:.1f} s")
    print(f"  wall time / ideal           {wall:.1f} s / {ideal:.1f} s ({wall / ideal:.2f}x)")
    print(f"  manager CPU during rollout  {cpu1 - cpu0:.2f} s")
    print(f"  manager peak memory         {hwm / 1024:.1f} MiB")
    print(f"  ota stream messages         {count['ota']}")
    print(f"  ota stream bytes per target {count['bytes'] / n:.0f}")
finally:
    mgr.terminate(); mgr.wait()
    sim.terminate(); sim.wait()
PY
