#!/usr/bin/python3
"""Reads hex datagrams (one a line, from the file named) with scapy's Geneve layer and prints
"vni=<n> proto=<hex> oam=<0|1> payload=<hex>" for each."""
import sys

from scapy.contrib.geneve import GENEVE

for line in open(sys.argv[1]):
    g = GENEVE(bytes.fromhex(line.strip()))
    print("vni=%d proto=%04x oam=%d payload=%s" % (g.vni, g.proto, g.oam, bytes(g.payload).hex()))
