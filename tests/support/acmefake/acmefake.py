#!/usr/bin/python3
"""A small ACME certificate authority for tests (RFC 8555, with the renewal information of
RFC 9773), serving HTTPS on 127.0.0.1.

It checks what a server must check of a client: flattened JWS bodies of type
application/jose+json, ES256 or RS256 signatures, "jwk" on newAccount and "kid" elsewhere, one-use
nonces (badNonce otherwise), the "url" header, POST-as-GET with an empty payload, dns-01 key
authorizations against the TXT records it was told of, a CSR naming exactly the order's
identifiers, and an ARI "replaces" naming a certificate it issued and nobody replaced yet.

Usage: acmefake.py --ca-cert ROOT.pem --ca-key ROOT.key [--lifetime-days 90]

The root signs an intermediate made at start-up; the intermediate signs the server's own HTTPS
certificate (for 127.0.0.1) and every issued certificate, and an issued chain is the leaf and the
intermediate; their serial numbers alternate, two by two, between 64 bits with the top bit set
and 63 bits, so certificate IDs with and without the DER's leading zero both occur. Prints
"port N" once it listens. Commands, one per line on standard input, each
answered by a line "OK":
  clock UNIX           issued certificates start at this Unix time (default: the wall clock)
  txt NAME VALUE       NAME holds a TXT record VALUE (dns-01 reads these)
  ari window START END renewalInfo answers this suggested window (RFC 3339 texts, unchecked)
  ari status CODE      renewalInfo answers CODE with a problem document
  ari malformed        renewalInfo answers 200 with a body that is no JSON
  ratelimit SECS       newOrder answers 429 "rateLimited" with "Retry-After: SECS"
  ratelimit none       the same without a Retry-After header
  ratelimit off        newOrder works again
  badnonce N           the next N requests with a good nonce are refused "badNonce" all the same
Events, one line each on standard output:
  account created|existing|missing
  order NAME[,NAME...] replaces=CERTID|-
  ratelimited
  renewalInfo CERTID known|unknown
  issued CERTID
  refused STATUS TYPE DETAIL      (any problem answered to the client)
The server ends when its standard input closes.
"""

import argparse
import base64
import datetime
import hashlib
import http.server
import ipaddress
import json
import os
import secrets
import ssl
import sys
import tempfile
import threading

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa, utils
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

ERR = "urn:ietf:params:acme:error:"
out_lock = threading.Lock()


def emit(*words):
    with out_lock:
        print(*words, flush=True)


def b64u(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def unb64u(s):
    if not isinstance(s, str) or "=" in s:
        raise ValueError("not base64url without padding")
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def rfc3339(t):
    return t.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


class Problem(Exception):
    def __init__(self, status, kind, detail, headers=None):
        super().__init__(detail)
        self.status, self.kind, self.detail, self.headers = status, kind, detail, headers or {}


def thumbprint(jwk):
    """RFC 7638: the required members in lexical order, no white space, SHA-256."""
    if jwk.get("kty") == "EC":
        members = {k: jwk[k] for k in ("crv", "kty", "x", "y")}
    elif jwk.get("kty") == "RSA":
        members = {k: jwk[k] for k in ("e", "kty", "n")}
    else:
        raise Problem(400, "badPublicKey", "unsupported key type")
    return b64u(hashlib.sha256(json.dumps(members, sort_keys=True, separators=(",", ":")).encode()).digest())


def public_key(jwk):
    try:
        if jwk["kty"] == "EC":
            if jwk["crv"] != "P-256":
                raise Problem(400, "badPublicKey", "only P-256")
            x, y = unb64u(jwk["x"]), unb64u(jwk["y"])
            if len(x) != 32 or len(y) != 32:
                raise Problem(400, "badPublicKey", "coordinates must be 32 bytes")
            return ec.EllipticCurvePublicNumbers(int.from_bytes(x, "big"), int.from_bytes(y, "big"),
                                                 ec.SECP256R1()).public_key()
        if jwk["kty"] == "RSA":
            return rsa.RSAPublicNumbers(int.from_bytes(unb64u(jwk["e"]), "big"),
                                        int.from_bytes(unb64u(jwk["n"]), "big")).public_key()
    except (KeyError, ValueError) as e:
        raise Problem(400, "badPublicKey", "bad jwk: %r" % e)
    raise Problem(400, "badPublicKey", "unsupported key type")


def verify(alg, key, signed, sig):
    try:
        if alg == "ES256" and isinstance(key, ec.EllipticCurvePublicKey):
            if len(sig) != 64:
                raise InvalidSignature()
            der = utils.encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))
            key.verify(der, signed, ec.ECDSA(hashes.SHA256()))
        elif alg == "RS256" and isinstance(key, rsa.RSAPublicKey):
            key.verify(sig, signed, padding.PKCS1v15(), hashes.SHA256())
        else:
            raise Problem(400, "badSignatureAlgorithm", "alg %s does not fit the key" % alg)
    except InvalidSignature:
        raise Problem(400, "malformed", "JWS signature does not verify")


