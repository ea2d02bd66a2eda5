#!/usr/bin/python3
"""An independent peer for the control channel's Noise protocol.

The handshake is dissononce's generic Noise_IK_25519_ChaChaPoly_BLAKE2s; records are sealed and
opened with python3-cryptography's ChaCha20Poly1305 and a big-endian counter in the last 8 nonce
bytes, as the control protocol requires.

  respond SERVER_PRIV_HEX INITIATION_HEX   -> lines "response|c1|c2|h|client HEX"
  open KEY_HEX STREAM_HEX                   -> one line of hex per record's plaintext
  seal KEY_HEX PLAINTEXT_HEX...             -> the record stream as hex (an empty arg: "-")
"""
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.dh.private import PrivateKey
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.IK import IKHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

PROLOGUE = b"Corvane Control Protocol v"


def nonce(n):
    return b"\x00\x00\x00\x00" + struct.pack(">Q", n)


def respond(priv_hex, init_hex):
    init = bytes.fromhex(init_hex)
    version = struct.unpack(">H", init[0:2])[0]
    assert init[2] == 1 and struct.unpack(">H", init[3:5])[0] == 96, "initiation header"
    dh = X25519DH()
    s = dh.generate_keypair(PrivateKey(bytes.fromhex(priv_hex)))
    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), dh)
    hs.initialize(IKHandshakePattern(), False, PROLOGUE + str(version).encode(), s=s)
    payload = bytearray()
    hs.read_message(init[5:], payload)
    assert payload == b"", "payload"
    out = bytearray()
    c1, c2 = hs.write_message(b"", out)
    assert len(out) == 48
    print("response", (bytes([2]) + struct.pack(">H", len(out)) + bytes(out)).hex())
    print("c1", c1._key.hex())
    print("c2", c2._key.hex())
    print("h", hs.symmetricstate.get_handshake_hash().hex())
    print("client", hs.rs.data.hex())


def open_records(key_hex, stream_hex):
    aead = ChaCha20Poly1305(bytes.fromhex(key_hex))
    data = bytes.fromhex(stream_hex)
    n = 0
    while data:
        assert data[0] == 4, "record type"
        length = struct.unpack(">H", data[1:3])[0]
        assert length <= 4093, "record length"
        print(aead.decrypt(nonce(n), data[3:3 + length], None).hex() or "-")
        data = data[3 + length:]
        n += 1


def seal(key_hex, plaintexts):
    aead = ChaCha20Poly1305(bytes.fromhex(key_hex))
    out = b""
    for n, p in enumerate(plaintexts):
        ct = aead.encrypt(nonce(n), b"" if p == "-" else bytes.fromhex(p), None)
        out += bytes([4]) + struct.pack(">H", len(ct)) + ct
    print(out.hex())


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "respond":
        respond(sys.argv[2], sys.argv[3])
    elif mode == "open":
        open_records(sys.argv[2], sys.argv[3])
    elif mode == "seal":
        seal(sys.argv[2], sys.argv[3:])
    else:
        sys.exit("unknown mode " + mode)
