#!/usr/bin/python3
# The default route an exit node on a host with 192.168.1.5/24 adds to its local networks, as
# python3-netaddr's IPSet computes it: one CIDR a line.
from netaddr import IPNetwork, IPSet

s = IPSet([IPNetwork("0.0.0.0/0")])
s.remove(IPNetwork("192.168.1.0/24"))
s.add("192.168.1.5/32")
for p in ["192.168.0.0/16", "172.16.0.0/12", "10.0.0.0/8", "169.254.0.0/16", "224.0.0.0/4",
          "100.64.0.0/10", "fe80::/10", "ff00::/8", "fd7a:115c:a1e0::/48"]:
    s.remove(IPNetwork(p))
for c in s.iter_cidrs():
    print(c)
