#!/usr/bin/python3
"""An independent control-channel peer: HTTP/1.1 upgrade, dissononce's Noise IK, records with
python3-cryptography's ChaCha20Poly1305 (big-endian counter), then python3-h2 over the records.

  serve SERVER_PRIV_HEX         prints "port N", serves one connection, then prints a summary
  initiate PORT SERVER_PUB_HEX  dials the test server, fetches /hi on two streams, prints bodies
"""
import base64
import json
import socket
import struct
import sys

import h2.config
import h2.connection
import h2.events
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.private import PrivateKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.IK import IKHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

VERSION = 148
PROLOGUE = b"Corvane Control Protocol v%d" % VERSION


def nonce(n):
    return b"\x00\x00\x00\x00" + struct.pack(">Q", n)


class Records:
    def __init__(self, sock, rx_key, tx_key):
        self.sock, self.buf = sock, b""
        self.rx, self.tx = ChaCha20Poly1305(rx_key), ChaCha20Poly1305(tx_key)
        self.rn = self.tn = 0

    def _need(self, n):
        while len(self.buf) < n:
            d = self.sock.recv(65536)
            if not d:
                return False
            self.buf += d
        return True

    def read(self):
        if not self._need(3):
            return None
        assert self.buf[0] == 4, "record type"
        n = struct.unpack(">H", self.buf[1:3])[0]
        assert n <= 4093
        if not self._need(3 + n):
            return None
        ct, self.buf = self.buf[3:3 + n], self.buf[3 + n:]
        pt = self.rx.decrypt(nonce(self.rn), ct, None)
        self.rn += 1
        return pt

    def write(self, data):
        for i in range(0, len(data), 4077):
            ct = self.tx.encrypt(nonce(self.tn), data[i:i + 4077], None)
            self.tn += 1
            self.sock.sendall(bytes([4]) + struct.pack(">H", len(ct)) + ct)


def handshake_state(initiator, s, rs=None):
    dh = X25519DH()
    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), dh)
    hs.initialize(IKHandshakePattern(), initiator, PROLOGUE, s=s, rs=rs)
    return hs, dh


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        d = sock.recv(1)
        if not d:
            raise EOFError("head")
        data += d
    lines = data.decode().split("\r\n")
    headers = {}
    for l in lines[1:]:
        if ":" in l:
            k, v = l.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    return lines[0], headers


def serve(priv_hex):
    ln = socket.socket()
    ln.bind(("127.0.0.1", 0))
    ln.listen(1)
    print("port", ln.getsockname()[1], flush=True)
    sock, _ = ln.accept()
    line, hdr = read_head(sock)
    assert line.startswith("POST /cv2021 "), line
    assert hdr["upgrade"] == "corvane-control-protocol" and hdr["connection"].lower() == "upgrade"
    init = base64.b64decode(hdr["x-corvane-handshake"])
    assert struct.unpack(">H", init[:2])[0] == VERSION and init[2] == 1
    sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: corvane-control-protocol\r\n"
                 b"Connection: upgrade\r\n\r\n")
    dh = X25519DH()
    hs, _ = handshake_state(False, dh.generate_keypair(PrivateKey(bytes.fromhex(priv_hex))))
    hs.read_message(init[5:], bytearray())
    out = bytearray()
    c1, c2 = hs.write_message(b"", out)
    sock.sendall(bytes([2]) + struct.pack(">H", len(out)) + bytes(out))
    rec = Records(sock, c1._key, c2._key)

    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False))
    conn.initiate_connection()
    rec.write(conn.data_to_send())
    summary = {"streams": 0, "resets": 0, "lb": [], "ct": [], "preface": False}
    requests = {}
    while True:
        data = rec.read()
        if data is None:
            break
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.RemoteSettingsChanged):
                summary["preface"] = True
            elif isinstance(ev, h2.events.RequestReceived):
                h = {k.decode(): v.decode() for k, v in ev.headers}
                summary["streams"] += 1
                summary["lb"].append(h.get("cv-lb", ""))
                summary["ct"].append(h.get("content-type", ""))
                requests[ev.stream_id] = h
            elif isinstance(ev, h2.events.DataReceived):
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded):
                h = requests.get(ev.stream_id, {})
                if h.get(":path") == "/slow":  # a head, then nothing until the client resets
                    conn.send_headers(ev.stream_id, [(":status", "200")])
                else:
                    body = json.dumps({"path": h.get(":path")}).encode()
                    conn.send_headers(ev.stream_id, [(":status", "200"), ("content-length", str(len(body)))])
                    conn.send_data(ev.stream_id, body, end_stream=True)
            elif isinstance(ev, h2.events.StreamReset):
                summary["resets"] += 1
            elif isinstance(ev, h2.events.ConnectionTerminated):
                pass
        pending = conn.data_to_send()
        if pending:
            rec.write(pending)
    print("summary", json.dumps(summary), flush=True)


def initiate(port, pub_hex):
    dh = X25519DH()
    hs, _ = handshake_state(True, dh.generate_keypair(), rs=dh.create_public(bytes.fromhex(pub_hex)))
    msg = bytearray()
    hs.write_message(b"", msg)
    init = struct.pack(">H", VERSION) + bytes([1]) + struct.pack(">H", len(msg)) + bytes(msg)
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(("POST /cv2021 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: corvane-control-protocol\r\n"
                  "Connection: upgrade\r\nX-Corvane-Handshake: %s\r\nContent-Length: 0\r\n\r\n"
                  % base64.b64encode(init).decode()).encode())
    line, hdr = read_head(sock)
    assert line.startswith("HTTP/1.1 101"), line
    assert hdr["upgrade"] == "corvane-control-protocol"
    resp = b""
    while len(resp) < 51:
        resp += sock.recv(51 - len(resp))
    assert resp[0] == 2 and struct.unpack(">H", resp[1:3])[0] == 48
    c1, c2 = hs.read_message(resp[3:], bytearray())
    rec = Records(sock, c2._key, c1._key)

    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    for sid in (1, 3):
        conn.send_headers(sid, [(":method", "GET"), (":scheme", "https"), (":authority", "127.0.0.1"),
                                (":path", "/hi"), ("cv-lb", "nodekey:" + "ab" * 32)], end_stream=True)
    rec.write(conn.data_to_send())
    bodies, done = {1: b"", 3: b""}, set()
    while len(done) < 2:
        data = rec.read()
        if data is None:
            break
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.DataReceived):
                bodies[ev.stream_id] += ev.data
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded):
                done.add(ev.stream_id)
        pending = conn.data_to_send()
        if pending:
            rec.write(pending)
    for sid in (1, 3):
        print("body", sid, bodies[sid].decode())


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(sys.argv[2])
    elif sys.argv[1] == "initiate":
        initiate(int(sys.argv[2]), sys.argv[3])
