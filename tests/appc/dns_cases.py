# DNS responses built with dnspython, one per line: "<case> <hex of the wire message>".
import dns.message
import dns.rrset


def response(qname, *rrsets, qtype="A"):
    q = dns.message.make_query(qname, qtype)
    r = dns.message.make_response(q)
    for name, rdclass, rdtype, *rdatas in rrsets:
        r.answer.append(dns.rrset.from_text(name, 300, rdclass, rdtype, *rdatas))
    return r.to_wire()


cases = {
    # www.example.com is configured; the chain runs through names that are not.
    "cname-chain": response(
        "www.example.com.",
        ("www.example.com.", "IN", "CNAME", "edge.cdn.test."),
        ("edge.cdn.test.", "IN", "CNAME", "host.cdn.test."),
        ("host.cdn.test.", "IN", "A", "192.0.2.10", "192.0.2.11"),
        ("host.cdn.test.", "IN", "AAAA", "2001:db8::10"),
    ),
    # Upper case and the answer for a wildcard-matched name directly.
    "wildcard": response(
        "App.Wild.Example.",
        ("App.Wild.Example.", "IN", "A", "192.0.2.20"),
    ),
    # A wildcard-matched name reached from an unconfigured query name.
    "wildcard-via-unconfigured": response(
        "start.other.test.",
        ("start.other.test.", "IN", "CNAME", "x.wild.example."),
        ("x.wild.example.", "IN", "A", "192.0.2.21"),
    ),
    # c1 -> c2 -> c1: the walk stops once it would revisit a name.
    "cname-loop": response(
        "www.example.com.",
        ("www.example.com.", "IN", "CNAME", "c1.loop.test."),
        ("c1.loop.test.", "IN", "CNAME", "c2.loop.test."),
        ("c2.loop.test.", "IN", "CNAME", "c1.loop.test."),
        ("c2.loop.test.", "IN", "A", "192.0.2.30"),
    ),
    # One address inside the control route 198.51.100.0/24, one outside.
    "control-route": response(
        "www.example.com.",
        ("www.example.com.", "IN", "A", "198.51.100.7", "192.0.2.40"),
    ),
    # Records that are not used: other types and other classes.
    "skipped": response(
        "www.example.com.",
        ("www.example.com.", "IN", "TXT", '"v=1"'),
        ("www.example.com.", "CH", "A", "ch.example.com. 1234"),
        ("www.example.com.", "IN", "MX", "10 mail.example.com."),
        ("www.example.com.", "IN", "A", "192.0.2.51"),
    ),
}
# The last record cut short: nothing of this response is learned.
good = response("www.example.com.", ("www.example.com.", "IN", "A", "192.0.2.60", "192.0.2.61"))
cases["truncated"] = good[:-2]

for name, wire in cases.items():
    print(name, wire.hex())
