#!/usr/bin/env python3
"""A DNS server for tests: answers A, AAAA and CNAME questions from a JSON table over UDP and TCP on
one free loopback port. Prints "READY <port>", then "Q <name> <TYPE>" for every query received.
Names missing from the table get NXDOMAIN."""
import argparse
import json
import socket
import socketserver
import struct
import sys
import threading

import dns.message
import dns.rcode
import dns.rdatatype
import dns.rrset

LOCK = threading.Lock()


def say(line):
    with LOCK:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def answer(table, wire):
    q = dns.message.from_wire(wire)
    r = dns.message.make_response(q)
    for question in q.question:
        name = question.name.to_text().lower()
        rtype = dns.rdatatype.to_text(question.rdtype)
        say("Q %s %s" % (name, rtype))
        entry = table.get(name)
        if entry is None:
            r.set_rcode(dns.rcode.NXDOMAIN)
            continue
        t = "CNAME" if entry.get("CNAME") else rtype
        values = entry.get(t) or []
        if values:
            r.answer.append(dns.rrset.from_text_list(question.name, 60, "IN", t, values))
    return r.to_wire()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--table", required=True)
    ap.add_argument("--host", default="127.0.0.1")
    args = ap.parse_args()
    with open(args.table) as f:
        table = {k.lower(): v for k, v in json.load(f).items()}
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET

    class UDP(socketserver.BaseRequestHandler):
        def handle(self):
            data, sock = self.request
            sock.sendto(answer(table, data), self.client_address)

    class TCP(socketserver.BaseRequestHandler):
        def handle(self):
            while True:
                head = self.request.recv(2, socket.MSG_WAITALL)
                if len(head) < 2:
                    return
                (n,) = struct.unpack("!H", head)
                msg = self.request.recv(n, socket.MSG_WAITALL)
                out = answer(table, msg)
                self.request.sendall(struct.pack("!H", len(out)) + out)

    class UDPServer(socketserver.ThreadingUDPServer):
        address_family = family
        allow_reuse_address = True

    class TCPServer(socketserver.ThreadingTCPServer):
        address_family = family
        allow_reuse_address = True
        daemon_threads = True

    # A port free for both transports.
    while True:
        udp = UDPServer((args.host, 0), UDP)
        port = udp.server_address[1]
        try:
            tcp = TCPServer((args.host, port), TCP)
            break
        except OSError:
            udp.server_close()
    for s in (udp, tcp):
        threading.Thread(target=s.serve_forever, daemon=True).start()
    say("READY %d" % port)
    threading.Event().wait()


if __name__ == "__main__":
    main()
