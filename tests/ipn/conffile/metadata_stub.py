"""A stand-in for the instance metadata service on loopback.

argv: the status of the token reply and of the user-data reply. Prints "port N", then one line per
request: the method, the path, the token TTL header and the token header. Stops when stdin closes.
"""
import http.server
import sys
import threading

TOKEN_STATUS = int(sys.argv[1])
DATA_STATUS = int(sys.argv[2])


class Handler(http.server.BaseHTTPRequestHandler):
    def reply(self, status, body):
        self.send_response(status)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def note(self):
        ttl = self.headers.get('X-aws-ec2-metadata-token-ttl-seconds', '-')
        token = self.headers.get('X-aws-ec2-metadata-token', '-')
        print(self.command, self.path, 'ttl=' + ttl, 'token=' + token, flush=True)

    def do_PUT(self):
        self.note()
        n = int(self.headers.get('Content-Length', '0'))
        self.rfile.read(n)
        ok = self.path == '/latest/api/token' and TOKEN_STATUS == 200
        self.reply(TOKEN_STATUS, b' tok123\n' if ok else b'no')

    def do_GET(self):
        self.note()
        ok = self.path == '/latest/user-data' and DATA_STATUS == 200
        self.reply(DATA_STATUS, b'{"version": "alpha0", // from the cloud\n "Hostname": "vm",}' if ok else b'no')

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
print('port', server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
server.shutdown()
