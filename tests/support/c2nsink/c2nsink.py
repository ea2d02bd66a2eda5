#!/usr/bin/env python3
"""A loopback stand-in for the coordination server's end of control-to-node pings: it takes the
POST that carries the node's answer and reads that body as an HTTP/1 response with http.client.

Prints "READY <port>", then per POST one line
"REPLY <path> <status> <content-length> <json of the reason> <json of the body text>", or
"BROKEN <path> <error>" when the body is no HTTP response. Ends when its standard input closes."""
import http.client
import http.server
import io
import json
import sys
import threading


class BytesSocket:
    """What http.client.HTTPResponse needs of a socket: makefile over bytes already received."""

    def __init__(self, data):
        self.data = data

    def makefile(self, mode, *args, **kwargs):
        return io.BytesIO(self.data)


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        try:
            resp = http.client.HTTPResponse(BytesSocket(body))
            resp.begin()
            text = resp.read().decode("utf-8", "replace")
            print("REPLY", self.path, resp.status, resp.getheader("Content-Length", "-"),
                  json.dumps(resp.reason), json.dumps(text), flush=True)
        except Exception as e:  # any failure to read the answer is an event for the test
            print("BROKEN", self.path, repr(e), flush=True)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()


def main():
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    print("READY", srv.server_address[1], flush=True)
    for _ in sys.stdin:
        print("OK", flush=True)
    srv.shutdown()


main()
