#!/usr/bin/python3
# Independent check of the network lock's record encodings: builds each expected CBOR map from the
# field tables (field name -> integer key, which fields are omitted when empty) with cbor2's
# canonical encoder, and checks hashes with hashlib and signatures with python3-cryptography.
# Input lines: kind TAB name TAB json TAB encoding-hex TAB hash-hex TAB sighash-hex TAB verify
import base64
import hashlib
import json
import sys

import cbor2
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey


def b64(v):
    return None if v is None else base64.b64decode(v)


def b32(t):
    return base64.b32decode(t + "=" * ((8 - len(t) % 8) % 8))


def key(k):
    m = {1: k["Kind"], 2: k["Votes"], 3: b64(k["Public"])}
    if k.get("Meta"):
        m[12] = k["Meta"]
    return m


def state(s):
    m = {
        1: None if s["LastAUMHash"] is None else b32(s["LastAUMHash"]),
        2: [b64(v) for v in s["DisablementValues"]] if s["DisablementValues"] else None,
        3: [key(k) for k in s["Keys"]] if s["Keys"] else None,
    }
    if s["StateID1"]:
        m[4] = s["StateID1"]
    if s["StateID2"]:
        m[5] = s["StateID2"]
    return m


def aum(a, sigs=True):
    m = {1: a["MessageKind"], 2: b64(a["PrevAUMHash"])}
    if a["Key"] is not None:
        m[3] = key(a["Key"])
    if a["KeyID"] is not None:
        m[4] = b64(a["KeyID"])
    if a["State"] is not None:
        m[5] = state(a["State"])
    if a["Votes"] is not None:
        m[6] = a["Votes"]
    if a["Meta"]:
        m[7] = a["Meta"]
    if sigs and a["Signatures"]:
        m[23] = [{1: b64(s["KeyID"]), 2: b64(s["Signature"])} for s in a["Signatures"]]
    return m


def nks(s, sig=True):
    m = {1: s["SigKind"]}
    if s["Pubkey"]:
        m[2] = b64(s["Pubkey"])
    if s["KeyID"]:
        m[3] = b64(s["KeyID"])
    if sig and s["Signature"]:
        m[4] = b64(s["Signature"])
    if s["Nested"] is not None:
        m[5] = nks(s["Nested"])
    if s["WrappingPubkey"]:
        m[6] = b64(s["WrappingPubkey"])
    return m


def wrapping(s):
    if s["WrappingPubkey"]:
        return b64(s["WrappingPubkey"])
    if s["SigKind"] == 2 and s["Nested"] is not None:
        return wrapping(s["Nested"])
    return None


def verify_nks(s):
    h = hashlib.blake2s(cbor2.dumps(nks(s, sig=False), canonical=True)).digest()
    if s["SigKind"] == 2:
        pub = wrapping(s["Nested"])
        Ed25519PublicKey.from_public_bytes(pub).verify(b64(s["Signature"]), h)
        verify_nks(s["Nested"])
    else:
        Ed25519PublicKey.from_public_bytes(b64(s["KeyID"])).verify(b64(s["Signature"]), h)


def main():
    failures = 0
    cases = 0
    with open(sys.argv[1]) as f:
        for line in f:
            kind, name, doc, enc, want_hash, want_sighash, check = line.rstrip("\n").split("\t")
            v = json.loads(doc)
            got = bytes.fromhex(enc)
            build = aum if kind == "aum" else nks
            expected = cbor2.dumps(build(v), canonical=True)
            problems = []
            if expected != got:
                problems.append("encoding %s, want %s" % (got.hex(), expected.hex()))
            if cbor2.dumps(cbor2.loads(got), canonical=True) != got:
                problems.append("not stable under cbor2 round trip")
            if hashlib.blake2s(got).hexdigest() != want_hash:
                problems.append("hash differs")
            sig_input = cbor2.dumps(build(v, False), canonical=True)
            if want_sighash and hashlib.blake2s(sig_input).hexdigest() != want_sighash:
                problems.append("signature hash differs")
            if check == "verify":
                try:
                    if kind == "aum":
                        for s in v["Signatures"]:
                            Ed25519PublicKey.from_public_bytes(b64(s["KeyID"])).verify(
                                b64(s["Signature"]), hashlib.blake2s(sig_input).digest())
                    else:
                        verify_nks(v)
                except Exception as e:  # InvalidSignature has no text
                    problems.append("signature does not verify: %r" % e)
            cases += 1
            for p in problems:
                failures += 1
                print("FAIL %s: %s" % (name, p))
    print("checked %d cases" % cases)
    sys.exit(1 if failures or cases == 0 else 0)


main()
