#!/usr/bin/python3
"""An independent codec of disco plaintext messages, written from the message tables.

  discooracle.py gen SEED N   prints N random messages as "<hex> <canonical text>"
  discooracle.py parse        reads hex plaintexts from stdin, prints their canonical texts

The canonical text is shared with the C++ test; addresses print as "<family>:<16 bytes hex>:<port>".
"""
import ipaddress
import random
import struct
import sys

EP_LEN = 18
FIXED_EP = 32 * 3 + 8 + 4 + 8 + 8


class Short(Exception):
    pass


def enc_addr(ip, port):
    a = ipaddress.ip_address(ip)
    if a.version == 4:
        a = ipaddress.IPv6Address(b"\x00" * 10 + b"\xff\xff" + a.packed)
    return a.packed + struct.pack(">H", port)


def dec_addr(b):
    a = ipaddress.IPv6Address(b[:16])
    if a.ipv4_mapped is not None:
        a = a.ipv4_mapped
    return (a, struct.unpack(">H", b[16:18])[0])


def addr_text(ap):
    a, port = ap
    fam = "4" if a.version == 4 else "6"
    packed = a.packed if a.version == 6 else b"\x00" * 10 + b"\xff\xff" + a.packed
    return "%s:%s:%d" % (fam, packed.hex(), port)


def addrs_text(aps):
    return "[" + ",".join(addr_text(x) for x in aps) + "]"


def enc_ep(e):
    out = e["server"] + e["c0"] + e["c1"]
    out += struct.pack(">QIqq", e["lamport"], e["vni"], e["bind"], e["steady"])
    for ip, port in e["addrs"]:
        out += enc_addr(ip, port)
    return out


def dec_ep(b):
    if len(b) < FIXED_EP + EP_LEN or (len(b) - FIXED_EP) % EP_LEN:
        raise Short()
    lamport, vni, bind, steady = struct.unpack(">QIqq", b[96:124])
    addrs = [dec_addr(b[i:i + EP_LEN]) for i in range(FIXED_EP, len(b), EP_LEN)]
    return "ep server=%s c0=%s c1=%s lamport=%d vni=%d bind=%d steady=%d eps=%s" % (
        b[0:32].hex(), b[32:64].hex(), b[64:96].hex(), lamport, vni, bind, steady,
        addrs_text(addrs))


def parse(p):
    if len(p) < 2:
        raise Short()
    t, ver, body = p[0], p[1], p[2:]
    if t == 1:
        if len(body) < 12:
            raise Short()
        tx, rest = body[:12], body[12:]
        nk = "0"
        if len(rest) >= 32 and any(rest[:32]):
            nk, rest = rest[:32].hex(), rest[32:]
        return "ping tx=%s nodekey=%s padding=%d" % (tx.hex(), nk, len(rest))
    if t == 2:
        if len(body) < 30:
            raise Short()
        return "pong tx=%s src=%s" % (body[:12].hex(), addr_text(dec_addr(body[12:30])))
    if t == 3:
        if ver != 0 or not body or len(body) % EP_LEN:
            return "cmm eps=[]"
        return "cmm eps=" + addrs_text(dec_addr(body[i:i + EP_LEN])
                                        for i in range(0, len(body), EP_LEN))
    if t in (4, 5, 6):
        if len(body) < 72:
            raise Short()
        vni, gen = struct.unpack(">II", body[:8])
        return "bind%d vni=%d gen=%d remote=%s challenge=%s" % (
            t, vni, gen, body[8:40].hex(), body[40:72].hex())
    if t == 7:
        if ver != 0:
            return "via " + zero_ep()
        return "via " + dec_ep(body)
    if t == 8:
        if ver != 0:
            return "allocreq c0=%s c1=%s gen=0" % ("00" * 32, "00" * 32)
        if len(body) < 68:
            raise Short()
        return "allocreq c0=%s c1=%s gen=%d" % (
            body[:32].hex(), body[32:64].hex(), struct.unpack(">I", body[64:68])[0])
    if t == 9:
        if ver != 0:
            return "allocresp gen=0 " + zero_ep()
        if len(body) < 4:
            raise Short()
        return "allocresp gen=%d %s" % (struct.unpack(">I", body[:4])[0], dec_ep(body[4:]))
    return "error unknown message type 0x%02x" % t


def zero_ep():
    z = "00" * 32
    return "ep server=%s c0=%s c1=%s lamport=0 vni=0 bind=0 steady=0 eps=[]" % (z, z, z)


def rand_addr(r):
    if r.random() < 0.5:
        ip = str(ipaddress.IPv4Address(r.getrandbits(32)))
    else:
        ip = str(ipaddress.IPv6Address(r.getrandbits(128)))
    return (ip, r.getrandbits(16))


def rand_ep(r):
    return {"server": r.randbytes(32), "c0": r.randbytes(32), "c1": r.randbytes(32),
            "lamport": r.getrandbits(64), "vni": r.getrandbits(32),
            "bind": r.getrandbits(64) - (1 << 63), "steady": r.getrandbits(64) - (1 << 63),
            "addrs": [rand_addr(r) for _ in range(r.randint(1, 4))]}


def gen(r, t):
    h = bytes([t, 0])
    if t == 1:
        tx = r.randbytes(12)
        key = r.randbytes(32) if r.random() < 0.5 else b""
        return h + tx + key + b"\x00" * r.randint(0, 64)
    if t == 2:
        return h + r.randbytes(12) + enc_addr(*rand_addr(r))
    if t == 3:
        return h + b"".join(enc_addr(*rand_addr(r)) for _ in range(r.randint(0, 5)))
    if t in (4, 5, 6):
        return h + struct.pack(">II", r.getrandbits(32), r.getrandbits(32)) + r.randbytes(64)
    if t == 7:
        return h + enc_ep(rand_ep(r))
    if t == 8:
        return h + r.randbytes(64) + struct.pack(">I", r.getrandbits(32))
    return h + struct.pack(">I", r.getrandbits(32)) + enc_ep(rand_ep(r))


def canonical(p):
    try:
        return parse(p)
    except Short:
        return "error short message"


def main():
    if sys.argv[1] == "gen":
        r = random.Random(int(sys.argv[2]))
        for i in range(int(sys.argv[3])):
            p = gen(r, i % 9 + 1)
            print(p.hex(), canonical(p))
    else:
        for line in sys.stdin:
            print(canonical(bytes.fromhex(line.strip())))


main()
