#!/usr/bin/env python3
"""dnspython's view of the dns-query route.

  types   one "NAME NUMBER" line for each record type the route accepts, numbered by dns.rdatatype
  parse   reads the route's JSON reply on standard input and prints the DNS message in its Bytes:
          "id <id>" and one line per answer record"""
import base64
import json
import sys

import dns.message
import dns.rdatatype

# ALL is the route's word for the query type dnspython calls ANY.
NAMES = {"A": "A", "NS": "NS", "CNAME": "CNAME", "SOA": "SOA", "WKS": "WKS", "PTR": "PTR",
         "HINFO": "HINFO", "MINFO": "MINFO", "MX": "MX", "TXT": "TXT", "AAAA": "AAAA",
         "SRV": "SRV", "OPT": "OPT", "ALL": "ANY"}

if sys.argv[1] == "types":
    for name, theirs in NAMES.items():
        print(name, int(dns.rdatatype.from_text(theirs)))
else:
    reply = json.loads(sys.stdin.read())
    msg = dns.message.from_wire(base64.b64decode(reply["Bytes"], validate=True))
    print("id", msg.id)
    for rrset in msg.answer:
        print(rrset.to_text())
