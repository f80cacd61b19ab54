#!/usr/bin/env bash
# The traffic monitor and the mDNS advertisement of a real `corvane serve`, against peers
# nobody on this team wrote (OLA, tshark, avahi-daemon) and against packets of our own sent
# from a second namespace behind a veth pair.
#
#   scripts/isolated tests/peers/traffic.sh CASE path/to/corvane
#
# CASE: own (our packets), ola (olad as desk and node), listen (the listening switch), mdns
# (avahi-daemon and avahi-browse in a private mount namespace), subnets (a node on a second
# lighting network, away from the default route), patch (the fleet patch of a
# lumisim fleet whose Art-Net source broadcasts universe 0; give lumisim's path third), nodes
# (the page's Nodes tab in headless Chromium). Runs only inside the private
# network namespace; exits 77 (skipped) when not root or when a peer program is missing.
# Every process it starts is ended by its process id; every wait is bounded.
set -euo pipefail

case_=${1:?case}
corvane=${2:?path to corvane}
here=$(cd "$(dirname "$0")" && pwd)

skip() {
  echo "SKIP: $*"
  exit 77
}
[ "${CORVANE_ISOLATED:-}" = 1 ] || skip "run it through scripts/isolated"
[ "$(id -u)" -eq 0 ] || skip "needs root for veth pairs, peer namespaces and mounts"
for tool in curl jq python3 ip unshare; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/bootstrap)"
done
# Each case runs in a PID namespace of its own as well: when the case ends, however it ends
# (a failure, a timeout that kills it), every peer it started (olad and its helpers,
# avahi-daemon, dbus-daemon, tshark) ends with it, and none outlives it into the next case.
if [ -z "${CORVANE_PEER_PIDNS:-}" ]; then
  export CORVANE_PEER_PIDNS=1
  exec unshare --pid --fork --kill-child --mount --propagation private --mount-proc bash "$0" "$@"
fi
if [ "$case_" = mdns ]; then
  for tool in avahi-daemon avahi-browse avahi-publish dbus-daemon; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/bootstrap)"
  done
  # A private mount namespace: the bus and the Avahi daemon get a /run of their own.
  exec unshare -m --propagation private bash "$0" mdns-inner "$corvane"
fi

work=$(mktemp -d /tmp/corvane-peers.XXXXXX)
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  if [ -f "$work/serve.log" ]; then
    echo "--- serve.log" >&2
    tail -40 "$work/serve.log" >&2
  fi
  exit 1
}
pass() { echo "ok: $*"; }

