#!/usr/bin/python3
"""The network lock's side of the test coordination server, written from the protocol's rules.

It keeps the network's lock: whether it is on, its chain of updates (a single line from the
genesis checkpoint), the trusted keys that chain gives, the disablement secret, the nodes that
need signatures and the node-key signatures submitted. It checks what nodes send: the request
records' members and their order, canonical CBOR, update and node-key signatures (Ed25519 over
the BLAKE2s-256 signature hash). A request that breaks a rule is answered 400 and remembered as a
violation, so a misreading shared by the node and its own checks shows up here.

Protocol on stdin/stdout: "READY", then per command line (one JSON object) one answer line (one
JSON object) and "OK".
"""
import base64
import hashlib
import json
import sys

import cbor2
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

VERSION = 148
CHECKPOINT, ADD_KEY, REMOVE_KEY, NO_OP, UPDATE_KEY = 5, 1, 2, 3, 4
SIG_DIRECT, SIG_ROTATION, SIG_CREDENTIAL = 1, 2, 3
SYNC_WALK_LIMIT = 1000


class Violation(Exception):
    """The node broke a rule of the protocol."""


class Refusal(Exception):
    """A well-formed request the network refuses."""


def b64e(b):
    return base64.b64encode(b).decode()


def b64d(s, what):
    if not isinstance(s, str):
        raise Violation("%s: not a string" % what)
    try:
        return base64.b64decode(s, validate=True)
    except Exception as e:  # noqa: BLE001
        raise Violation("%s: not padded standard base64: %s" % (what, e))


def hash_text(h):
    return base64.b32encode(h).decode().rstrip("=")


def parse_hash_text(s, what):
    if not isinstance(s, str) or len(s) != 52:
        raise Violation("%s: hash text must be 52 characters: %r" % (what, s))
    try:
        b = base64.b32decode(s + "====")
    except Exception as e:  # noqa: BLE001
        raise Violation("%s: bad base32: %s" % (what, e))
    if len(b) != 32:
        raise Violation("%s: decodes to %d bytes" % (what, len(b)))
    return b


def blake2s(b):
    return hashlib.blake2s(b, digest_size=32).digest()


def canonical(obj):
    return cbor2.dumps(obj, canonical=True)


def decode_canonical(b, what):
    try:
        obj = cbor2.loads(b)
    except Exception as e:  # noqa: BLE001
        raise Violation("%s: CBOR: %s" % (what, e))
    if not isinstance(obj, dict):
        raise Violation("%s: not a CBOR map" % what)
    if canonical(obj) != b:
        raise Violation("%s: not in canonical form: %s, canonical %s" % (what, b.hex(), canonical(obj).hex()))
    return obj


def ed25519_ok(pub, sig, msg):
    if len(pub) != 32 or len(sig) != 64:
        return False
    try:
        Ed25519PublicKey.from_public_bytes(pub).verify(sig, msg)
        return True
    except (InvalidSignature, ValueError):
        return False


def nodekey_bytes(text, what):
    if not isinstance(text, str) or not text.startswith("nodekey:") or len(text) != 8 + 64:
        raise Violation("%s: not a node key text: %r" % (what, text))
    h = text[8:]
    if h != h.lower():
        raise Violation("%s: node key hex must be lower case" % what)
    return bytes.fromhex(h)


def members(body, path, want, optional=()):
    """Decodes a request body: one JSON object, a newline, exactly the members of want in order
    (those in optional may be left out), Version 148 and a node key text."""
    if not body.endswith("\n"):
        raise Violation("%s: body does not end with a newline" % path)
    try:
        top = json.loads(body, object_pairs_hook=lambda p: p)
        obj = json.loads(body)
    except ValueError as e:
        raise Violation("%s: JSON: %s" % (path, e))
    if not isinstance(obj, dict):
        raise Violation("%s: not an object" % path)
    names = [k for k, _ in top]
    allowed = [n for n in want if n not in optional or n in names]
    if names != allowed:
        raise Violation("%s: members %s, want %s" % (path, names, allowed))
    if obj["Version"] != VERSION or isinstance(obj["Version"], bool):
        raise Violation("%s: Version %r" % (path, obj["Version"]))
    obj["_node"] = nodekey_bytes(obj["NodeKey"], path + " NodeKey")
    return obj


