"""Cases for the prefix table and the IP-set builder, answered by Python's ipaddress.

SET <added> <removed> <collapsed>   (comma lists, "-" for none) the set after the adds, then the
                                     removes, as collapse_addresses/address_exclude give it
OVL <prefix> <0|1>                   whether the last SET overlaps the prefix
LPM <prefixes>                       a table mapping the i-th prefix to i (a later duplicate wins)
PROBE <address> <index|-1>           the longest prefix of the last LPM that holds the address
"""

import ipaddress
import random

rng = random.Random(35)


def rand_net(v6):
    if v6:
        base = bytes([0xfd, 0x7a] + [rng.randrange(2) for _ in range(3)] + [0] * 8 + [rng.randrange(3) for _ in range(3)])
        a, maxlen = ipaddress.IPv6Address(base), 128
    else:
        a, maxlen = ipaddress.IPv4Address(bytes([10, rng.randrange(2), rng.randrange(3), rng.randrange(4)])), 32
    r = rng.random()
    if r < 0.04:
        bits = 0
    elif r < 0.3:
        bits = maxlen
    else:
        bits = rng.randrange(16 if v6 else 6, maxlen + 1)
    return ipaddress.ip_network("%s/%d" % (a, bits), strict=False)


def exclude(nets, r):
    out = []
    for n in nets:
        if n.version != r.version or not n.overlaps(r):
            out.append(n)
        elif n.subnet_of(r):
            continue
        else:
            out.extend(n.address_exclude(r))
    return out


def collapse(nets):
    v4 = list(ipaddress.collapse_addresses([n for n in nets if n.version == 4]))
    v6 = list(ipaddress.collapse_addresses([n for n in nets if n.version == 6]))
    return v4 + v6


def fmt(nets):
    return ",".join(str(n) for n in nets) or "-"


for _ in range(150):
    adds = [rand_net(rng.random() < 0.5) for _ in range(rng.randrange(1, 12))]
    rems = [rand_net(rng.random() < 0.5) for _ in range(rng.randrange(0, 6))]
    s = collapse(adds)
    for r in rems:
        s = collapse(exclude(s, r))
    print("SET", fmt(adds), fmt(rems), fmt(s))
    for _ in range(10):
        p = rand_net(rng.random() < 0.5)
        print("OVL", p, int(any(n.overlaps(p) for n in s if n.version == p.version)))

for _ in range(60):
    nets = [rand_net(rng.random() < 0.5) for _ in range(rng.randrange(1, 30))]
    print("LPM", fmt(nets))
    probes = []
    for n in nets:
        first, last = int(n.network_address), int(n.broadcast_address)
        top = (1 << n.max_prefixlen) - 1
        for v in (first, last, first - 1, last + 1):
            if 0 <= v <= top:
                probes.append(ipaddress.ip_address(v) if n.version == 6 else ipaddress.IPv4Address(v))
    for a in probes:
        best, bestlen = -1, -1
        for i, n in enumerate(nets):
            if n.version == a.version and a in n and n.prefixlen >= bestlen:
                best, bestlen = i, n.prefixlen
        print("PROBE", a, best)
