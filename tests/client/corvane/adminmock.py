#!/usr/bin/env python3
"""A loopback admin API for the client's tests. Prints "READY <port>", then one line per request:
"<method> <raw path> <user-agent> <body>". The network part of a key-creation path picks the reply:
"forbidden" answers 403 with an error object, "pad<N>" answers 200 with a key object of exactly N
bytes, any other name a small key object. Ends when its standard input closes."""
import http.server
import json
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, data):
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n).decode() if n else ""
        print(self.command, self.path, self.headers.get("User-Agent", ""), body, flush=True)
        parts = self.path.split("?")[0].split("/")
        net = parts[4] if len(parts) == 6 and parts[5] == "keys" else ""
        if net == "forbidden":
            self.reply(403, b'{"Status":0,"Message":"forbidden"}')
        elif net.startswith("pad"):
            want = int(net[3:])
            head = b'{"id":"k1","key":"secret-pad","pad":"'
            self.reply(200, head + b"x" * (want - len(head) - 2) + b'"}')
        else:
            self.reply(200, json.dumps({"id": "k1", "key": "secret-1"}).encode())

    do_GET = handle_any
    do_POST = handle_any


def main():
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    print("READY", srv.server_address[1], flush=True)
    for _ in sys.stdin:
        print("OK", flush=True)
    srv.shutdown()


main()
