#!/usr/bin/env python3
"""A loopback stand-in for the admin API's token and key endpoints (RFC 6749 section 4.4).

Prints "READY <port>", then one event line per request: "TOKEN <authorization> <body>" and
"KEYS <authorization> <user-agent> <body>". Ends when its standard input closes."""
import http.server
import json
import sys
import threading

TOKEN = "tok-123"


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, code, obj):
        data = json.dumps(obj).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        auth = self.headers.get("Authorization", "")
        if self.path == "/api/v2/oauth/token":
            print("TOKEN", auth, body, flush=True)
            if body != "grant_type=client_credentials" or not auth.startswith("Basic "):
                self.reply(400, {"error": "invalid_request"})
                return
            self.reply(200, {"access_token": TOKEN, "token_type": "Bearer", "expires_in": 3600})
        elif self.path == "/api/v2/vellnet/-/keys":
            print("KEYS", auth, self.headers.get("User-Agent", ""), body, flush=True)
            if auth != "Bearer " + TOKEN:
                self.reply(401, {"message": "unauthorized"})
                return
            self.reply(200, {"id": "k1", "key": "vkey-auth-new", "capabilities": json.loads(body)["capabilities"]})
        else:
            self.reply(404, {"message": "no such path"})


def main():
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    print("READY", srv.server_address[1], flush=True)
    for _ in sys.stdin:
        print("OK", flush=True)
    srv.shutdown()


main()
