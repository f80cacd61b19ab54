#!/usr/bin/env bash
# OLA as a desk and an Art-Net node, in the peer namespace (10.9.0.2 on vb).
#
#   ola_peer.sh DIR GO_FILE SECONDS
#
# Starts olad as the olad user (it refuses root) with every plugin but Art-Net and E1.31
# off, patches Art-Net output port 0 to OLA universe 1 and E1.31 output port 0 to OLA
# universe 6, then waits for GO_FILE and feeds both at 40 frames per second for SECONDS
# (olad sends on change). olad then keeps answering ArtPoll until this script is ended; it
# ends olad by pid.
set -euo pipefail
dir=$1 go=$2 seconds=$3
mkdir -p "$dir/conf"
as_olad() { setpriv --reuid=olad --regid=nogroup --clear-groups "$@"; }

printf 'enabled = true\nip = 10.9.0.2\nlong_name = OLA Peer Node\nshort_name = OLA Peer\nalways_broadcast = true\n' \
  >"$dir/conf/ola-artnet.conf"
printf 'enabled = true\nip = 10.9.0.2\n' >"$dir/conf/ola-e131.conf"
for p in dummy espnet ftdidmx gpio karate kinet milinst opendmx opendeck openpixelcontrol osc pathport renard \
  sandnet shownet spi stageprofi uartdmx usbdmx usbserial dmx4linux nanoleaf; do
  printf 'enabled = false\n' >"$dir/conf/ola-$p.conf"
done
chown -R olad "$dir"

# Started directly, not through as_olad: a function in the background runs in a subshell,
# and $! would then be that subshell, whose end leaves olad running. setpriv execs olad,
# so $! is olad itself.
setpriv --reuid=olad --regid=nogroup --clear-groups olad -c "$dir/conf" --no-http --no-register-with-dns-sd \
  >"$dir/olad.log" 2>&1 &
olad=$!
feeders=()
stop() {
  for p in "${feeders[@]}"; do kill "$p" 2>/dev/null || true; done
  kill "$olad" 2>/dev/null || true
  wait 2>/dev/null || true
  exit 0
}
trap stop TERM INT EXIT

# OLA's client tools start an olad of their own (olad --daemon) when none answers on the
# RPC port yet; that one would take the port from the olad above. Ask only once it listens.
for _ in $(seq 100); do ss -ltnH 'sport = :9010' | grep -q . && break; sleep 0.1; done
for _ in $(seq 100); do as_olad ola_dev_info 2>/dev/null | grep -q 'E1.31' && break; sleep 0.1; done
as_olad ola_patch -d 1 -p 0 -u 1
as_olad ola_patch -d 2 -p 0 -u 6

for _ in $(seq 300); do [ -e "$go" ] && break; sleep 0.05; done

feed() {
  python3 -c "
import sys, time
start = time.monotonic()
i = 0
while time.monotonic() - start < float(sys.argv[1]):
    print(f'{i % 256},{(i * 7) % 256},3', flush=True)
    i += 1
    time.sleep(max(0, start + i / 40 - time.monotonic()))
" "$seconds" | as_olad ola_streaming_client -u "$1"
}
feed 1 &
feeders+=($!)
feed 6 &
feeders+=($!)
wait "${feeders[@]}" || true
feeders=()
wait "$olad"
