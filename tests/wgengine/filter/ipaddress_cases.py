"""Source and destination entries of filter rules with the prefixes Python's ipaddress gives
them (summarize_address_range for "a-b", ip_network(strict=True) for prefixes), one JSON object
per line; "error" marks entries ipaddress refuses."""

import ipaddress
import json
import random

rng = random.Random(22)


def emit(entry, prefixes=None):
    print(json.dumps(dict(entry=entry, prefixes=prefixes or [], error=prefixes is None)))


def rand_addr(v6):
    if v6:
        return ipaddress.IPv6Address(rng.getrandbits(128))
    return ipaddress.IPv4Address(rng.getrandbits(32))


for _ in range(150):
    v6 = rng.random() < 0.5
    a = rand_addr(v6)
    span = rng.getrandbits(rng.randrange(1, 20))
    b = ipaddress.ip_address(min(int(a) + span, (1 << a.max_prefixlen) - 1))
    emit("%s-%s" % (a, b), [str(n) for n in ipaddress.summarize_address_range(a, b)])
    if a != b:
        emit("%s-%s" % (b, a))  # backwards
    bits = rng.randrange(a.max_prefixlen + 1)
    text = "%s/%d" % (a, bits)
    try:
        emit(text, [str(ipaddress.ip_network(text, strict=True))])
    except ValueError:
        emit(text)  # host bits set
    masked = ipaddress.ip_network(text, strict=False)
    emit(str(masked), [str(masked)])
    emit(str(a), [str(ipaddress.ip_network(a))])
emit("100.64.0.1-::1")  # families differ
emit("fe80::1%eth0", ["fe80::1/128"])
emit("::ffff:100.64.0.1", ["::ffff:100.64.0.1/128"])
emit("::ffff:100.64.0.1-::ffff:100.64.0.4",
     [str(n) for n in ipaddress.summarize_address_range(
         ipaddress.ip_address("::ffff:100.64.0.1"), ipaddress.ip_address("::ffff:100.64.0.4"))])
