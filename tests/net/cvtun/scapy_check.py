# Reads "name hex" lines from the file given; for each packet lets scapy recompute the IP and
# transport checksums and prints "name ok" when they equal the packet's own, else "name bad".
import sys
import logging
logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
from scapy.all import IP, IPv6, TCP, UDP, ICMP, raw  # noqa: E402
from scapy.layers.inet6 import _ICMPv6  # noqa: E402

for line in open(sys.argv[1]):
    name, hexs = line.split()
    b = bytes.fromhex(hexs)
    p = IP(b) if b[0] >> 4 == 4 else IPv6(b)
    for layer in (IP, TCP, UDP, ICMP):
        if p.haslayer(layer):
            del p[layer].chksum
    if p.haslayer(_ICMPv6):
        del p[_ICMPv6].cksum
    print(name, "ok" if raw(p) == b else "bad")
