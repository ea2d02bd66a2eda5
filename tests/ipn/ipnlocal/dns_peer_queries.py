"""dnspython's side of the peer-name check.

  make NAME TYPE ...   prints one query per NAME TYPE pair, as hex
  parse                reads response hex lines on stdin and prints, per response, its rcode and
                       the answers' texts, space separated
"""
import sys

import dns.message
import dns.rdatatype

if sys.argv[1] == "make":
    args = sys.argv[2:]
    for name, typ in zip(args[::2], args[1::2]):
        print(dns.message.make_query(name, dns.rdatatype.from_text(typ)).to_wire().hex())
else:
    for line in sys.stdin:
        m = dns.message.from_wire(bytes.fromhex(line.strip()))
        out = [str(m.rcode())]
        for rrset in m.answer:
            out.extend(rd.to_text() for rd in rrset)
        print(" ".join(out))