def nks_sighash(sig):
    c = dict(sig)
    c.pop(4, None)
    return blake2s(canonical(c))


def nks_root_key(sig, depth=0):
    if depth > 16:
        raise Violation("signature nested too deep")
    kind = sig.get(1)
    if kind in (SIG_DIRECT, SIG_CREDENTIAL):
        return sig.get(3, b"")
    if kind == SIG_ROTATION and isinstance(sig.get(5), dict):
        return nks_root_key(sig[5], depth + 1)
    raise Violation("signature of kind %r has no authorizing key" % kind)


def wrapping_key(sig):
    if sig.get(6):
        return sig[6]
    if sig.get(1) == SIG_ROTATION and isinstance(sig.get(5), dict):
        return wrapping_key(sig[5])
    return None


def verify_nks(sig, node, keys, depth=0):
    """Whether sig authorises node (32 bytes) under one of keys (public key -> votes)."""
    kind = sig.get(1)
    if kind != SIG_CREDENTIAL and sig.get(2) != b"np" + node:
        return "signature does not authorize the node key"
    if kind in (SIG_DIRECT, SIG_CREDENTIAL):
        if 5 in sig:
            return "direct or credential signature nests another"
        kid = sig.get(3, b"")
        if kid not in keys:
            return "signed by key %s, not trusted" % kid.hex()
        if not ed25519_ok(kid, sig.get(4, b""), nks_sighash(sig)):
            return "invalid signature"
        return None
    if kind == SIG_ROTATION:
        nested = sig.get(5)
        if not isinstance(nested, dict) or depth >= 16:
            return "rotation without a nested signature"
        w = wrapping_key(nested)
        if w is None or not ed25519_ok(w, sig.get(4, b""), nks_sighash(sig)):
            return "invalid rotation signature"
        prev = b"\0" * 32
        if nested.get(1) != SIG_CREDENTIAL:
            p = nested.get(2, b"")
            if len(p) != 34 or p[:2] != b"np":
                return "nested pubkey malformed"
            prev = p[2:]
        err = verify_nks(nested, prev, keys, depth + 1)
        return None if err is None else "nested: " + err
    return "unhandled signature kind %r" % kind