# wait_until SECONDS COMMAND...: retries the command every 0.1 s for that long.
wait_until() {
  local end=$((SECONDS + $1))
  shift
  while ! "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}

port=8420
api() { curl -s --max-time 5 "http://127.0.0.1:$port$1"; }
post() { curl -s --max-time 5 -o "$work/body" -w '%{http_code}' -X POST -d "${2:-}" "http://127.0.0.1:$port$1"; }

# expect JSON JQ_FILTER DESCRIPTION: the filter must yield true.
expect() {
  local json=$1 filter=$2 what=$3
  [ "$(jq -r "$filter" <<<"$json")" = true ] || fail "$what: $filter on $json"
  pass "$what"
}

start_manager() {
  "$corvane" serve -data "$work/data" -addr "127.0.0.1:$port" >"$work/serve.log" 2>&1 &
  manager=$!
  pids+=("$manager")
  wait_until 15 curl -sf --max-time 1 "http://127.0.0.1:$port/api/system" || fail "the manager did not start"
}

stop_manager() {
  kill "$manager" 2>/dev/null || true
  wait "$manager" 2>/dev/null || true
}

peer_apart() { [ "$(readlink "/proc/$peer/ns/net")" != "$(readlink /proc/self/ns/net)" ]; }

# A second namespace playing the lighting network: va (10.9.0.1/24) here, vb (10.9.0.2 and
# 10.9.0.3) there, each with a default route so broadcasts and multicast have a way out.
# The command runs in the peer namespace once vb is configured.
start_peer() {
  ip link add va type veth peer name vb
  unshare -n bash -c '
    for _ in $(seq 100); do ip link show vb >/dev/null 2>&1 && break; sleep 0.05; done
    ip link set lo up
    ip addr add 10.9.0.2/24 brd + dev vb
    ip addr add 10.9.0.3/24 brd + dev vb
    ip link set vb up
    ip link set vb multicast on
    ip route add default dev vb
    exec "$@"' peer "$@" &
  peer=$!
  pids+=("$peer")
  # Moved only once the peer is in its own namespace: before that, "its" namespace is ours.
  wait_until 5 peer_apart || fail "the peer namespace did not come up"
  ip link set vb netns "$peer" || fail "could not move vb into the peer namespace"
  ip addr add 10.9.0.1/24 brd + dev va
  ip link set va up
  ip link set va multicast on
  ip route add default dev va
}

# A capture on va, or on the interfaces named. tshark takes seconds to start, so the caller
# starts it early and asks capture_ready before it sends what is to be captured.
start_capture() {
  command -v tshark >/dev/null || skip "tshark is not installed (scripts/bootstrap)"
  local ifs=() i
  for i in "${@:-va}"; do ifs+=(-i "$i"); done
  tshark "${ifs[@]}" -n -f "udp port 6454" -w "$work/capture.pcapng" >"$work/tshark.log" 2>&1 &
  capture=$!
  pids+=("$capture")
}

capture_ready() {
  # dumpcap writes the file's header once it captures.
  wait_until 10 test -s "$work/capture.pcapng" || fail "tshark did not start: $(cat "$work/tshark.log")"
  sleep 0.2
}

# SIGTERM, not SIGINT: a background job of a script ignores SIGINT.
stop_capture() {
  sleep 0.5
  kill -TERM "$capture" 2>/dev/null || true
  wait "$capture" 2>/dev/null || true
}

# The ArtPolls the manager sent, as tshark decodes them: destination, source port, UDP
# length, protocol version, one line each. Only those from 10.9.0.1, unless
# "any" asks for every source (then each line starts with the source).
artpolls() {
  local filter="artnet.header.opcode == 0x2000" fields=()
  if [ "${1:-}" = any ]; then fields=(-e ip.src); else filter+=" && ip.src == 10.9.0.1"; fi
  tshark -r "$work/capture.pcapng" -n -d udp.port==6454,artnet -Y "$filter" \
    -T fields -E separator=' ' "${fields[@]}" -e ip.dst -e udp.srcport -e udp.length -e artnet.header.protver 2>/dev/null
}

traffic_has() { api /api/traffic | jq -e "$1" >/dev/null; }

case_own() {
  start_peer python3 "$here/lighting_peer.py" --go "$work/go" --seconds 8
  start_capture
  start_manager
  touch "$work/go"
  # Two full rate windows, so fps is the desk's own rate.
  wait_until 6 traffic_has '[.universes[] | select(.universe == 0 and .fps >= 38)] | length == 1' ||
    fail "universe 0 never reached its rate: $(api /api/traffic)"
  sleep 1.1
  local t
  t=$(api /api/traffic)
  expect "$t" '.listening' "listening"
  expect "$t" '[.universes[] | select(.universe <= 3 and .protocol == "artnet" and .transport == "broadcast"
      and .source_ip == "10.9.0.2" and .fps > 35 and .fps < 45)] | length == 4' \
    "broadcast art-net on universes 0-3 at about 40 fps"
  expect "$t" '.universes[] | select(.universe == 10) | .transport == "unicast" and .protocol == "artnet"' \
    "unicast art-net"
  expect "$t" '.universes[] | select(.universe == 4) | .protocol == "sacn" and .transport == "multicast"
      and .source_ip == "10.9.0.3" and .source_name == "Peer Desk"' "sACN universe 5 as universe 4, named"
  expect "$t" '[.universes[] | select(.source_ip == "10.9.0.2") | .synced] | all' "ArtSync marks the sender's universes"
  expect "$t" '.universes[] | select(.universe == 4) | .synced == false' "another sender's universe is not synced"
  expect "$t" '.universes[] | select(.universe == 0) | .sources == [{"ip": "10.9.0.2", "protocol": "artnet", "fps": .fps}]' \
    "one source on a universe with one sender"

  capture_ready
  local code
  code=$(post /api/traffic/poll)
  [ "$code" = 202 ] || fail "poll answered $code: $(cat "$work/body")"
  expect "$(cat "$work/body")" '. == {"result": "polled", "note": "replies arrive over the next few seconds"}' "poll answers 202"
  wait_until 5 bash -c "curl -s http://127.0.0.1:$port/api/nodes | jq -e '.nodes | length == 1'" ||
    fail "no node answered: $(api /api/nodes)"
  stop_capture
  local polls
  polls=$(artpolls)
  [ "$polls" = "10.9.0.255 6454 22 14" ] || fail "tshark saw these ArtPolls: '$polls'"
  pass "tshark decodes one ArtPoll from port 6454 to the network's broadcast 10.9.0.255, version 14"

  local n
  n=$(api /api/nodes)
  expect "$n" '.listening' "nodes: listening"
  expect "$n" '.nodes[0] | keys_unsorted == ["ip", "short_name", "long_name", "report", "mac", "esta", "oem",
      "manufacturer", "version", "style", "ports", "rdm_capable", "rdm_uid", "web_config", "dhcp_capable",
      "dhcp_in_use", "fifteen_bit", "switches_sacn", "last_seen", "ours"]' "node keys in order"
  expect "$n" '.nodes[0] | .ip == "10.9.0.2" and .short_name == "Peer Node" and .long_name == "Peer Node Long"
      and .report == "#0001 [0042] ok" and .mac == "24:0A:C4:AA:BB:CC" and .esta == 32752 and .oem == 11089
      and .manufacturer == "Solvanta" and .version == 515 and .style == "node" and .rdm_capable
      and .rdm_uid == "7FF0:0000002A" and .web_config and .dhcp_capable and (.dhcp_in_use | not) and .fifteen_bit
      and (.switches_sacn | not) and .ours' "node fields"
  expect "$n" '.nodes[0].ports == [{"universe": 3, "output": true, "input": false, "status": "transmitting, merging"},
      {"universe": 7, "output": false, "input": true, "status": "receiving"}]' "node ports and status words"
  wait_until 3 traffic_has '[.universes[] | select(.source_ip == "10.9.0.2") | .source_name == "Peer Node Long"] | all' ||
    fail "the node's universes did not take its name: $(api /api/traffic)"
  pass "the sender's universes take the node's long name"
}