def cert_id(cert):
    """RFC 9773: base64url(authority key identifier) "." base64url(serial's DER content)."""
    aki = cert.extensions.get_extension_for_class(x509.AuthorityKeyIdentifier).value.key_identifier
    n = cert.serial_number
    return b64u(aki) + "." + b64u(n.to_bytes(n.bit_length() // 8 + 1, "big"))


class CA:
    def __init__(self, args):
        with open(args.ca_cert, "rb") as f:
            self.root = x509.load_pem_x509_certificate(f.read())
        with open(args.ca_key, "rb") as f:
            self.root_key = serialization.load_pem_private_key(f.read(), None)
        self.lifetime = datetime.timedelta(days=args.lifetime_days)
        self.key = ec.generate_private_key(ec.SECP256R1())
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "acmefake intermediate")])
        self.cert = (x509.CertificateBuilder()
                     .subject_name(name).issuer_name(self.root.subject)
                     .public_key(self.key.public_key()).serial_number(x509.random_serial_number())
                     .not_valid_before(self.root.not_valid_before).not_valid_after(self.root.not_valid_after)
                     .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
                     .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                                  content_commitment=False, key_encipherment=False,
                                                  data_encipherment=False, key_agreement=False,
                                                  encipher_only=False, decipher_only=False), critical=True)
                     .add_extension(x509.SubjectKeyIdentifier.from_public_key(self.key.public_key()), critical=False)
                     .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(self.root_key.public_key()),
                                    critical=False)
                     .sign(self.root_key, hashes.SHA256()))

    def leaf(self, public, names, not_before, ip=None, serial=None):
        sans = [x509.DNSName(n) for n in names]
        if ip:
            sans.append(x509.IPAddress(ipaddress.ip_address(ip)))
        b = (x509.CertificateBuilder()
             .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0])]))
             .issuer_name(self.cert.subject).public_key(public)
             .serial_number(serial or x509.random_serial_number())
             .not_valid_before(not_before).not_valid_after(not_before + self.lifetime)
             .add_extension(x509.SubjectAlternativeName(sans), critical=False)
             .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
             .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
             .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(self.key.public_key()),
                            critical=False))
        return b.sign(self.key, hashes.SHA256())

    def pem(self, cert):
        return cert.public_bytes(serialization.Encoding.PEM)


