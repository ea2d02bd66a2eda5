#!/usr/bin/env python3
"""An HTTP origin on 127.0.0.1 for the serving tests: answers every request with what arrived.

Prints its port, then serves until its standard input ends. Each answer is text: "method=<m>",
"path=<path and query as received>", each header as "<name>: <value>", and for each header value
holding an RFC 2047 encoded word, "decoded <name>: <text>" as the email package decodes it; the
capability header's JSON is printed again as "json <name>: <compact, sorted JSON>".
"""
import http.server
import json
import sys
import threading
from email.header import decode_header, make_header


class Echo(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n:
            self.rfile.read(n)
        lines = ["method=" + self.command, "path=" + self.path]
        for k, v in self.headers.items():
            lines.append("%s: %s" % (k, v))
            if "=?" in v:
                lines.append("decoded %s: %s" % (k, str(make_header(decode_header(v)))))
            if k.lower() == "corvane-app-capabilities":
                j = json.dumps(json.loads(v), sort_keys=True, separators=(",", ":"))
                lines.append("json %s: %s" % (k, j))
        body = ("\n".join(lines) + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = answer

    def log_message(self, *args):
        pass


srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Echo)
threading.Thread(target=srv.serve_forever, daemon=True).start()
print(srv.server_address[1], flush=True)
sys.stdin.read()
srv.shutdown()
