"""Packets built by scapy and the fields the node's decoder must read from them, one JSON object
per line. The decoder is deliberately shallow (no extension headers but one Fragment header, early
fragments and cut packets refused), so each case states what that reading gives, taking field
values from scapy's own dissection of the bytes."""

import json

from scapy.all import IP, IPv6, TCP, UDP, ICMP, ICMPv6EchoRequest, IPv6ExtHdrFragment, \
    IPv6ExtHdrHopByHop, Raw, SCTP
from scapy.contrib.igmp import IGMP
from scapy.contrib.geneve import GENEVE

S4, D4 = "100.64.0.1", "100.64.0.2"
S6, D6 = "fd7a:115c:a1e0::1", "fd7a:115c:a1e0::2"
out = []


def case(name, raw, version, proto, src="", dst="", sport=0, dport=0, flags=0,
         transport=-1, payload=-1):
    out.append(dict(kind="decode", name=name, hex=bytes(raw).hex(), version=version,
                    proto=proto, src=src, dst=dst, sport=sport, dport=dport, flags=flags,
                    transport=transport, payload=payload))


def full(name, pkt):
    """A packet the decoder reads completely: fields straight from scapy's dissection."""
    raw = bytes(pkt)
    p = (IP if raw[0] >> 4 == 4 else IPv6)(raw)
    ip = p[IP] if IP in p else p[IPv6]
    l4 = ip.payload
    hl = ip.ihl * 4 if IP in p else 40
    proto = ip.proto if IP in p else ip.nh
    if IPv6ExtHdrFragment in p:
        hl += 8
        l4 = p[IPv6ExtHdrFragment].payload
        proto = p[IPv6ExtHdrFragment].nh
    sport = getattr(l4, "sport", 0) if proto in (6, 17, 132) else 0
    dport = getattr(l4, "dport", 0) if proto in (6, 17, 132) else 0
    flags = int(l4.flags) if proto == 6 else 0
    total = ip.len if IP in p else ip.plen + 40
    if proto == 6:
        data = hl + l4.dataofs * 4
    elif proto == 17:
        data = hl + 8
    elif proto in (1, 58):
        data = hl + 4
    elif proto == 99:
        data = hl
    else:
        data = None
    # -1: a protocol whose payload the decoder does not locate.
    case(name, raw, ip.version, proto, ip.src, ip.dst, sport, dport, flags,
         len(raw) - hl, -1 if data is None else max(0, total - data))


def failed(name, raw, version, proto=0, addrs=True):
    """The decoder gives up: version and (when read) addresses only; lengths are not checked."""
    p = (IP if version == 4 else IPv6)(bytes(raw)) if version else None
    src = p.src if addrs and p is not None else ""
    dst = p.dst if addrs and p is not None else ""
    case(name, raw, version, proto, src, dst, transport=-1, payload=-1)


opt = b"\x01" * 20  # five words of NOP options
full("v4 tcp", IP(src=S4, dst=D4) / TCP(sport=999, dport=22, flags="S") / Raw(b"hello"))
full("v4 tcp options", IP(src=S4, dst=D4, options=opt) / TCP(sport=999, dport=22, flags="SA"))
full("v4 ihl 15", IP(src=S4, dst=D4, options=b"\x01" * 40) / UDP(sport=53, dport=5353))
full("v4 udp", IP(src=S4, dst=D4) / UDP(sport=12345, dport=53) / Raw(b"q" * 30))
full("v4 icmp", IP(src=S4, dst=D4) / ICMP(type=8, id=1, seq=2) / Raw(b"ping"))
full("v4 igmp", IP(src=S4, dst="224.0.0.1") / IGMP())
full("v4 sctp", IP(src=S4, dst=D4) / SCTP(sport=5000, dport=6000))
full("v4 cvmp", IP(src=S4, dst=D4, proto=99) / Raw(b"!\x06A\x03\xe7\x00\x16"))
full("v4 first fragment", IP(src=S4, dst=D4, flags="MF") / UDP(sport=1, dport=2) / Raw(b"x" * 40))
full("v6 tcp", IPv6(src=S6, dst=D6) / TCP(sport=999, dport=22, flags="S"))
full("v6 udp", IPv6(src=S6, dst=D6) / UDP(sport=1, dport=2) / Raw(b"abc"))
full("v6 icmp", IPv6(src=S6, dst=D6) / ICMPv6EchoRequest(id=1, seq=1, data=b"xy"))
full("v6 sctp", IPv6(src=S6, dst=D6) / SCTP(sport=5000, dport=6000))
full("v6 cvmp", IPv6(src=S6, dst=D6, nh=99) / Raw(b"p12345678"))
full("v6 fragment offset 0",
     IPv6(src=S6, dst=D6) / IPv6ExtHdrFragment(offset=0, m=1) / UDP(sport=7, dport=8))