class Lock:
    def __init__(self):
        self.enabled = False
        self.disabled = False  # was on, now off: maps say so, bootstrap hands the secret out
        self.chain = []  # (hash, bytes, decoded) from the genesis on
        self.keys = {}  # public key -> votes, the state after the last update
        self.secret = b""
        self.pending = None  # the genesis between init/begin and init/finish
        self.nodes = []  # {"id", "key", "rot"}: nodes of the network
        self.sigs = {}  # node key text -> marshaled signature
        self.offers = []  # the node's sync offers, as sent
        self.violations = []

    # ---- the chain ----

    def check_aum(self, b, what):
        a = decode_canonical(b, what)
        unsigned = dict(a)
        unsigned.pop(23, None)
        sighash = blake2s(canonical(unsigned))
        sigs = a.get(23, [])
        if not isinstance(sigs, list):
            raise Violation("%s: signatures not an array" % what)
        return a, sighash, sigs

    def state_keys(self, state, what):
        keys = {}
        for k in state.get(3) or []:
            if k.get(1) != 1 or not isinstance(k.get(3), bytes) or len(k[3]) != 32:
                raise Violation("%s: key %r is not an Ed25519 key" % (what, k))
            keys[k[3]] = k.get(2, 0)
        if not keys:
            raise Violation("%s: checkpoint without keys" % what)
        return keys

    def check_signed(self, sighash, sigs, keys, what):
        weight = 0
        for s in sigs:
            kid, sig = s.get(1, b""), s.get(2, b"")
            if kid in keys:
                if not ed25519_ok(kid, sig, sighash):
                    raise Violation("%s: update signature by %s does not verify" % (what, kid.hex()))
                weight += keys[kid]
        if weight == 0:
            raise Violation("%s: no signature by a trusted key" % what)

    def check_genesis(self, b):
        a, sighash, sigs = self.check_aum(b, "genesis")
        if a.get(1) != CHECKPOINT or a.get(2, 0) is not None or not isinstance(a.get(5), dict):
            raise Violation("genesis: must be a checkpoint without parent, got kind %r" % a.get(1))
        keys = self.state_keys(a[5], "genesis")
        self.check_signed(sighash, sigs, keys, "genesis")
        return a, keys

    def start_chain(self, b):
        a, keys = self.check_genesis(b)
        self.chain = [(blake2s(b), b, a)]
        self.keys = keys

    def append(self, b, what):
        a, sighash, sigs = self.check_aum(b, what)
        if a.get(2) != self.chain[-1][0]:
            raise Violation("%s: parent %s is not the head %s" % (
                what, hash_text(a.get(2) or b"\0" * 32), hash_text(self.chain[-1][0])))
        self.check_signed(sighash, sigs, self.keys, what)
        keys = dict(self.keys)
        kind = a.get(1)
        if kind == ADD_KEY:
            k = a.get(3) or {}
            keys[k.get(3, b"")] = k.get(2, 0)
        elif kind == REMOVE_KEY:
            keys.pop(a.get(4, b""), None)
        elif kind == UPDATE_KEY:
            if a.get(4) not in keys:
                raise Violation("%s: updates an unknown key" % what)
            if 6 in a:
                keys[a[4]] = a[6]
        elif kind == CHECKPOINT:
            keys = self.state_keys(a.get(5) or {}, what)
        elif kind != NO_OP:
            raise Violation("%s: kind %r" % (what, kind))
        self.chain.append((blake2s(b), b, a))
        self.keys = keys

    def head(self):
        return self.chain[-1][0] if self.chain else None

    def offer(self):
        """Head, then the checkpoints walking back (newest first, at most 1000 steps, the oldest
        left out), then the oldest."""
        ancestors = []
        for h, _, a in reversed(self.chain[1:][-SYNC_WALK_LIMIT:]):
            if a.get(1) == CHECKPOINT:
                ancestors.append(hash_text(h))
        ancestors.append(hash_text(self.chain[0][0]))
        return hash_text(self.head()), ancestors

    def index(self, h):
        for i, (x, _, _) in enumerate(self.chain):
            if x == h:
                return i
        return None

    # ---- requests ----

    def serve(self, path, body):
        handler = {
            "/machine/vka/init/begin": self.init_begin,
            "/machine/vka/init/finish": self.init_finish,
            "/machine/vka/bootstrap": self.bootstrap,
            "/machine/vka/sync/offer": self.sync_offer,
            "/machine/vka/sync/send": self.sync_send,
            "/machine/vka/disable": self.disable,
            "/machine/vka/sign": self.sign,
            "/machine/vka/affected-sigs": self.affected_sigs,
        }.get(path)
        if handler is None:
            return 404, "no such request\n"
        try:
            return 200, json.dumps(handler(path, body)) + "\n"
        except Violation as e:
            self.violations.append("%s: %s" % (path, e))
            return 400, str(e) + "\n"
        except Refusal as e:
            return 400, str(e) + "\n"

    def init_begin(self, path, body):
        r = members(body, path, ["Version", "NodeKey", "GenesisAUM"])
        if self.enabled:
            raise Refusal("network lock already enabled")
        g = b64d(r["GenesisAUM"], "GenesisAUM")
        _, keys = self.check_genesis(g)
        self.pending = (g, keys)
        need = []
        for n in self.nodes:
            need.append({"NodeID": n["id"], "NodePublic": n["key"], "RotationPubkey": n.get("rot") or None})
        return {"NeedSignatures": need}

    def init_finish(self, path, body):
        r = members(body, path, ["Version", "NodeKey", "Signatures", "SupportDisablement"],
                    optional=("SupportDisablement",))
        if self.pending is None:
            raise Refusal("no init in progress")
        g, keys = self.pending
        sigs = r["Signatures"]
        if not isinstance(sigs, dict):
            raise Violation("Signatures: not an object")
        got = {}
        for id_text, s in sigs.items():
            if id_text != str(int(id_text)):
                raise Violation("Signatures: key %r is not a decimal node ID" % id_text)
            got[int(id_text)] = b64d(s, "Signatures[%s]" % id_text)
        want = {n["id"]: n for n in self.nodes}
        if set(got) != set(want):
            raise Violation("Signatures for nodes %s, want %s" % (sorted(got), sorted(want)))
        verified = {}
        for nid, sb in got.items():
            n = want[nid]
            sig = decode_canonical(sb, "signature for node %d" % nid)
            if sig.get(1) != SIG_DIRECT:
                raise Violation("signature for node %d: kind %r, want direct" % (nid, sig.get(1)))
            rot = base64.b64decode(n["rot"]) if n.get("rot") else b""
            if sig.get(6, b"") != rot:
                raise Violation("signature for node %d: wrapping key %s, want %s" % (
                    nid, sig.get(6, b"").hex(), rot.hex()))
            err = verify_nks(sig, nodekey_bytes(n["key"], "node"), keys)
            if err:
                raise Violation("signature for node %d: %s" % (nid, err))
            verified[n["key"]] = sb
        if "SupportDisablement" in r:
            sd = b64d(r["SupportDisablement"], "SupportDisablement")
            if not sd:
                raise Violation("SupportDisablement present but empty")
            self.secret = sd
        self.start_chain(g)
        self.sigs.update(verified)
        self.pending = None
        self.enabled, self.disabled = True, False
        return {}

    def bootstrap(self, path, body):
        r = members(body, path, ["Version", "NodeKey", "Head"])
        if r["Head"] != "":
            parse_hash_text(r["Head"], "Head")
        if self.enabled:
            return {"GenesisAUM": b64e(self.chain[0][1])}
        if self.disabled:
            return {"DisablementSecret": b64e(self.secret)}
        return {}

    def sync_offer(self, path, body):
        r = members(body, path, ["Version", "NodeKey", "Head", "Ancestors"])
        if not self.enabled:
            raise Refusal("network lock not enabled")
        head = parse_hash_text(r["Head"], "Head")
        if not isinstance(r["Ancestors"], list) or not r["Ancestors"]:
            raise Violation("Ancestors must be a non-empty list")
        ancestors = [parse_hash_text(a, "Ancestors[%d]" % i) for i, a in enumerate(r["Ancestors"])]
        self.offers.append({"Head": r["Head"], "Ancestors": r["Ancestors"]})
        # What the node lacks: everything after the newest point of ours that its offer names.
        start = self.index(head)
        if start is None:
            for a in ancestors:
                start = self.index(a)
                if start is not None:
                    break
        missing = [] if start is None else [b64e(b) for _, b, _ in self.chain[start + 1:]]
        h, anc = self.offer()
        return {"Head": h, "Ancestors": anc, "MissingAUMs": missing}

    def sync_send(self, path, body):
        r = members(body, path, ["Version", "NodeKey", "Head", "MissingAUMs", "Interactive"])
        if not self.enabled:
            raise Refusal("network lock not enabled")
        node_head = parse_hash_text(r["Head"], "Head")
        if not isinstance(r["MissingAUMs"], list):
            raise Violation("MissingAUMs must be a list")
        if not isinstance(r["Interactive"], bool):
            raise Violation("Interactive must be a bool")
        for i, m in enumerate(r["MissingAUMs"]):
            b = b64d(m, "MissingAUMs[%d]" % i)
            h = blake2s(b)
            if self.index(h) is not None:
                continue
            self.append(b, "MissingAUMs[%d]" % i)
        # The node's head: the last update sent after a reconciliation, their parent after a
        # key change (the node takes its own updates in at the next sync). Either is ours now.
        if self.index(node_head) is None:
            raise Violation("Head %s is not on the network's chain" % r["Head"])
        return {"Head": hash_text(self.head())}

    def disable(self, path, body):
        r = members(body, path, ["Version", "NodeKey", "Head", "DisablementSecret"])
        if not self.enabled:
            raise Refusal("network lock not enabled")
        parse_hash_text(r["Head"], "Head")
        secret = b64d(r["DisablementSecret"], "DisablementSecret")
        if not self.secret or secret != self.secret:
            raise Refusal("incorrect disablement secret")
        self.enabled, self.disabled = False, True
        return {}

    def sign(self, path, body):
        r = members(body, path, ["Version", "NodeKey", "Signature"])
        if not self.enabled:
            raise Refusal("network lock not enabled")
        sb = b64d(r["Signature"], "Signature")
        sig = decode_canonical(sb, "Signature")
        pub = sig.get(2, b"")
        if len(pub) != 34 or pub[:2] != b"np":
            raise Violation("Signature: Pubkey is not a binary node key: %s" % pub.hex())
        err = verify_nks(sig, pub[2:], self.keys)
        if err:
            raise Violation("Signature: " + err)
        self.sigs["nodekey:" + pub[2:].hex()] = sb
        return {}

    def affected_sigs(self, path, body):
        r = members(body, path, ["Version", "NodeKey", "KeyID"])
        kid = b64d(r["KeyID"], "KeyID")
        out = []
        for sb in self.sigs.values():
            if nks_root_key(cbor2.loads(sb)) == kid:
                out.append(b64e(sb))
        return {"Signatures": out}

    # ---- test commands ----

    def decorate(self, m):
        if self.enabled:
            m["VKAInfo"] = {"Head": hash_text(self.head())}
        elif self.disabled:
            m["VKAInfo"] = {"Disabled": True}
        nodes = list(m.get("Peers") or [])
        if isinstance(m.get("Node"), dict):
            nodes.append(m["Node"])
        for n in nodes:
            s = self.sigs.get(n.get("Key"))
            if s is not None:
                n["KeySignature"] = b64e(s)
        return m

    def command(self, c):
        op = c["op"]
        if op == "req":
            status, body = self.serve(c["path"], c["body"])
            return {"status": status, "body": body}
        if op == "nodes":
            self.nodes = c["nodes"]
            return {}
        if op == "seed":
            try:
                aums = [base64.b64decode(a) for a in c["aums"]]
                self.start_chain(aums[0])
                for i, b in enumerate(aums[1:]):
                    self.append(b, "seed[%d]" % (i + 1))
            except Violation as e:
                return {"error": str(e)}
            self.secret = base64.b64decode(c.get("secret", ""))
            self.enabled, self.disabled = True, False
            return {}
        if op == "secret":
            self.secret = base64.b64decode(c["secret"])
            return {}
        if op == "turn_off":
            self.enabled, self.disabled = False, True
            return {}
        if op == "map":
            return {"map": self.decorate(c["map"])}
        if op == "state":
            return {
                "enabled": self.enabled,
                "disabled": self.disabled,
                "head": hash_text(self.head()) if self.chain else "",
                "length": len(self.chain),
                "secret": b64e(self.secret),
                "sigs": {k: b64e(v) for k, v in self.sigs.items()},
                "offers": self.offers,
                "violations": self.violations,
            }
        return {"error": "unknown op %r" % op}


def main():
    lock = Lock()
    print("READY", flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            answer = lock.command(json.loads(line))
        except Exception as e:  # noqa: BLE001 - a crash here must reach the test as text
            answer = {"error": "%s: %s" % (type(e).__name__, e)}
        print(json.dumps(answer), flush=True)
        print("OK", flush=True)


if __name__ == "__main__":
    main()
