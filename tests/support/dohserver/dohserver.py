#!/usr/bin/python3
"""A DNS-over-HTTPS responder for tests, on loopback.

Answers DNS wire-format queries (RFC 8484: POST with an application/dns-message body, or GET with
?dns=<base64url>) on the path /dns-query, building each reply with dnspython's make_response.

Usage:
  dohserver.py --port N [--listen 127.0.0.1] [--record NAME=ADDR[,ADDR...]]... [--ttl 60]
               [--content-type TYPE] [--status CODE] [--tls CERT.pem KEY.pem] [--http2]

  --record     NAME's A answers are its IPv4 addresses, its AAAA answers its IPv6 ones; other
               names get NXDOMAIN. Repeatable.
  --ttl        TTL of every answer.
  --content-type, --status
               what the responder sends on /dns-query instead of a proper answer's
               "application/dns-message" and 200 (for tests of refused responses).
  --tls        serve HTTPS with this certificate chain and key (PEM); without it plain HTTP/1.1,
               what an exit node's peer API speaks.
  --http2      with --tls: offer h2 by ALPN and speak HTTP/2 to clients that take it
               (python3-h2), HTTP/1.1 to the others.

Besides /dns-query: GET /count answers the number of /dns-query requests so far (as decimal
text; it does not count itself). The server runs until it is sent SIGTERM or SIGINT.
"""

import argparse
import base64
import http.server
import ipaddress
import signal
import socket
import socketserver
import ssl
import sys
import threading
import urllib.parse

import dns.message
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.rrset


class State:
    def __init__(self, args):
        self.records = {}
        for r in args.record:
            name, _, addrs = r.partition("=")
            key = name.lower().rstrip(".") + "."
            self.records.setdefault(key, []).extend(ipaddress.ip_address(a) for a in addrs.split(",") if a)
        self.ttl = args.ttl
        self.content_type = args.content_type
        self.status = args.status
        self.lock = threading.Lock()
        self.count = 0

    def answer(self, wire):
        """The reply to a query in wire format, or None when it does not parse."""
        try:
            q = dns.message.from_wire(wire)
        except Exception:
            return None
        r = dns.message.make_response(q)
        for question in q.question:
            name = question.name.to_text().lower()
            addrs = self.records.get(name)
            if addrs is None:
                r.set_rcode(dns.rcode.NXDOMAIN)
                continue
            want = {dns.rdatatype.A: 4, dns.rdatatype.AAAA: 6}.get(question.rdtype)
            matching = [str(a) for a in addrs if a.version == want]
            if matching:
                r.answer.append(dns.rrset.from_text_list(question.name, self.ttl, dns.rdataclass.IN,
                                                         question.rdtype, matching))
        return r.to_wire()

    def handle(self, method, path, body):
        """(status, content type, body) for one request."""
        u = urllib.parse.urlsplit(path)
        if u.path == "/count" and method == "GET":
            with self.lock:
                return 200, "text/plain", str(self.count).encode()
        if u.path != "/dns-query":
            return 404, "text/plain", b"not found\n"
        with self.lock:
            self.count += 1
        if method == "GET":
            qs = urllib.parse.parse_qs(u.query)
            try:
                b64 = qs["dns"][0]
                wire = base64.urlsafe_b64decode(b64 + "=" * (-len(b64) % 4))
            except (KeyError, ValueError):
                return 400, "text/plain", b"missing dns parameter\n"
        elif method == "POST":
            wire = body
        else:
            return 405, "text/plain", b"method not allowed\n"
        reply = self.answer(wire)
        if reply is None:
            return 400, "text/plain", b"malformed query\n"
        return self.status, self.content_type, reply


def make_http1_handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            pass

        def respond(self, method):
            n = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(n) if n else b""
            if method == "POST" and self.headers.get("Content-Type") != "application/dns-message":
                status, ctype, out = 415, "text/plain", b"unsupported media type\n"
            else:
                status, ctype, out = state.handle(method, self.path, body)
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            self.wfile.write(out)

        def do_GET(self):
            self.respond("GET")

        def do_POST(self):
            self.respond("POST")

    return Handler


def serve_h2(sock, state):
    """One HTTP/2 connection, until the client closes it."""
    import h2.config
    import h2.connection
    import h2.events

    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    streams = {}
    while True:
        data = sock.recv(65535)
        if not data:
            return
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.RequestReceived):
                streams[ev.stream_id] = (dict((k.decode() if isinstance(k, bytes) else k,
                                               v.decode() if isinstance(v, bytes) else v)
                                              for k, v in ev.headers), bytearray())
            elif isinstance(ev, h2.events.DataReceived):
                streams[ev.stream_id][1].extend(ev.data)
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded):
                headers, body = streams.pop(ev.stream_id)
                method = headers.get(":method", "")
                if method == "POST" and headers.get("content-type") != "application/dns-message":
                    status, ctype, out = 415, "text/plain", b"unsupported media type\n"
                else:
                    status, ctype, out = state.handle(method, headers.get(":path", ""), bytes(body))
                conn.send_headers(ev.stream_id, [(":status", str(status)), ("content-type", ctype),
                                                 ("content-length", str(len(out)))])
                conn.send_data(ev.stream_id, out, end_stream=True)
            elif isinstance(ev, h2.events.ConnectionTerminated):
                sock.sendall(conn.data_to_send())
                return
        sock.sendall(conn.data_to_send())


def main():
    p = argparse.ArgumentParser(description="DNS-over-HTTPS responder for tests")
    p.add_argument("--listen", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--record", action="append", default=[])
    p.add_argument("--ttl", type=int, default=60)
    p.add_argument("--content-type", default="application/dns-message")
    p.add_argument("--status", type=int, default=200)
    p.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    p.add_argument("--http2", action="store_true")
    args = p.parse_args()
    state = State(args)

    ctx = None
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls[0], args.tls[1])
        ctx.set_alpn_protocols(["h2", "http/1.1"] if args.http2 else ["http/1.1"])

    handler = make_http1_handler(state)
    family = socket.AF_INET6 if ":" in args.listen else socket.AF_INET

    class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
        address_family = family
        allow_reuse_address = True
        daemon_threads = True

        def finish_request(self, request, client_address):
            if ctx is not None:
                try:
                    request = ctx.wrap_socket(request, server_side=True)
                except (ssl.SSLError, OSError):
                    return
                if request.selected_alpn_protocol() == "h2":
                    try:
                        serve_h2(request, state)
                    except OSError:
                        pass
                    return
            handler(request, client_address, self)

    srv = Server((args.listen, args.port), handler)
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=srv.shutdown).start())
    signal.signal(signal.SIGINT, lambda *_: threading.Thread(target=srv.shutdown).start())
    print("listening on %s port %d" % (args.listen, srv.server_address[1]), flush=True)
    srv.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
