#!/usr/bin/env python3
"""Reads disco-key advertisements (hex, one per argument) with scapy and prints what it sees:
"v4 proto=<p> chksum=<ok|bad> src=<a> dst=<a> payload=<hex>" or the same with v6 and no checksum.
"""
import sys

from scapy.layers.inet import IP
from scapy.layers.inet6 import IPv6

for h in sys.argv[1:]:
    b = bytes.fromhex(h)
    if b[0] >> 4 == 4:
        p = IP(b)
        again = p.copy()
        del again.chksum
        ok = IP(bytes(again)).chksum == p.chksum
        print("v4 proto=%d chksum=%s src=%s dst=%s payload=%s" % (
            p.proto, "ok" if ok else "bad", p.src, p.dst, bytes(p.payload).hex()))
    else:
        p = IPv6(b)
        print("v6 proto=%d src=%s dst=%s payload=%s" % (p.nh, p.src, p.dst, bytes(p.payload).hex()))
