#!/usr/bin/env python3
"""Sends hand-made packets over this network namespace's loopback, in argument order.

Usage: craft.py <magic hex> <case>:<port>:<payload length> ...
A payload is the magic followed by 0x33 bytes. Cases:
  udp4    IPv4 UDP to 127.0.0.1
  mf4     the same with More Fragments set
  frag4   the same with a fragment offset of 8 bytes
  proto4  IPv4 protocol 253 carrying a UDP-shaped header and the payload
  udp6    IPv6 UDP to ::1
  dstopt6 IPv6 with a destination-options header before UDP
"""
import sys

from scapy.layers.inet import IP, UDP
from scapy.layers.inet6 import IPv6, IPv6ExtHdrDestOpt
from scapy.layers.l2 import Ether
from scapy.packet import Raw
from scapy.sendrecv import sendp

magic = bytes.fromhex(sys.argv[1])
for arg in sys.argv[2:]:
    case, port, size = arg.split(":")
    port, size = int(port), int(size)
    payload = magic + b"\x33" * (size - len(magic))
    udp = UDP(sport=40000, dport=port) / Raw(payload)
    v4 = dict(src="127.0.0.1", dst="127.0.0.1")
    v6 = dict(src="::1", dst="::1")
    pkt = {
        "udp4": lambda: IP(**v4) / udp,
        "mf4": lambda: IP(flags="MF", **v4) / udp,
        "frag4": lambda: IP(frag=1, **v4) / udp,
        "proto4": lambda: IP(proto=253, **v4) / Raw(bytes(udp)),
        "udp6": lambda: IPv6(**v6) / udp,
        "dstopt6": lambda: IPv6(**v6) / IPv6ExtHdrDestOpt() / udp,
    }[case]()
    sendp(Ether(src="00:00:00:00:00:00", dst="00:00:00:00:00:00") / pkt, iface="lo", verbose=False)