case_ola() {
  command -v olad >/dev/null || skip "ola is not installed (scripts/bootstrap)"
  chmod 755 "$work"  # olad runs as its own user and reads its configuration from here
  start_peer bash "$here/ola_peer.sh" "$work/ola" "$work/go" 50
  start_capture
  start_manager
  touch "$work/go"
  wait_until 15 traffic_has '[.universes[] | select(.protocol == "artnet" and .fps >= 30)] | length == 1' ||
    fail "no art-net from olad at its rate: $(api /api/traffic); $(tail -5 "$work/ola/olad.log" 2>/dev/null)"
  local t
  t=$(api /api/traffic)
  expect "$t" '.universes[] | select(.protocol == "artnet") | .transport == "broadcast" and .source_ip == "10.9.0.2"
      and .fps < 50' "olad's art-net: broadcast from 10.9.0.2 at about 40 fps"
  expect "$t" '.universes[] | select(.universe == 5) | .protocol == "sacn" and .transport == "multicast"
      and .source_ip == "10.9.0.2" and (.source_name | endswith("OLA Server"))' "olad's sACN universe 6 as universe 5"

  capture_ready
  [ "$(post /api/traffic/poll)" = 202 ] || fail "poll: $(cat "$work/body")"
  wait_until 5 bash -c "curl -s http://127.0.0.1:$port/api/nodes | jq -e '.nodes[] | select(.long_name == \"OLA Peer Node\")'" ||
    fail "olad did not answer the poll: $(api /api/nodes)"
  stop_capture
  local polls
  polls=$(artpolls)
  [ "$polls" = "10.9.0.255 6454 22 14" ] || fail "tshark saw these ArtPolls: '$polls'"
  pass "tshark decodes the ArtPoll olad answered"
  local n
  n=$(api /api/nodes)
  expect "$n" '.nodes[0] | .ip == "10.9.0.2" and .short_name == "OLA Peer" and .style == "node" and (.ports | length) == 4
      and .mac != null and .manufacturer != null and (.ours | not)' "olad as a node, with ports, MAC and maker"
  wait_until 3 traffic_has '.universes[] | select(.protocol == "artnet") | .source_name == "OLA Peer Node"' ||
    fail "olad's universe did not take its long name: $(api /api/traffic)"
  pass "olad's universe takes its long name"
}

