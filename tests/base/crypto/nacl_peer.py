#!/usr/bin/python3
"""The other end of the box and secretbox interoperability test, on PyNaCl.

Reads "name hex" lines, opens what the C++ side sealed, seals replies, writes "name hex" lines.
Reports what it found instead of judging it; the C++ test does the checking.
"""
import sys

from nacl.exceptions import CryptoError
from nacl.public import Box, PrivateKey, PublicKey
from nacl.secret import SecretBox
from nacl.utils import random


def main(inp, outp):
    v = {}
    with open(inp) as f:
        for line in f:
            name, value = line.split()
            v[name] = bytes.fromhex(value)

    box = Box(PrivateKey(v["peer_private"]), PublicKey(v["cxx_public"]))
    sbox = SecretBox(v["secret_key"])
    out = {"shared": box.shared_key()}

    # A sealed message is the 24-byte nonce followed by the box.
    msg = box.decrypt(v["box"][24:], v["box"][:24])
    out["box_plain"] = msg
    out["reply_box"] = bytes(box.encrypt(b"reply:" + msg, random(24)))

    smsg = sbox.decrypt(v["secretbox"][24:], v["secretbox"][:24])
    out["secretbox_plain"] = smsg
    out["reply_secretbox"] = bytes(sbox.encrypt(b"reply:" + smsg, random(24)))

    try:
        box.decrypt(v["tampered_box"][24:], v["tampered_box"][:24])
        out["tampered_opened"] = b"\x01"
    except CryptoError:
        out["tampered_opened"] = b"\x00"

    with open(outp, "w") as f:
        for name, value in out.items():
            f.write(f"{name} {value.hex()}\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
