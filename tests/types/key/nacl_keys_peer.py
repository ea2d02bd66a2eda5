#!/usr/bin/python3
"""The other end of the key types' interoperability test, on PyNaCl.

Reads "name hex" lines written by the C++ side: private keys it should act as, messages the C++
side sealed and signed. Writes "name hex" lines: the public keys it derives, what it opened, its
own sealed replies and signatures, and whether the C++ signatures verify. It reports; the C++ test
judges.
"""
import sys

from nacl.exceptions import BadSignatureError, CryptoError
from nacl.public import Box, PrivateKey, PublicKey
from nacl.secret import SecretBox
from nacl.signing import SigningKey, VerifyKey


def opened(box, sealed):
    # A sealed message is nonce || box, which is what PyNaCl's combined form is.
    try:
        return b"\x01" + box.decrypt(sealed)
    except CryptoError:
        return b"\x00"


def main(inp, outp):
    v = {}
    with open(inp) as f:
        for line in f:
            name, value = line.split()
            v[name] = bytes.fromhex(value)

    out = {}
    node = PrivateKey(v["peer_node_private"])
    disco = PrivateKey(v["peer_disco_private"])
    out["peer_node_public"] = bytes(node.public_key)
    out["peer_disco_public"] = bytes(disco.public_key)

    node_box = Box(node, PublicKey(v["cxx_node_public"]))
    disco_box = Box(disco, PublicKey(v["cxx_disco_public"]))
    shared = SecretBox(disco_box.shared_key())

    out["node_opened"] = opened(node_box, v["node_sealed"])
    out["node_tampered_opened"] = opened(node_box, v["node_tampered"])
    out["disco_opened"] = opened(shared, v["disco_sealed"])
    out["disco_tampered_opened"] = opened(shared, v["disco_tampered"])
    out["node_reply"] = bytes(node_box.encrypt(b"reply over box"))
    out["disco_reply"] = bytes(shared.encrypt(b"reply over secretbox"))

    # Ed25519: the C++ side sends its 64-byte key (seed, public key) and its signatures.
    nl = v["cxx_nl_private"]
    signer = SigningKey(nl[:32])
    out["nl_public"] = bytes(signer.verify_key)
    out["nl_signature"] = signer.sign(v["sig_hash"]).signature
    verifier = VerifyKey(nl[32:])
    for name in ("nks_signature", "aum_signature"):
        try:
            verifier.verify(v["sig_hash"], v[name])
            out[name + "_valid"] = b"\x01"
        except BadSignatureError:
            out[name + "_valid"] = b"\x00"

    with open(outp, "w") as f:
        for name, value in out.items():
            f.write(f"{name} {value.hex()}\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