# Exactly long enough, and one byte short, for each transport.
minimum = {6: 20, 17: 8, 132: 12, 1: 4, 2: 8, 99: 7, 58: 4}
for proto, need in sorted(minimum.items()):
    v6 = proto == 58
    for n in (need - 1, need):
        body = bytes(range(1, n + 1))
        if proto == 6 and n >= 13:
            body = body[:12] + b"\x50" + body[13:]
        pkt = (IPv6(src=S6, dst=D6, nh=proto) if v6 else IP(src=S4, dst=D4, proto=proto)) / Raw(body)
        if n < need:
            failed("proto %d %d bytes" % (proto, n), pkt, 6 if v6 else 4)
        else:
            full("proto %d %d bytes" % (proto, n), pkt)
# IGMP in IPv6 is opaque: no length rule.
full("v6 igmp 1 byte", IPv6(src=S6, dst=D6, nh=2) / Raw(b"\x11"))

good = bytes(IP(src=S4, dst=D4) / TCP(sport=999, dport=22))
failed("v4 19 bytes", good[:19], 0, addrs=False)
failed("v4 cut short", good[:30], 4, addrs=False)
ihl4 = bytearray(good)
ihl4[0] = 0x44
failed("v4 ihl 4", bytes(ihl4), 4)
over = bytes(IP(src=S4, dst=D4, len=100) / TCP())
failed("v4 stated length beyond buffer", over, 4, addrs=False)
for off, proto in ((9, 0), (10, 255)):
    failed("v4 fragment offset %d" % off,
           IP(src=S4, dst=D4, frag=off) / UDP(sport=1, dport=2), 4, proto)
failed("v4 cvmp more fragments", IP(src=S4, dst=D4, proto=99, flags="MF") / Raw(b"p" * 9), 4)
for off, proto in ((9, 0), (10, 255)):
    failed("v6 fragment offset %d" % off,
           IPv6(src=S6, dst=D6) / IPv6ExtHdrFragment(offset=off) / UDP(sport=1, dport=2),
           6, proto)
failed("v6 hop-by-hop", IPv6(src=S6, dst=D6) / IPv6ExtHdrHopByHop() / UDP(sport=1, dport=2), 6)
failed("v6 39 bytes", bytes(IPv6(src=S6, dst=D6))[:39], 0, addrs=False)
failed("v6 cut short", bytes(IPv6(src=S6, dst=D6) / UDP())[:44], 6, addrs=False)
# Trailing bytes beyond the stated length are not payload.
trail = bytes(IP(src=S4, dst=D4) / UDP(sport=1, dport=2) / Raw(b"abcd")) + b"\xee\xee"
case("v4 trailing bytes", trail, 4, 17, S4, D4, 1, 2, 0, 14, 4)

# Geneve: scapy's encoding of the fields, which ours must read and reproduce.
for ver, ctl, proto, vni in ((0, 0, 0x7A12, 7), (0, 1, 0x7A11, 0xABCDEF), (3, 0, 0x7A12, 0)):
    g = GENEVE(version=ver, oam=ctl, proto=proto, vni=vni)
    out.append(dict(kind="geneve", name="geneve %d" % vni, hex=bytes(g).hex(), version=ver,
                    control=bool(ctl), proto=proto, vni=vni))

for o in out:
    print(json.dumps(o))
