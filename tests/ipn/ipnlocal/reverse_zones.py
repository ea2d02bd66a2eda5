"""The reverse zones of the overlay ranges as Python's ipaddress names them: reverse_pointer of
each range's first address, cut to the range's prefix (4 bits per label for IPv6, 8 for IPv4)."""
import ipaddress

net6 = ipaddress.ip_network("fd7a:115c:a1e0::/48")
labels = net6.network_address.reverse_pointer.split(".")
print(".".join(labels[32 - 48 // 4:]) + ".")
for b in range(64, 128):
    labels = ipaddress.ip_address("100.%d.0.0" % b).reverse_pointer.split(".")
    print(".".join(labels[2:]) + ".")
