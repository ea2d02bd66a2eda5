#!/usr/bin/python3
"""A scripted DNS upstream for tests, written with dnspython.

    dnsupstream.py --table FILE.json [--host 127.0.0.1] [--udp MODE] [--tcp MODE] [--size N]

Binds UDP and TCP on one free port of --host, prints "READY <port>" (flushed), then one line
"Q <name> <TYPE>" (flushed) per query received. FILE.json maps a lowercase FQDN with its trailing
dot to {"A": [...], "AAAA": [...], "CNAME": [...]}; other names get NXDOMAIN.

Modes, per transport (default "answer"):
  answer     the table's answer
  refused    REFUSED
  servfail   SERVFAIL
  tc         the table's answer with the TC bit set
  wrongid    first a copy of the answer with another ID, then the answer
  wrongport  (UDP) first a copy of the answer from another port, then the answer
  silent     no reply
--size N pads every answer with a TXT record in the additional section to exactly N bytes.
"""

import argparse
import json
import socket
import sys
import threading

import dns.flags
import dns.message
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.rrset

TTL = 300


def answer(q, table, size):
    r = dns.message.make_response(q)
    qn = q.question[0]
    name = qn.name.to_text().lower()
    entry = table.get(name)
    if entry is None:
        r.set_rcode(dns.rcode.NXDOMAIN)
        return r
    for t, values in entry.items():
        if values and (dns.rdatatype.from_text(t) == qn.rdtype or t == "CNAME"):
            r.answer.append(dns.rrset.from_text_list(qn.name, TTL, "IN", t, values))
    wire = r.to_wire()
    if size and len(wire) < size:
        # A TXT record in the additional section: 11 fixed bytes (root owner) plus strings.
        left = size - len(wire) - 11
        strings = []
        while left > 0:
            n = min(left - 1, 255)
            strings.append('"' + "x" * n + '"')
            left -= n + 1
        r.additional.append(dns.rrset.from_text(".", 0, "IN", "TXT", " ".join(strings)))
    return r


def reply_bytes(q, mode, table, size):
    """The replies to send for query q in mode: a list of (wire, from-other-port)."""
    if mode == "silent":
        return []
    if mode in ("refused", "servfail"):
        r = dns.message.make_response(q)
        r.set_rcode(dns.rcode.REFUSED if mode == "refused" else dns.rcode.SERVFAIL)
        return [(r.to_wire(), False)]
    r = answer(q, table, size)
    if mode == "tc":
        r.flags |= dns.flags.TC
    wire = r.to_wire(max_size=65535)
    if mode == "wrongid":
        bad = bytes([wire[0] ^ 0xff, wire[1]]) + wire[2:]
        return [(bad, False), (wire, False)]
    if mode == "wrongport":
        return [(wire, True), (wire, False)]
    return [(wire, False)]


out_lock = threading.Lock()


def log_query(q):
    qn = q.question[0]
    with out_lock:
        print("Q %s %s" % (qn.name.to_text().lower(), dns.rdatatype.to_text(qn.rdtype)), flush=True)


def serve_udp(sock, other, args, table):
    while True:
        data, peer = sock.recvfrom(65535)
        try:
            q = dns.message.from_wire(data)
        except Exception:
            continue
        log_query(q)
        for wire, other_port in reply_bytes(q, args.udp, table, args.size):
            (other if other_port else sock).sendto(wire, peer)


def recv_exact(c, n):
    b = b""
    while len(b) < n:
        chunk = c.recv(n - len(b))
        if not chunk:
            return None
        b += chunk
    return b


def serve_tcp_conn(c, args, table):
    with c:
        while True:
            hdr = recv_exact(c, 2)
            if hdr is None:
                return
            data = recv_exact(c, int.from_bytes(hdr, "big"))
            if data is None:
                return
            try:
                q = dns.message.from_wire(data)
            except Exception:
                return
            log_query(q)
            for wire, _ in reply_bytes(q, args.tcp, table, args.size):
                c.sendall(len(wire).to_bytes(2, "big") + wire)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--table", required=True)
    p.add_argument("--host", default="127.0.0.1")
    modes = ["answer", "refused", "servfail", "tc", "wrongid", "wrongport", "silent"]
    p.add_argument("--udp", default="answer", choices=modes)
    p.add_argument("--tcp", default="answer", choices=modes)
    p.add_argument("--size", type=int, default=0)
    args = p.parse_args()
    with open(args.table) as f:
        table = {k.lower(): v for k, v in json.load(f).items()}

    fam = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    # One free port for both transports: take a TCP port and bind UDP to it, retrying on clashes.
    for _ in range(100):
        t = socket.socket(fam, socket.SOCK_STREAM)
        t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        t.bind((args.host, 0))
        port = t.getsockname()[1]
        u = socket.socket(fam, socket.SOCK_DGRAM)
        try:
            u.bind((args.host, port))
            break
        except OSError:
            t.close()
            u.close()
    else:
        sys.exit("no free port")
    t.listen(64)
    other = socket.socket(fam, socket.SOCK_DGRAM)
    other.bind((args.host, 0))

    threading.Thread(target=serve_udp, args=(u, other, args, table), daemon=True).start()
    print("READY %d" % port, flush=True)

    def accept_loop():
        while True:
            c, _ = t.accept()
            threading.Thread(target=serve_tcp_conn, args=(c, args, table), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    threading.Event().wait()  # until the test ends the process


if __name__ == "__main__":
    main()
