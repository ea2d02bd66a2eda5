#!/usr/bin/env python3
# Checks a wrapped pre-authorisation key "<key>--VL<sig>-<priv>" from the format alone: both parts
# are unpadded standard base64, the signature is a credential (kind 3) by the caller's key over
# the new key's public half, and it verifies.
import base64
import hashlib
import sys

import cbor2
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def b64(s):
    assert "-" not in s and "=" not in s, s
    return base64.b64decode(s + "=" * (-len(s) % 4), validate=True)


def main():
    wrapped, caller_hex = sys.argv[1], sys.argv[2]
    _, rest = wrapped.split("--VL", 1)
    sig_text, priv_text = rest.split("-", 1)
    sig = cbor2.loads(b64(sig_text))
    priv = b64(priv_text)
    assert len(priv) == 64, len(priv)
    # Node-key signature keys: 1 kind, 2 pubkey, 3 key ID, 4 signature, 5 nested, 6 wrapping key.
    assert sig[1] == 3, sig
    assert sig[3] == bytes.fromhex(caller_hex), sig
    new_pub = Ed25519PrivateKey.from_private_bytes(priv[:32]).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    assert new_pub == priv[32:], "private key halves disagree"
    assert sig[6] == new_pub, sig
    unsigned = {k: v for k, v in sig.items() if k != 4}
    digest = hashlib.blake2s(cbor2.dumps(unsigned, canonical=True)).digest()
    Ed25519PublicKey.from_public_bytes(sig[3]).verify(sig[4], digest)


if __name__ == "__main__":
    main()
