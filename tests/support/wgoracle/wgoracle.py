#!/usr/bin/python3
"""An independent WireGuard handshake oracle, written from the protocol's paper (section 5.4) and
the Noise IKpsk2 pattern, over Python's hashlib/hmac and python3-cryptography.

Usage: wgoracle.py IN OUT. IN and OUT hold "name value" lines (values in hex; "mode" is text).
The line "mode handshake" or "mode cookie" selects what is computed; see run_handshake and
run_cookie for the names read and written.

Usage: wgoracle.py peer STATIC_PRIVATE PEER_PUBLIC PSK (hex). A live peer on a UDP socket on
127.0.0.1, driven by lines on stdin and reporting on stdout; see Peer for both.
"""
import hashlib
import hmac
import os
import select
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization

CONSTRUCTION = b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"
IDENTIFIER = b"WireGuard v1 zx2c4 Jason@zx2c4.com"
LABEL_MAC1 = b"mac1----"
LABEL_COOKIE = b"cookie--"


def HASH(data):
    return hashlib.blake2s(data).digest()


def MAC(key, data):
    return hashlib.blake2s(data, key=key, digest_size=16).digest()


def HMAC(key, data):
    return hmac.new(key, data, hashlib.blake2s).digest()


def KDF(n, key, data):
    prk = HMAC(key, data)
    out, t = [], b""
    for i in range(1, n + 1):
        t = HMAC(prk, t + bytes([i]))
        out.append(t)
    return out


def raw_public(priv):
    return priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def DH_PUB(priv_bytes):
    return raw_public(X25519PrivateKey.from_private_bytes(priv_bytes))


def DH(priv_bytes, pub_bytes):
    return X25519PrivateKey.from_private_bytes(priv_bytes).exchange(
        X25519PublicKey.from_public_bytes(pub_bytes))


def AEAD(key, counter, plain, ad):
    return ChaCha20Poly1305(key).encrypt(b"\0" * 4 + struct.pack("<Q", counter), plain, ad)


def AEAD_OPEN(key, counter, sealed, ad):
    return ChaCha20Poly1305(key).decrypt(b"\0" * 4 + struct.pack("<Q", counter), sealed, ad)


# XChaCha20-Poly1305 from draft-irtf-cfrg-xchacha section 2: HChaCha20 derives a subkey from the
# key and the first 16 nonce bytes; ChaCha20-Poly1305 then runs under it with the last 8.
def _rotl(v, c):
    return ((v << c) & 0xffffffff) | (v >> (32 - c))


