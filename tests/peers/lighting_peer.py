#!/usr/bin/env python3
"""A small lighting network of our own packets, run in the peer namespace behind a veth pair.

From 10.9.0.2 (a desk that is also an Art-Net node): broadcast ArtDmx on universes 0-3 and
unicast ArtDmx on universe 10, each at 40 fps, an ArtSync after every broadcast frame, and an
ArtPollReply to every ArtPoll. From 10.9.0.3: sACN universe 5 by multicast, named "Peer Desk".
It starts when the file named by --go exists, sends for --seconds and then only answers
ArtPoll until it is ended. With --poll-only it is only a node at --addr (a /24) that answers
every ArtPoll with a broadcast ArtPollReply on its own network, from the start.
"""
import argparse
import os
import select
import socket
import struct
import time

ART_ID = b"Art-Net\x00"


def art_dmx(universe, seq):
    return ART_ID + struct.pack("<H", 0x5000) + bytes([0, 14, seq, 0, universe & 0xFF, universe >> 8]) + \
        struct.pack(">H", 512) + bytes(512)


def art_sync():
    return ART_ID + struct.pack("<H", 0x5200) + bytes([0, 14, 0, 0])


def art_poll_reply(addr):
    p = bytearray(239)
    p[0:8] = ART_ID
    p[8:10] = struct.pack("<H", 0x2100)
    p[10:14] = socket.inet_aton(addr)
    p[14:16] = struct.pack("<H", 6454)
    p[16:18] = struct.pack(">H", 0x0203)  # version 2.3
    p[18], p[19] = 0, 0                   # net, subnet
    p[20:22] = struct.pack(">H", 0x2B51)  # OEM
    p[23] = 0x02                          # RDM capable
    p[24:26] = struct.pack("<H", 0x7FF0)  # ESTA: the maker's own
    p[26:26 + 9] = b"Peer Node"
    p[44:44 + 14] = b"Peer Node Long"
    p[108:108 + 15] = b"#0001 [0042] ok"
    p[172:174] = struct.pack(">H", 2)
    p[174], p[175] = 0x80, 0x40           # an output and an input port
    p[178 + 1] = 0x80                     # input 1 receiving
    p[182] = 0x80 | 0x08                  # output 0 transmitting, merging
    p[186 + 1] = 0x07                     # SwIn of port 1
    p[190] = 0x03                         # SwOut of port 0
    p[200] = 0                            # style node
    p[201:207] = bytes([0x24, 0x0A, 0xC4, 0xAA, 0xBB, 0xCC])
    p[212] = 0x0D                         # web config, DHCP capable, 15-bit
    p[218:224] = bytes([0x7F, 0xF0, 0, 0, 0, 0x2A])
    return bytes(p)


def sacn_data(universe, name, seq):
    p = bytearray(638)
    p[0:2] = struct.pack(">H", 0x0010)
    p[4:16] = b"ASC-E1.17\x00\x00\x00"
    p[16:18] = struct.pack(">H", 0x7000 | (638 - 16))
    p[18:22] = struct.pack(">I", 4)
    p[22:38] = bytes(range(16))  # CID
    p[38:40] = struct.pack(">H", 0x7000 | (638 - 38))
    p[40:44] = struct.pack(">I", 2)
    p[44:44 + len(name)] = name.encode()
    p[108] = 100
    p[111] = seq
    p[113:115] = struct.pack(">H", universe)
    p[115:117] = struct.pack(">H", 0x7000 | (638 - 115))
    p[117] = 0x02
    p[118:122] = bytes([0xA1, 0x00, 0x00, 0x00, 0x01])[:4]
    p[123:125] = struct.pack(">H", 513)
    return bytes(p)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--go")
    ap.add_argument("--seconds", type=float, default=6)
    ap.add_argument("--addr", default="10.9.0.2")
    ap.add_argument("--poll-only", action="store_true")
    args = ap.parse_args()
    broadcast = args.addr.rsplit(".", 1)[0] + ".255"

    art = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    art.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    art.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    art.bind((args.addr, 6454))
    # Broadcasts reach a socket bound to one address only through the wildcard.
    polls = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    polls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    polls.bind(("0.0.0.0", 6454))
    if args.poll_only:
        while True:
            data, addr = polls.recvfrom(2048)
            if data[:8] == ART_ID and data[8:10] == b"\x00\x20" and addr[0] != args.addr:
                art.sendto(art_poll_reply(args.addr), (broadcast, 6454))
    sacn = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sacn.bind(("10.9.0.3", 0))
    sacn.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)

    deadline = time.monotonic() + 20
    while not os.path.exists(args.go):
        if time.monotonic() > deadline:
            return
        time.sleep(0.02)

    start = time.monotonic()
    frame = 0
    while True:
        if time.monotonic() - start < args.seconds:
            seq = frame % 255 + 1
            for u in range(4):
                art.sendto(art_dmx(u, seq), ("10.9.0.255", 6454))
            art.sendto(art_sync(), ("10.9.0.255", 6454))
            art.sendto(art_dmx(10, seq), ("10.9.0.1", 6454))
            sacn.sendto(sacn_data(5, "Peer Desk", seq), ("239.255.0.5", 5568))
        frame += 1
        next_frame = start + frame / 40.0
        while True:
            wait = next_frame - time.monotonic()
            if wait <= 0:
                break
            ready, _, _ = select.select([polls], [], [], wait)
            if ready:
                data, addr = polls.recvfrom(2048)
                if data[:8] == ART_ID and data[8:10] == b"\x00\x20" and addr[0] != "10.9.0.2":
                    art.sendto(art_poll_reply(args.addr), (broadcast, 6454))


if __name__ == "__main__":
    main()
