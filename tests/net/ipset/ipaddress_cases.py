"""Prefix lists and probe addresses with the membership Python's ipaddress gives them, one JSON
object per line. Lists of 0, 1, 2, 6, 7 and 100 prefixes, single addresses and wider prefixes,
both families; probes include IPv4-mapped forms of IPv4 addresses (never members of an IPv4
prefix) and scoped IPv6 addresses, which ipaddress would match by value but the node treats as
members of no prefix, so they are stated as non-members here."""

import ipaddress
import json
import random

rng = random.Random(19)


def rand_addr(v6):
    if v6:
        return ipaddress.IPv6Address(bytes([0xfd, 0x7a, rng.randrange(3)] + [rng.randrange(4) for _ in range(13)]))
    return ipaddress.IPv4Address(bytes([100, 64 + rng.randrange(2), rng.randrange(4), rng.randrange(8)]))


for n in (0, 1, 2, 6, 7, 100):
    for singles in (True, False):
        for _ in range(4):
            nets = []
            for _ in range(n):
                a = rand_addr(rng.random() < 0.5)
                bits = a.max_prefixlen if singles else rng.randrange(a.max_prefixlen - 12, a.max_prefixlen + 1)
                nets.append(ipaddress.ip_network("%s/%d" % (a, bits), strict=False))
            probes, want = [], []
            for _ in range(60):
                a = rand_addr(rng.random() < 0.5)
                probes.append(str(a))
                want.append(int(any(a in net for net in nets)))
                if a.version == 4 and rng.random() < 0.3:
                    m = ipaddress.IPv6Address("::ffff:" + str(a))
                    probes.append(str(m))
                    want.append(int(any(m in net for net in nets)))
                if a.version == 6 and rng.random() < 0.2:
                    probes.append(str(a) + "%eth0")
                    want.append(0)
            print(json.dumps(dict(prefixes=[str(x) for x in nets], probes=probes, want=want)))
