#!/usr/bin/python3
"""An independent WireGuard handshake oracle, written from the protocol's paper (section 5.4) and
the Noise IKpsk2 pattern, over Python's hashlib/hmac and python3-cryptography.

Usage: wgoracle.py IN OUT. IN and OUT hold "name value" lines (values in hex; "mode" is text).
The line "mode handshake" or "mode cookie" selects what is computed; see run_handshake and
run_cookie for the names read and written.
"""
import hashlib
import hmac
import struct
import sys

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


def main():
    _check_hchacha20()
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
