# A DNS responder on loopback for the proxy's DNS client tests. Prints "PORT n" once, then
# "Q name type" for every query before it answers. Each name asks for one kind of reply.
import socket
import struct

import dns.flags
import dns.message
import dns.name
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.rrset

A, AAAA = dns.rdatatype.A, dns.rdatatype.AAAA


def answer(q, rtype, text, owner=None):
    r = dns.message.make_response(q)
    qq = q.question[0]
    r.answer.append(dns.rrset.from_text(owner or qq.name, 60, "IN", rtype, text))
    return r.to_wire()


def empty(q, rcode=dns.rcode.NOERROR):
    r = dns.message.make_response(q)
    r.set_rcode(rcode)
    return r.to_wire()


def reply(q, data):
    qq = q.question[0]
    name = qq.name.to_text(omit_final_dot=True).lower()
    t = qq.rdtype
    if name == "v4.test":
        return answer(q, "A", "100.64.0.7") if t == A else empty(q)
    if name == "v6.test":
        return answer(q, "AAAA", "fd7a:115c:a1e0::9") if t == AAAA else empty(q)
    if name == "both.test":
        return answer(q, "A", "100.64.0.8") if t == A else answer(q, "AAAA", "fd7a::8")
    if name == "node.test":
        return answer(q, "A", "100.100.100.100") if t == A else empty(q)
    if name == "svc.test":
        return answer(q, "A", "127.0.0.1") if t == A else empty(q)
    if name == "cname.test":
        r = dns.message.make_response(q)
        real = dns.name.from_text("real.test.")
        r.answer.append(dns.rrset.from_text(qq.name, 60, "IN", "CNAME", "real.test."))
        r.answer.append(dns.rrset.from_text(real, 60, "IN", "A", "100.64.0.10"))
        return r.to_wire()
    if name == "wrongid.test":
        w = bytearray(answer(q, "A", "100.64.0.12") if t == A else empty(q))
        w[0] ^= 0x5A
        return bytes(w)
    if name == "tc.test":
        r = dns.message.make_response(q)
        r.flags |= dns.flags.TC
        r.answer.append(dns.rrset.from_text(qq.name, 60, "IN", "A", "100.64.0.13"))
        return r.to_wire()
    if name == "loop.test":
        # The question name is a pointer to itself.
        return data[:2] + b"\x81\x80\x00\x01\x00\x00\x00\x00\x00\x00\xc0\x0c" + struct.pack(">HH", t, 1)
    if name == "case.test":
        r = dns.message.make_response(q)
        r.question = [dns.rrset.RRset(dns.name.from_text("CASE.Test."), dns.rdataclass.IN, t)]
        if t == A:
            r.answer.append(dns.rrset.from_text("case.test.", 60, "IN", "A", "100.64.0.11"))
        return r.to_wire()
    if name in ("nx.test", "end.test"):
        return empty(q, dns.rcode.NXDOMAIN)
    return empty(q, dns.rcode.REFUSED)


def main():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    print("PORT", s.getsockname()[1], flush=True)
    while True:
        data, peer = s.recvfrom(4096)
        try:
            q = dns.message.from_wire(data)
        except Exception:
            continue
        qq = q.question[0]
        print("Q", qq.name.to_text(omit_final_dot=True).lower(), int(qq.rdtype), flush=True)
        s.sendto(reply(q, data), peer)


main()
