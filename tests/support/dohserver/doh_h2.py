#!/usr/bin/python3
"""A DNS-over-HTTPS responder for tests: TLS 1.3 with ALPN h2 (python3-h2 and ssl).

    doh_h2.py --table FILE.json --cert CERT.pem --key KEY.pem [--host 127.0.0.1] [--mode MODE]

Prints "READY <port>" (flushed) once listening, "HANDSHAKE" after each completed TLS handshake, and
"REQ <method> <path> <content-type> <accept> <user-agent>" for each request. Answers POSTed
application/dns-message queries from the table (the format of dnsupstream.py). Modes:
  answer     200 with the answer
  status503  503 Service Unavailable
  status404  404 Not Found
  ctparam    200 with Content-Type "application/dns-message; charset=utf-8"
"""

import argparse
import json
import os
import socket
import ssl
import sys
import threading

import dns.message
import h2.config
import h2.connection
import h2.events

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dnsupstream"))
import dnsupstream  # noqa: E402

lock = threading.Lock()


def say(line):
    with lock:
        print(line, flush=True)


def respond(conn, sid, headers, body, args, table):
    h = {k.decode(): v.decode() for k, v in headers}
    say("REQ %s %s %s %s %s" % (h.get(":method"), h.get(":path"), h.get("content-type"), h.get("accept"),
                                h.get("user-agent")))
    if args.mode in ("status503", "status404"):
        status = "503" if args.mode == "status503" else "404"
        conn.send_headers(sid, [(":status", status), ("content-length", "0")], end_stream=True)
        return
    q = dns.message.from_wire(body)
    wire = dnsupstream.answer(q, table, 0).to_wire()
    ct = "application/dns-message" + ("; charset=utf-8" if args.mode == "ctparam" else "")
    conn.send_headers(sid, [(":status", "200"), ("content-type", ct), ("content-length", str(len(wire)))])
    conn.send_data(sid, wire, end_stream=True)


def serve(raw, ctx, args, table):
    try:
        s = ctx.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError):
        raw.close()
        return
    say("HANDSHAKE")
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False))
    conn.initiate_connection()
    s.sendall(conn.data_to_send())
    streams = {}
    try:
        while True:
            data = s.recv(65535)
            if not data:
                return
            for ev in conn.receive_data(data):
                if isinstance(ev, h2.events.RequestReceived):
                    streams[ev.stream_id] = [ev.headers, b""]
                elif isinstance(ev, h2.events.DataReceived):
                    streams[ev.stream_id][1] += ev.data
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, h2.events.StreamEnded):
                    headers, body = streams.pop(ev.stream_id)
                    respond(conn, ev.stream_id, headers, body, args, table)
            s.sendall(conn.data_to_send())
    except (OSError, ssl.SSLError):
        return
    finally:
        s.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--table", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--mode", default="answer", choices=["answer", "status503", "status404", "ctparam"])
    args = p.parse_args()
    with open(args.table) as f:
        table = {k.lower(): v for k, v in json.load(f).items()}
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.set_alpn_protocols(["h2"])
    ctx.load_cert_chain(args.cert, args.key)
    ls = socket.socket(socket.AF_INET6 if ":" in args.host else socket.AF_INET)
    ls.bind((args.host, 0))
    ls.listen(16)
    say("READY %d" % ls.getsockname()[1])
    while True:
        c, _ = ls.accept()
        threading.Thread(target=serve, args=(c, ctx, args, table), daemon=True).start()


if __name__ == "__main__":
    main()