def _quarter(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & 0xffffffff; s[d] = _rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & 0xffffffff; s[b] = _rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & 0xffffffff; s[d] = _rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & 0xffffffff; s[b] = _rotl(s[b] ^ s[c], 7)


def hchacha20(key, nonce16):
    s = list(struct.unpack("<4I", b"expand 32-byte k")) + list(struct.unpack("<8I", key)) + \
        list(struct.unpack("<4I", nonce16))
    for _ in range(10):
        _quarter(s, 0, 4, 8, 12); _quarter(s, 1, 5, 9, 13)
        _quarter(s, 2, 6, 10, 14); _quarter(s, 3, 7, 11, 15)
        _quarter(s, 0, 5, 10, 15); _quarter(s, 1, 6, 11, 12)
        _quarter(s, 2, 7, 8, 13); _quarter(s, 3, 4, 9, 14)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


def _check_hchacha20():
    # The draft's test vector (section 2.2.1).
    key = bytes(range(32))
    nonce = bytes.fromhex("000000090000004a0000000031415927")
    want = bytes.fromhex("82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc")
    assert hchacha20(key, nonce) == want, "HChaCha20 disagrees with the draft's test vector"


def XAEAD(key, nonce24, plain, ad):
    return ChaCha20Poly1305(hchacha20(key, nonce24[:16])).encrypt(b"\0" * 4 + nonce24[16:], plain, ad)


def XAEAD_OPEN(key, nonce24, sealed, ad):
    return ChaCha20Poly1305(hchacha20(key, nonce24[:16])).decrypt(b"\0" * 4 + nonce24[16:], sealed, ad)


class Out:
    def __init__(self):
        self.lines = []

    def put(self, name, value):
        if isinstance(value, (bytes, bytearray)):
            value = value.hex()
        self.lines.append("%s %s" % (name, value))


def macs(msg_wo_macs, receiver_public, cookie):
    mac1 = MAC(HASH(LABEL_MAC1 + receiver_public), msg_wo_macs)
    mac2 = MAC(cookie, msg_wo_macs + mac1) if cookie else b"\0" * 16
    return mac1, mac2


def run_handshake(inp, out):
    si, sr = inp["init_static"], inp["resp_static"]
    ei, er = inp["init_ephemeral"], inp["resp_ephemeral"]
    Si, Sr = DH_PUB(si), DH_PUB(sr)
    Ei, Er = DH_PUB(ei), DH_PUB(er)
    idx_i = int(inp["init_index"].hex(), 16)
    idx_r = int(inp["resp_index"].hex(), 16)
    ts = inp["timestamp"]
    psk = inp["psk"]
    # The cookie the initiator holds from the responder, if any: the responder's cookie for the
    # initiator's source bytes under its secret.
    cookie_i = None
    if "init_cookie_secret" in inp:
        cookie_i = MAC(inp["init_cookie_secret"], inp["init_cookie_src"])
    cookie_r = None

    def trace(step, h, c):
        out.put("trace." + step + ".h", h)
        out.put("trace." + step + ".c", c)

    # Initiator -> responder (paper 5.4.2).
    c = HASH(CONSTRUCTION)
    h = HASH(c + IDENTIFIER)
    h = HASH(h + Sr)
    trace("initiation.hash_s", h, c)
    c = KDF(1, c, Ei)[0]
    trace("initiation.key_e", h, c)
    h = HASH(h + Ei)
    trace("initiation.hash_e", h, c)
    c, k = KDF(2, c, DH(ei, Sr))
    trace("initiation.key_es", h, c)
    static = AEAD(k, 0, Si, h)
    h = HASH(h + static)
    trace("initiation.hash_static", h, c)
    c, k = KDF(2, c, DH(si, Sr))
    trace("initiation.key_ss", h, c)
    timestamp = AEAD(k, 0, ts, h)
    h = HASH(h + timestamp)
    trace("initiation.hash_timestamp", h, c)
    body = struct.pack("<II", 1, idx_i) + Ei + static + timestamp
    mac1, mac2 = macs(body, Sr, cookie_i)
    init = body + mac1 + mac2
    out.put("initiation", init)
    out.put("initiation.static", static)
    out.put("initiation.timestamp", timestamp)
    out.put("initiation.mac1", mac1)
    out.put("initiation.mac2", mac2)

    # Responder -> initiator (paper 5.4.3).
    h = HASH(h + Er)
    trace("response.hash_e", h, c)
    c = KDF(1, c, Er)[0]
    trace("response.key_e", h, c)
    c = KDF(1, c, DH(er, Ei))[0]
    trace("response.key_ee", h, c)
    c = KDF(1, c, DH(er, Si))[0]
    trace("response.key_se", h, c)
    c, tau, k = KDF(3, c, psk)
    trace("response.key_psk", h, c)
    h = HASH(h + tau)
    trace("response.hash_tau", h, c)
    empty = AEAD(k, 0, b"", h)
    h = HASH(h + empty)
    trace("response.hash_empty", h, c)
    body = struct.pack("<III", 2, idx_r, idx_i) + Er + empty
    mac1, mac2 = macs(body, Si, cookie_r)
    resp = body + mac1 + mac2
    out.put("response", resp)
    out.put("response.empty", empty)
    out.put("response.mac1", mac1)
    out.put("response.mac2", mac2)

    # Transport keys (paper 5.4.5).
    t_send_i, t_recv_i = KDF(2, c, b"")
    out.put("initiator.send", t_send_i)
    out.put("initiator.receive", t_recv_i)

    # Transport messages made by the other implementation (paper 5.4.6): the initiator's go to
    # the responder (receiver index idx_r) and open under the initiator's sending key.
    for name, value in sorted(inp.items()):
        if not name.startswith("transport."):
            continue
        direction = name.split(".")[1]
        key, want_receiver = (t_send_i, idx_r) if direction == "i2r" else (t_recv_i, idx_i)
        mtype, receiver, counter = struct.unpack("<IIQ", value[:16])
        try:
            if mtype != 4 or receiver != want_receiver:
                raise ValueError("header")
            plain = AEAD_OPEN(key, counter, value[16:], b"")
            out.put("opened." + name[len("transport."):], "%d:%s" % (counter, plain.hex()))
        except Exception:
            out.put("opened." + name[len("transport."):], "fail")


def run_cookie(inp, out):
    """The responder's side: the cookie for src under secret, a reply to msg with nonce. The
    initiator's side: open the other implementation's reply, and MAC2 of next_msg."""
    resp_pub = inp["responder_public"]
    msg = inp["msg"]
    cookie = MAC(inp["secret"], inp["src"])
    out.put("cookie", cookie)
    key = HASH(LABEL_COOKIE + resp_pub)
    sealed = XAEAD(key, inp["nonce"], cookie, msg[-32:-16])
    reply = struct.pack("<II", 3, int(inp["receiver"].hex(), 16)) + inp["nonce"] + sealed
    out.put("reply", reply)
    if "their_reply" in inp:
        r = inp["their_reply"]
        try:
            opened = XAEAD_OPEN(key, r[8:32], r[32:64], msg[-32:-16])
            out.put("their_reply.cookie", opened)
        except Exception:
            out.put("their_reply.cookie", "fail")
    if "next_msg" in inp:
        nxt = inp["next_msg"]
        out.put("next_msg.mac1_ok", "1" if MAC(HASH(LABEL_MAC1 + resp_pub), nxt[:-32]) == nxt[-32:-16] else "0")
        out.put("next_msg.mac2", MAC(cookie, nxt[:-16]))


def tai64n_now():
    t = time.time_ns()
    return struct.pack(">QI", 0x400000000000000a + t // 1000000000, t % 1000000000)


class Session:
    def __init__(self, send, recv, local, remote):
        self.send, self.recv, self.local, self.remote = send, recv, local, remote
        self.counter = 0
        self.seen = set()


class Peer:
    """One WireGuard peer on a loopback UDP socket, from the protocol paper's rules.

    Commands (stdin, one a line):
      initiate PORT       send a handshake initiation to 127.0.0.1:PORT
      send HEX            seal HEX (padded to a multiple of 16) on the current session
      keepalive           send an empty transport message
      replay              send the last transport datagram again, byte for byte
    Reports (stdout): "port P" first; then "initiation", "response" (one consumed, keys derived),
    "recv COUNTER HEX" (an opened transport message, padding included), "replay COUNTER" (a
    counter seen before), "drop WHY", "sent COUNTER".
    Initiations are answered; a responder's session is used for sending once it has received.
    """

    def __init__(self, static, peer_public, psk):
        self.s = static
        self.S = DH_PUB(static)
        self.peer = peer_public
        self.psk = psk
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.to = None
        self.pending = None   # the initiator's handshake in flight: (index, e, h, c)
        self.session = None
        self.next_session = None  # a responder's, until the peer's first transport message
        self.last_sent = None
        self.last_ts = b""

    def say(self, line):
        sys.stdout.write(line + "\n")
        sys.stdout.flush()

    def initiate(self, port):
        self.to = ("127.0.0.1", port)
        e = X25519PrivateKey.generate().private_bytes(
            serialization.Encoding.Raw, serialization.PrivateFormat.Raw, serialization.NoEncryption())
        E = DH_PUB(e)
        index = struct.unpack("<I", os.urandom(4))[0]
        c = HASH(CONSTRUCTION)
        h = HASH(HASH(c + IDENTIFIER) + self.peer)
        c = KDF(1, c, E)[0]
        h = HASH(h + E)
        c, k = KDF(2, c, DH(e, self.peer))
        static = AEAD(k, 0, self.S, h)
        h = HASH(h + static)
        c, k = KDF(2, c, DH(self.s, self.peer))
        ts = AEAD(k, 0, tai64n_now(), h)
        h = HASH(h + ts)
        body = struct.pack("<II", 1, index) + E + static + ts
        mac1, mac2 = macs(body, self.peer, None)
        self.pending = (index, e, h, c)
        self.sock.sendto(body + mac1 + mac2, self.to)

    def on_initiation(self, msg, src):
        if MAC(HASH(LABEL_MAC1 + self.S), msg[:116]) != msg[116:132]:
            return self.say("drop mac1")
        sender = struct.unpack("<I", msg[4:8])[0]
        E = msg[8:40]
        c = HASH(CONSTRUCTION)
        h = HASH(HASH(c + IDENTIFIER) + self.S)
        c = KDF(1, c, E)[0]
        h = HASH(h + E)
        c, k = KDF(2, c, DH(self.s, E))
        try:
            S = AEAD_OPEN(k, 0, msg[40:88], h)
        except Exception:
            return self.say("drop static")
        if S != self.peer:
            return self.say("drop unknown")
        h = HASH(h + msg[40:88])
        c, k = KDF(2, c, DH(self.s, S))
        try:
            ts = AEAD_OPEN(k, 0, msg[88:116], h)
        except Exception:
            return self.say("drop timestamp")
        if ts <= self.last_ts:
            return self.say("drop replayed")
        self.last_ts = ts
        h = HASH(h + msg[88:116])
        self.say("initiation")
        er = X25519PrivateKey.generate().private_bytes(
            serialization.Encoding.Raw, serialization.PrivateFormat.Raw, serialization.NoEncryption())
        Er = DH_PUB(er)
        index = struct.unpack("<I", os.urandom(4))[0]
        h = HASH(h + Er)
        c = KDF(1, c, Er)[0]
        c = KDF(1, c, DH(er, E))[0]
        c = KDF(1, c, DH(er, S))[0]
        c, tau, k = KDF(3, c, self.psk)
        h = HASH(h + tau)
        empty = AEAD(k, 0, b"", h)
        body = struct.pack("<III", 2, index, sender) + Er + empty
        mac1, mac2 = macs(body, S, None)
        self.to = src
        t_i, t_r = KDF(2, c, b"")
        self.next_session = Session(t_r, t_i, index, sender)
        self.sock.sendto(body + mac1 + mac2, src)

    def on_response(self, msg, src):
        if MAC(HASH(LABEL_MAC1 + self.S), msg[:60]) != msg[60:76]:
            return self.say("drop mac1")
        sender, receiver = struct.unpack("<II", msg[4:12])
        if self.pending is None or receiver != self.pending[0]:
            return self.say("drop receiver")
        index, e, h, c = self.pending
        Er = msg[12:44]
        h = HASH(h + Er)
        c = KDF(1, c, Er)[0]
        c = KDF(1, c, DH(e, Er))[0]
        c = KDF(1, c, DH(self.s, Er))[0]
        c, tau, k = KDF(3, c, self.psk)
        h = HASH(h + tau)
        try:
            AEAD_OPEN(k, 0, msg[44:60], h)
        except Exception:
            return self.say("drop empty")
        self.pending = None
        self.to = src
        t_i, t_r = KDF(2, c, b"")
        self.session = Session(t_i, t_r, index, sender)
        self.say("response")

    def on_transport(self, msg):
        receiver, counter = struct.unpack("<IQ", msg[4:16])
        for s in (self.session, self.next_session):
            if s is None or s.local != receiver:
                continue
            try:
                plain = AEAD_OPEN(s.recv, counter, msg[16:], b"")
            except Exception:
                return self.say("drop open")
            if s is self.next_session:
                self.session, self.next_session = s, None
            if counter in s.seen:
                return self.say("replay %d" % counter)
            s.seen.add(counter)
            return self.say("recv %d %s" % (counter, plain.hex()))
        self.say("drop index")

    def send(self, plain):
        s = self.session
        if s is None:
            return self.say("drop nosession")
        plain = plain + b"\0" * (-len(plain) % 16)
        msg = struct.pack("<IIQ", 4, s.remote, s.counter) + AEAD(s.send, s.counter, plain, b"")
        self.say("sent %d" % s.counter)
        s.counter += 1
        self.last_sent = msg
        self.sock.sendto(msg, self.to)

    def command(self, line):
        words = line.split()
        if words[0] == "initiate":
            self.initiate(int(words[1]))
        elif words[0] == "send":
            self.send(bytes.fromhex(words[1]))
        elif words[0] == "keepalive":
            self.send(b"")
        elif words[0] == "replay":
            self.sock.sendto(self.last_sent, self.to)

    def run(self):
        self.say("port %d" % self.sock.getsockname()[1])
        pending = b""
        while True:
            ready, _, _ = select.select([0, self.sock], [], [])
            if 0 in ready:
                chunk = os.read(0, 65536)
                if not chunk:
                    return
                pending += chunk
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    if line.strip():
                        self.command(line.decode())
            if self.sock in ready:
                msg, src = self.sock.recvfrom(65536)
                kind = struct.unpack("<I", msg[:4])[0] if len(msg) >= 4 else 0
                if kind == 1 and len(msg) == 148:
                    self.on_initiation(msg, src)
                elif kind == 2 and len(msg) == 92:
                    self.on_response(msg, src)
                elif kind == 4 and len(msg) >= 32:
                    self.on_transport(msg)
                else:
                    self.say("drop type")


def main():
    _check_hchacha20()
    if sys.argv[1] == "peer":
        Peer(*(bytes.fromhex(a) for a in sys.argv[2:5])).run()
        return
    inp = {}
    with open(sys.argv[1]) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            name, _, value = line.partition(" ")
            inp[name] = value if name == "mode" else bytes.fromhex(value)
    out = Out()
    {"handshake": run_handshake, "cookie": run_cookie}[inp["mode"]](inp, out)
    with open(sys.argv[2], "w") as f:
        f.write("\n".join(out.lines) + "\n")


if __name__ == "__main__":
    main()