class State:
    def __init__(self, ca):
        self.ca = ca
        self.lock = threading.RLock()
        self.base = ""
        self.clock = None  # None: the wall clock
        self.nonces = set()
        self.accounts = {}  # kid -> {"jwk", "thumb"}
        self.by_thumb = {}  # thumbprint -> kid
        self.orders = {}  # id -> order
        self.authzs = {}  # id -> authz
        self.challenges = {}  # id -> (authz id)
        self.certs = {}  # id -> (pem chain, cert)
        self.issued = {}  # cert ID -> {"replaced": bool}
        self.txt = {}  # name -> set of values
        self.ari = ("window", "2000-01-01T00:00:00Z", "2000-01-02T00:00:00Z")
        self.ratelimit = None  # None, or seconds text, or ""
        self.badnonces = 0  # good nonces still to refuse

    def now(self):
        if self.clock is not None:
            return datetime.datetime.fromtimestamp(self.clock, datetime.timezone.utc)
        return datetime.datetime.now(datetime.timezone.utc)

    def nonce(self):
        n = b64u(secrets.token_bytes(16))
        with self.lock:
            self.nonces.add(n)
        return n

    def url(self, *parts):
        return self.base + "/" + "/".join(parts)

    def directory(self):
        return {"newNonce": self.url("new-nonce"), "newAccount": self.url("new-account"),
                "newOrder": self.url("new-order"), "revokeCert": self.url("revoke-cert"),
                "keyChange": self.url("key-change"), "renewalInfo": self.url("renewal-info"),
                "meta": {"termsOfService": self.url("terms")}}

    # ---- JWS ----

    def authenticate(self, path, headers, body):
        """(payload bytes, account kid or None, jwk) of a POST, checked as RFC 8555 section 6 asks."""
        if headers.get("Content-Type", "").split(";")[0].strip() != "application/jose+json":
            raise Problem(415, "malformed", "Content-Type must be application/jose+json")
        try:
            jws = json.loads(body)
            if set(jws) != {"protected", "payload", "signature"}:
                raise ValueError("not a flattened JWS")
            prot = json.loads(unb64u(jws["protected"]))
            payload = unb64u(jws["payload"])
            sig = unb64u(jws["signature"])
        except (ValueError, TypeError, KeyError) as e:
            raise Problem(400, "malformed", "JWS: %s" % e)
        alg = prot.get("alg")
        if alg not in ("ES256", "RS256"):
            raise Problem(400, "badSignatureAlgorithm", "alg %r" % alg)
        if ("jwk" in prot) == ("kid" in prot):
            raise Problem(400, "malformed", "exactly one of jwk and kid")
        with self.lock:
            n = prot.get("nonce")
            if n not in self.nonces:
                raise Problem(400, "badNonce", "unknown or used nonce")
            self.nonces.discard(n)
            if self.badnonces > 0:
                self.badnonces -= 1
                raise Problem(400, "badNonce", "nonce refused as asked")
        if prot.get("url") != self.base + path:
            raise Problem(401, "unauthorized", "url header %r is not %r" % (prot.get("url"), self.base + path))
        new_account = path == "/new-account"
        if new_account != ("jwk" in prot):
            raise Problem(400, "malformed", "newAccount takes jwk, other requests kid")
        if new_account:
            jwk, kid = prot["jwk"], None
        else:
            kid = prot["kid"]
            with self.lock:
                acct = self.accounts.get(kid)
            if acct is None:
                raise Problem(400, "accountDoesNotExist", "no account %s" % kid)
            jwk = acct["jwk"]
        verify(alg, public_key(jwk), (jws["protected"] + "." + jws["payload"]).encode(), sig)
        return payload, kid, jwk

    # ---- resources ----

    def new_account(self, payload, jwk):
        req = json.loads(payload or b"{}")
        thumb = thumbprint(jwk)
        with self.lock:
            kid = self.by_thumb.get(thumb)
            if kid is not None:
                emit("account", "existing")
                return 200, {"status": "valid", "orders": kid + "/orders"}, {"Location": kid}
            if req.get("onlyReturnExisting"):
                emit("account", "missing")
                raise Problem(400, "accountDoesNotExist", "no account for this key")
            if req.get("termsOfServiceAgreed") is not True:
                raise Problem(403, "userActionRequired", "the terms of service must be agreed to")
            kid = self.url("acct", str(len(self.accounts) + 1))
            self.accounts[kid] = {"jwk": jwk, "thumb": thumb}
            self.by_thumb[thumb] = kid
        emit("account", "created")
        return 201, {"status": "valid", "orders": kid + "/orders"}, {"Location": kid}

    def new_order(self, payload, kid):
        req = json.loads(payload)
        ids = req.get("identifiers")
        if not isinstance(ids, list) or not ids or any(
                not isinstance(i, dict) or i.get("type") != "dns" or not i.get("value") for i in ids):
            raise Problem(400, "malformed", "identifiers must be a non-empty list of dns identifiers")
        names = [i["value"] for i in ids]
        replaces = req.get("replaces")
        with self.lock:
            limit = self.ratelimit
        if limit is not None:
            emit("ratelimited")
            raise Problem(429, "rateLimited", "too many new orders", {"Retry-After": limit} if limit else {})
        if replaces is not None:
            with self.lock:
                old = self.issued.get(replaces)
                if old is None:
                    raise Problem(400, "malformed", "replaces names no certificate of this CA")
                if old["replaced"]:
                    raise Problem(409, "alreadyReplaced", "that certificate was replaced already")
                if not set(old["names"]) & set(names):
                    raise Problem(400, "malformed", "replaces shares no identifier with the order")
        emit("order", ",".join(names), "replaces=" + (replaces or "-"))
        with self.lock:
            oid = str(len(self.orders) + 1)
            authz_urls = []
            for name in names:
                aid = str(len(self.authzs) + 1)
                wildcard = name.startswith("*.")
                cid = aid
                self.authzs[aid] = {"status": "pending", "value": name[2:] if wildcard else name,
                                    "wildcard": wildcard, "challenge": cid, "token": b64u(secrets.token_bytes(16)),
                                    "kid": kid, "chal_status": "pending"}
                self.challenges[cid] = aid
                authz_urls.append(self.url("authz", aid))
            self.orders[oid] = {"kid": kid, "names": names, "authzs": authz_urls, "replaces": replaces,
                                "cert": None, "expires": self.now() + datetime.timedelta(days=7)}
            return 201, self.order_json(oid), {"Location": self.url("order", oid)}

    def order_status(self, oid):
        o = self.orders[oid]
        st = [self.authzs[u.rsplit("/", 1)[1]]["status"] for u in o["authzs"]]
        if o["cert"]:
            return "valid"
        if "invalid" in st:
            return "invalid"
        if all(s == "valid" for s in st):
            return "ready"
        return "pending"

    def order_json(self, oid):
        o = self.orders[oid]
        j = {"status": self.order_status(oid), "expires": rfc3339(o["expires"]),
             "identifiers": [{"type": "dns", "value": n} for n in o["names"]],
             "authorizations": o["authzs"], "finalize": self.url("finalize", oid)}
        if o["cert"]:
            j["certificate"] = self.url("cert", o["cert"])
        if o["replaces"]:
            j["replaces"] = o["replaces"]
        return j

    def authz_json(self, aid):
        a = self.authzs[aid]
        j = {"status": a["status"], "expires": rfc3339(self.now() + datetime.timedelta(days=7)),
             "identifier": {"type": "dns", "value": a["value"]},
             "challenges": [self.challenge_json(a["challenge"])]}
        if a["wildcard"]:
            j["wildcard"] = True
        return j

    def challenge_json(self, cid):
        a = self.authzs[self.challenges[cid]]
        j = {"type": "dns-01", "url": self.url("chall", cid), "token": a["token"], "status": a["chal_status"]}
        if a.get("error"):
            j["error"] = a["error"]
        return j

    def owned(self, table, key, kid):
        with self.lock:
            if key not in table:
                raise Problem(404, "malformed", "no such resource")
            owner = table[key]["kid"] if table is not self.challenges else self.authzs[table[key]]["kid"]
        if owner != kid:
            raise Problem(403, "unauthorized", "resource of another account")

    def answer_challenge(self, cid, payload, kid):
        self.owned(self.challenges, cid, kid)
        if payload == b"":
            with self.lock:
                return 200, self.challenge_json(cid), {}
        if json.loads(payload) != {}:
            raise Problem(400, "malformed", "a challenge is answered with {}")
        with self.lock:
            aid = self.challenges[cid]
            a = self.authzs[aid]
            if a["status"] == "pending":
                thumb = self.accounts[kid]["thumb"]
                want = b64u(hashlib.sha256((a["token"] + "." + thumb).encode()).digest())
                name = "_acme-challenge." + a["value"]
                if want in self.txt.get(name, set()):
                    a["status"] = a["chal_status"] = "valid"
                else:
                    a["status"] = a["chal_status"] = "invalid"
                    a["error"] = {"type": ERR + "unauthorized", "detail": "no TXT record %s at %s" % (want, name)}
            return 200, self.challenge_json(cid), {"Link": '<%s>;rel="up"' % self.url("authz", aid)}

    def finalize(self, oid, payload, kid):
        self.owned(self.orders, oid, kid)
        with self.lock:
            if self.order_status(oid) != "ready":
                raise Problem(403, "orderNotReady", "order is %s" % self.order_status(oid))
        try:
            csr = x509.load_der_x509_csr(unb64u(json.loads(payload)["csr"]))
        except (ValueError, KeyError, TypeError) as e:
            raise Problem(400, "badCSR", "csr: %s" % e)
        if not csr.is_signature_valid:
            raise Problem(400, "badCSR", "CSR signature does not verify")
        names = set()
        for a in csr.subject.get_attributes_for_oid(NameOID.COMMON_NAME):
            names.add(a.value)
        try:
            names |= set(csr.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
                         .get_values_for_type(x509.DNSName))
        except x509.ExtensionNotFound:
            pass
        with self.lock:
            o = self.orders[oid]
            if names != set(o["names"]):
                raise Problem(400, "badCSR", "CSR names %s, the order %s" % (sorted(names), sorted(o["names"])))
            # Two issuances with a 64-bit serial whose top bit is set (its DER content starts with
            # a zero byte), then two with a 63-bit one, and so on: certificate IDs of both kinds.
            wide = (len(self.issued) // 2) % 2 == 0
            serial = (1 << 63 | secrets.randbits(63)) if wide else (1 << 62 | secrets.randbits(62))
            leaf = self.ca.leaf(csr.public_key(), o["names"], self.now(), serial=serial)
            cid = cert_id(leaf)
            self.issued[cid] = {"replaced": False, "names": o["names"]}
            if o["replaces"]:
                self.issued[o["replaces"]]["replaced"] = True
            self.certs[oid] = self.ca.pem(leaf) + self.ca.pem(self.ca.cert)
            o["cert"] = oid
            o["kid"] = kid
        emit("issued", cid)
        with self.lock:
            return 200, self.order_json(oid), {"Location": self.url("order", oid)}

    def renewal_info(self, cid):
        with self.lock:
            known = cid in self.issued
            mode = self.ari
        emit("renewalInfo", cid, "known" if known else "unknown")
        if not known:
            raise Problem(404, "malformed", "no certificate with this ID")
        if mode[0] == "status":
            raise Problem(int(mode[1]), "serverInternal", "renewal information unavailable")
        if mode[0] == "malformed":
            return 200, b'{"suggestedWindow": {"start": ', {"Retry-After": "21600"}
        return 200, {"suggestedWindow": {"start": mode[1], "end": mode[2]}}, {"Retry-After": "21600"}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers, ctype="application/json"):
        st = self.server.state
        if isinstance(body, dict):
            body = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Replay-Nonce", st.nonce())
        self.send_header("Cache-Control", "no-store")
        self.send_header("Link", '<%s>;rel="index"' % st.url("directory"))
        for k, v in headers.items():
            self.send_header(k, v)
        if body is not None:
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body or b"")))
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def problem(self, p):
        emit("refused", p.status, p.kind, p.detail.replace("\n", " "))
        self.reply(p.status, {"type": ERR + p.kind, "detail": p.detail, "status": p.status}, p.headers,
                   "application/problem+json")

    def do_HEAD(self):
        if self.path == "/new-nonce":
            return self.reply(200, None, {})
        self.reply(405, None, {})

    def do_GET(self):
        st = self.server.state
        try:
            if self.path == "/directory":
                return self.reply(200, st.directory(), {})
            if self.path == "/new-nonce":
                return self.reply(204, None, {})
            if self.path.startswith("/renewal-info/"):
                status, body, headers = st.renewal_info(self.path[len("/renewal-info/"):])
                return self.reply(status, body, headers)
            raise Problem(405, "malformed", "resources are read by POST-as-GET")
        except Problem as p:
            self.problem(p)

    def do_POST(self):
        st = self.server.state
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        try:
            payload, kid, jwk = st.authenticate(self.path, self.headers, body)
            parts = self.path.strip("/").split("/")
            if self.path == "/new-account":
                return self.reply(*st.new_account(payload, jwk))
            if self.path == "/new-order":
                return self.reply(*st.new_order(payload, kid))
            if len(parts) != 2:
                raise Problem(404, "malformed", "no such resource")
            kind, rid = parts
            if kind == "chall":
                return self.reply(*st.answer_challenge(rid, payload, kid))
            if kind == "finalize":
                return self.reply(*st.finalize(rid, payload, kid))
            if payload != b"":
                raise Problem(400, "malformed", "POST-as-GET takes an empty payload")
            if kind == "order":
                st.owned(st.orders, rid, kid)
                with st.lock:
                    return self.reply(200, st.order_json(rid), {})
            if kind == "authz":
                st.owned(st.authzs, rid, kid)
                with st.lock:
                    return self.reply(200, st.authz_json(rid), {})
            if kind == "cert":
                with st.lock:
                    pem = st.certs.get(rid)
                    owner = st.orders.get(rid, {}).get("kid")
                if pem is None:
                    raise Problem(404, "malformed", "no such certificate")
                if owner != kid:
                    raise Problem(403, "unauthorized", "certificate of another account")
                return self.reply(200, pem, {}, "application/pem-certificate-chain")
            raise Problem(404, "malformed", "no such resource")
        except json.JSONDecodeError as e:
            self.problem(Problem(400, "malformed", "payload: %s" % e))
        except Problem as p:
            self.problem(p)