# Two lighting networks: va (10.9.0.1/24, the default route) with nothing behind it, and vc
# (10.9.1.1/24) with a node of our own behind it in a second namespace. The limited
# broadcast would only leave by the default route; the poll must reach the node on its own
# network's broadcast, and its reply must show among the nodes. Then va is disabled for
# discovery, and the next poll leaves by vc alone.
case_subnets() {
  ip link add va type veth peer name vb
  ip addr add 10.9.0.1/24 brd + dev va
  ip link set va up
  ip link set vb up
  ip route add default dev va
  ip link add vc type veth peer name vd
  unshare -n bash -c '
    for _ in $(seq 100); do ip link show vd >/dev/null 2>&1 && break; sleep 0.05; done
    ip link set lo up
    ip addr add 10.9.1.2/24 brd + dev vd
    ip link set vd up
    exec "$@"' peer python3 "$here/lighting_peer.py" --poll-only --addr 10.9.1.2 &
  peer=$!
  pids+=("$peer")
  wait_until 5 peer_apart || fail "the peer namespace did not come up"
  ip link set vd netns "$peer" || fail "could not move vd into the peer namespace"
  ip addr add 10.9.1.1/24 brd + dev vc
  ip link set vc up
  start_capture va vc
  start_manager
  capture_ready

  [ "$(post /api/traffic/poll)" = 202 ] || fail "poll: $(cat "$work/body")"
  wait_until 5 bash -c "curl -s http://127.0.0.1:$port/api/nodes | jq -e '.nodes[] | select(.ip == \"10.9.1.2\")'" ||
    fail "the node on the second network did not answer: $(api /api/nodes)"
  pass "the node on the network away from the default route answers the poll"

  [ "$(curl -s -o /dev/null -w '%{http_code}' -X PUT -d '{"disabled_interfaces": ["va"]}' \
    "http://127.0.0.1:$port/api/discovery/settings")" = 200 ] || fail "could not disable va"
  stop_manager
  start_manager
  [ "$(post /api/traffic/poll)" = 202 ] || fail "second poll: $(cat "$work/body")"
  stop_capture
  local polls
  polls=$(artpolls any | sort)
  [ "$polls" = "10.9.0.1 10.9.0.255 6454 22 14
10.9.1.1 10.9.1.255 6454 22 14
10.9.1.1 10.9.1.255 6454 22 14" ] || fail "tshark saw these ArtPolls: '$polls'"
  pass "each poll goes to the broadcast of every network in use, none to 255.255.255.255, none out of a disabled interface"
}

case_listen() {
  start_manager
  grep -q 'level=WARN msg="mdns: responder"' "$work/serve.log" || fail "no mdns warning without an avahi daemon"
  pass "without an avahi daemon the manager logs the warning and runs"
  local desk="import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.sendto(b'Art-Net\\x00\\x00\\x50\\x00\\x0e\\x00\\x00\\x02\\x00\\x00\\x02' + bytes(512), ('127.0.0.1', 6454))"
  python3 -c "$desk"
  wait_until 3 traffic_has '.universes | length == 1' || fail "no traffic seen: $(api /api/traffic)"

  [ "$(post /api/system/listen '{"listening": false}')" = 200 ] || fail "off: $(cat "$work/body")"
  expect "$(cat "$work/body")" '.listening == false and .listen_wanted == false' "switched off"
  expect "$(api /api/traffic)" '. == {"listening": false, "universes": [], "nodes": []}' "off empties the traffic view"
  expect "$(cat "$work/data/settings.json")" '.listen_traffic == false' "off is saved"

  python3 -c "import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('0.0.0.0', 6454)); open('$work/held', 'w').close(); time.sleep(30)" &
  local holder=$!
  pids+=("$holder")
  wait_until 5 test -f "$work/held" || fail "the holder did not bind"
  [ "$(post /api/system/listen '{"listening": true}')" = 409 ] || fail "on while held: $(cat "$work/body")"
  expect "$(cat "$work/body")" '.error.message == "could not take udp/6454 — something else on this machine is listening on it"' \
    "on while another program holds udp/6454 answers 409"
  expect "$(cat "$work/data/settings.json")" '.listen_traffic == false' "the refused switch leaves the setting"
  kill "$holder"
  wait "$holder" 2>/dev/null || true

  [ "$(post /api/system/listen '{"listening": true}')" = 200 ] || fail "on: $(cat "$work/body")"
  expect "$(cat "$work/body")" '.listening and .listen_wanted' "on again"
  expect "$(cat "$work/data/settings.json")" '.listen_traffic == true' "on is saved"
  expect "$(api /api/traffic)" '.listening and .universes == []' "on again starts afresh"
  python3 -c "$desk"
  wait_until 3 traffic_has '.universes | length == 1' || fail "no traffic after switching on again"
  [ "$(grep -c 'msg="listening for sacn"' "$work/serve.log")" = 2 ] || fail "the sACN watcher did not start again"
  pass "listening again on both ports"
}

case_mdns_inner() {
  mount -t tmpfs tmpfs /run
  mkdir -p /run/dbus /run/avahi-daemon
  chown avahi:avahi /run/avahi-daemon
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket
  local bus
  bus=$(dbus-daemon --system --fork --print-pid)
  pids+=("$bus")
  printf '[server]\nhost-name=corvane-peer\nuse-ipv6=no\n[publish]\npublish-workstation=no\n' >"$work/avahi.conf"
  start_avahi() {
    : >"$work/avahi.log"
    avahi-daemon -f "$work/avahi.conf" --no-drop-root --no-chroot --no-rlimits >"$work/avahi.log" 2>&1 &
    avahi=$!
    pids+=("$avahi")
    wait_until 10 grep -q "Server startup complete" "$work/avahi.log" || fail "avahi-daemon did not start: $(cat "$work/avahi.log")"
  }
  start_avahi

  start_manager
  browse() { timeout 5 avahi-browse -rtp _http._tcp 2>/dev/null | grep '^=' || true; }
  wait_until 10 bash -c "timeout 5 avahi-browse -rtp _http._tcp 2>/dev/null | grep -q '^=.*Solvanta.032Corvane;'" ||
    fail "avahi-browse does not find the manager: $(browse)"
  local line
  line=$(browse | grep 'Solvanta.032Corvane;')
  [[ "$line" == *";corvane-peer.local;127.0.0.1;$port;"* ]] || fail "wrong host or port: $line"
  [[ "$line" == *'"product=Solvanta Corvane"'* && "$line" == *'"path=/"'* ]] || fail "TXT records missing: $line"
  pass "avahi-browse finds \"Solvanta Corvane\" on port $port with both TXT records"
  wait_until 5 bash -c "curl -s http://127.0.0.1:$port/api/system | jq -e '.mdns == \"corvane-peer.local\"'" ||
    fail "/api/system names no mdns host: $(api /api/system)"
  pass "/api/system names the mdns host"
  grep -q 'msg="mdns advertising" host=corvane-peer.local port='"$port" "$work/serve.log" || fail "no advertising line"

  # avahi-daemon restarts under the running manager: the advertisement comes back by itself.
  kill "$avahi"
  wait "$avahi" 2>/dev/null || true
  wait_until 5 bash -c "curl -s http://127.0.0.1:$port/api/system | jq -e '(.mdns // \"\") == \"\"'" ||
    fail "/api/system still names an mdns host with no daemon: $(api /api/system)"
  start_avahi
  local back=$SECONDS
  wait_until 10 bash -c "timeout 5 avahi-browse -rtp _http._tcp 2>/dev/null | grep -q '^=.*Solvanta.032Corvane;'" ||
    fail "not browsable again after avahi-daemon restarted: $(browse)"
  wait_until 5 bash -c "curl -s http://127.0.0.1:$port/api/system | jq -e '.mdns == \"corvane-peer.local\"'" ||
    fail "/api/system does not name the host again: $(api /api/system)"
  pass "browsable again $((SECONDS - back)) s after avahi-daemon restarted, manager untouched"
  stop_manager

  # Another service already holds the name: Avahi's own renaming applies.
  avahi-publish -s "Solvanta Corvane" _http._tcp 9999 >/dev/null 2>&1 &
  pids+=($!)
  wait_until 5 bash -c "timeout 5 avahi-browse -rtp _http._tcp 2>/dev/null | grep -q ';9999;'" || fail "avahi-publish did not publish"
  start_manager
  wait_until 10 bash -c "timeout 5 avahi-browse -rtp _http._tcp 2>/dev/null | grep -q 'Solvanta.032Corvane.032.0352;.*;$port;'" ||
    fail "no renamed service: $(browse)"
  pass "a taken name is renamed by Avahi (\"Solvanta Corvane #2\")"
}

# The emulated fleet overlaps itself: both Kardels, both Brisels and both Hovanes sit on
# universe 0, the Brisels run on to 7, the Hovanes' outputs on 10 and 11. lumisim's own
# source broadcasts universe 0 out of va (both ends here: only a broadcast route is needed),
# so the overlaps there are heard by every device and the others are not qualified.
case_patch() {
  local lumisim=${3:?path to lumisim}
  ip link add va type veth peer name vb
  ip addr add 10.9.0.1/24 brd + dev va
  ip link set va up
  ip link set vb up
  ip route add default dev va
  # SXH02 stops answering 25 s in, once it has been read (room for a slow start under load).
  "$lumisim" -source 1 -fps 20 -dead SXH02 -dead-after 25s >"$work/sim.log" 2>&1 &
  pids+=($!)
  "$corvane" serve -loopback -data "$work/data" -addr "127.0.0.1:$port" >"$work/serve.log" 2>&1 &
  manager=$!
  pids+=("$manager")
  wait_until 15 bash -c "curl -s http://127.0.0.1:$port/api/devices?state=online | jq -e 'length == 6'" ||
    fail "the fleet did not come online: $(api /api/devices)"
  wait_until 5 traffic_has '.universes[] | select(.universe == 0) | .transport == "broadcast"' ||
    fail "no broadcast traffic on universe 0: $(api /api/traffic)"

  local p t
  t=$(api /api/patchtable)
  expect "$t" 'length == 6 and ([.[] | [.fixture, .label]] == ([.[] | [.fixture, .label]] | sort))' \
    "one table row per device, by fixture then label"
  expect "$t" '.[] | select(.label == "SXK01") | .layout.fixture == "Kardel" and (.layout.blocks | length) == 3
      and .dhcp == true and (has("error") | not) and (has("stale") | not)' "a Kardel's row holds its layout, read live"

  p=$(api /api/patch)
  expect "$p" '.devices == 6 and (has("unreachable") | not)' "every device read"
  expect "$p" '.universes[] | select(.universe == 0) | .used == 180 and .free == 332' "universe 0: 180 used, 332 free"
  expect "$p" '[.overlaps[] | [.universe, .a.mac, .a.start, .b.mac, .b.start]] | length == (unique | length)' \
    "every overlapping pair once"
  expect "$p" '.universes[] | select(.universe == 0) | .transport == "broadcast" and
      ([.overlaps[] | .shared and .transport == "broadcast"] | all)' "universe 0's overlaps are shared, by broadcast"
  expect "$p" '[.overlaps[] | select(.universe != 0) | (.shared | not) and (has("transport") | not)] | all' \
    "overlaps without traffic are not shared"
  expect "$p" '[.universes[] | select(.universe == 1) | .claims[] | .output] == [1, 1]' "claims carry their output numbers"
  local again
  again=$(api /api/patch)
  [ "$(jq -r .generated_at <<<"$p")" = "$(jq -r .generated_at <<<"$again")" ] || fail "a second read was not the cached build"
  pass "a second read within 30 s is the cached build"

  # A row write changes only what it names; refusals never reach the device.
  local hovane=E8:31:CD:F0:00:02 before after code
  before=$(api "/api/devices/$hovane/config")
  put() { curl -s --max-time 10 -o "$work/body" -w '%{http_code}' -X PUT -d "$2" "http://127.0.0.1:$port$1"; }
  for refusal in '{"id": ""}|400|the id cannot be empty' '{}|400|nothing to change' \
    '{"dhcp": false, "ip": "192.168.77.7"}|409|192.168.77.7 is not on any network this machine is on'; do
    IFS='|' read -r body status text <<<"$refusal"
    code=$(put "/api/patchtable/$hovane" "$body")
    [ "$code" = "$status" ] || fail "$body answered $code: $(cat "$work/body")"
    jq -e --arg t "$text" '.error.message | startswith($t)' "$work/body" >/dev/null || fail "$body: $(cat "$work/body")"
  done
  [ "$(api "/api/devices/$hovane/config")" = "$before" ] || fail "a refused write changed the device"
  pass "refused row writes answer 400/409 with their messages and leave the device alone"
  code=$(put "/api/patchtable/$hovane" '{"personality": 2}')
  [ "$code" = 200 ] || fail "the row write answered $code: $(cat "$work/body")"
  expect "$(cat "$work/body")" '.ok and .sent.fixture.personality == 2' "the row write answers ok with what it sent"
  after=$(api "/api/devices/$hovane/config")
  expect "$(jq -n --argjson a "$before" --argjson b "$after" '[$a, $b]')" \
    '(.[1].fixture.personality == 2) and ((.[0] | del(.fixture.personality)) == (.[1] | del(.fixture.personality)))' \
    "only the personality changed on the device"
  expect "$(api /api/events)" '[.[] | select(.kind == "patch.written" and .mac == "'$hovane'")] | length == 1' \
    "the write is in the event log"

  # SXH02 goes quiet: the fresh build lists it unread and the table keeps its stored layout.
  wait_until 35 bash -c "grep -q 'going quiet' '$work/sim.log'" || fail "SXH02 never went quiet"
  p=$(api '/api/patch?refresh=1')
  [ "$(jq -r .generated_at <<<"$p")" != "$(jq -r .generated_at <<<"$again")" ] || fail "refresh=1 gave the cached build"
  expect "$p" '.devices == 5 and (.unreachable | length) == 1 and .unreachable[0].label == "SXH02"' \
    "refresh=1 builds afresh and lists the quiet device as unread"
  local sheet=$work/sheet.csv headers=$work/sheet.headers
  curl -s --max-time 10 -D "$headers" -o "$sheet" "http://127.0.0.1:$port/api/patch/sheet.csv"
  grep -qiE '^content-disposition: attachment; filename="solvanta-patch-[0-9]{8}-[0-9]{4}\.csv"' "$headers" ||
    fail "sheet headers: $(cat "$headers")"
  [ "$(head -1 "$sheet")" = "Universe,Start,End,Channels,Device,Fixture,Output,MAC,Conflict" ] || fail "sheet header row: $(head -1 "$sheet")"
  grep -q '^0,1,180,180,SXB01,Brisel,1,E8:31:CD:F0:00:01,OVERLAPS SXB02 at 1-180' "$sheet" || fail "no conflict note: $(cat "$sheet")"
  tail -1 "$sheet" | grep -q '^,,,,SXH02,,,E8:31:CD:F0:00:05,NOT READ: ' || fail "no NOT READ row: $(tail -2 "$sheet")"
  pass "the sheet is an attachment with its header row, conflict notes and a NOT READ row"
  t=$(api '/api/patchtable?refresh=1')
  expect "$t" '.[] | select(.label == "SXH02") | .stale and (.layout.blocks | length) == 4 and (.error | length) > 0
      and (.read_at | (startswith("0001") or startswith("1970")) | not)' "the quiet device keeps its stored layout, marked stale, with read_at"
  stop_manager
}

# The Nodes tab in headless Chromium: the node of the peer namespace appears after Poll.
case_nodes() {
  local node=${NODE:-node} browser_dir
  browser_dir=$(cd "$here/../browser" && pwd)
  command -v "$node" >/dev/null || skip "node is not installed (scripts/bootstrap)"
  [ -d "$browser_dir/node_modules/playwright-core" ] || skip "playwright-core is not installed (scripts/bootstrap)"
  start_peer python3 "$here/lighting_peer.py" --poll-only --addr 10.9.0.2
  start_manager
  BASE="http://127.0.0.1:$port" "$node" --test "$browser_dir/nodes_peer.mjs" || fail "the Nodes tab"
  stop_manager
}

case "$case_" in
  own) case_own ;;
  nodes) case_nodes ;;
  subnets) case_subnets ;;
  patch) case_patch "$@" ;;
  ola) case_ola ;;
  listen) case_listen ;;
  mdns-inner) case_mdns_inner ;;
  *) echo "unknown case $case_" >&2; exit 2 ;;
esac
