# Sends one request over a Unix socket with Python's own HTTP client and prints the status line
# number, the headers as name: value lines, a blank line, then the body bytes as they came.
import http.client
import socket
import sys


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("local-corvaned.sock")
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(self.path)


def main():
    path, method, target = sys.argv[1:4]
    conn = UnixConnection(path)
    conn.request(method, target)
    res = conn.getresponse()
    out = sys.stdout.buffer
    out.write(b"%d\n" % res.status)
    for k, v in res.getheaders():
        out.write(("%s: %s\n" % (k, v)).encode())
    out.write(b"\n")
    out.write(res.read())


main()