def command(st, words):
    with st.lock:
        if words[0] == "clock":
            st.clock = int(words[1])
        elif words[0] == "txt":
            st.txt.setdefault(words[1], set()).add(words[2])
        elif words[0] == "ari":
            st.ari = tuple(words[1:])
        elif words[0] == "ratelimit":
            st.ratelimit = {"off": None, "none": ""}.get(words[1], words[1])
        elif words[0] == "badnonce":
            st.badnonces = int(words[1])
        else:
            raise ValueError("unknown command %r" % words[0])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ca-cert", required=True)
    ap.add_argument("--ca-key", required=True)
    ap.add_argument("--lifetime-days", type=int, default=90)
    args = ap.parse_args()
    ca = CA(args)
    st = State(ca)

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    srv.state = st
    port = srv.server_address[1]
    st.base = "https://127.0.0.1:%d" % port
    own_key = ec.generate_private_key(ec.SECP256R1())
    own = ca.leaf(own_key.public_key(), ["localhost"], datetime.datetime.now(datetime.timezone.utc)
                  - datetime.timedelta(hours=1), ip="127.0.0.1")
    with tempfile.TemporaryDirectory() as d:
        cp, kp = os.path.join(d, "c.pem"), os.path.join(d, "k.pem")
        with open(cp, "wb") as f:
            f.write(ca.pem(own) + ca.pem(ca.cert))
        with open(kp, "wb") as f:
            f.write(own_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                          serialization.NoEncryption()))
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cp, kp)
    # The handshake waits for the request's own thread, so one stalled client stalls nothing else.
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    emit("port", port)
    for line in sys.stdin:
        words = line.split()
        if words:
            command(st, words)
        emit("OK")
    srv.shutdown()


main()
