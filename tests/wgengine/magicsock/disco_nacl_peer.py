#!/usr/bin/env python3
"""A disco peer written from the message format with PyNaCl: it opens the packets the magic
socket sent and seals packets for it to receive.

in:  lines "name hex" (our_public, peer_private) and "pkt <label> <hex>" for each captured packet.
out: "pkt <label> <geneve text or -> <sender ok> <nonce> <parsed text>" for each packet, then the
     packets it made: "ping", "txid", "tampered", "unknown", "badparse", each a hex line.
"""
import os
import struct
import subprocess
import sys

import nacl.public
import nacl.secret

MAGIC = bytes([0x43, 0x56, 0xF0, 0x9F, 0x92, 0xAC])
ORACLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support",
                      "discooracle", "discooracle.py")


def parse_all(plains):
    out = subprocess.run([sys.executable, ORACLE, "parse"], input="".join(p.hex() + "\n" for p in plains),
                         capture_output=True, text=True, check=True).stdout
    return out.splitlines()


def seal(box, sender_pub, plain):
    return MAGIC + bytes(sender_pub) + bytes(box.encrypt(plain))


def main():
    names, pkts = {}, []
    with open(sys.argv[1]) as f:
        for line in f:
            parts = line.split()
            if parts[0] == "pkt":
                pkts.append((parts[1], bytes.fromhex(parts[2])))
            else:
                names[parts[0]] = bytes.fromhex(parts[1])
    ours = nacl.public.PublicKey(names["our_public"])
    peer = nacl.public.PrivateKey(names["peer_private"])
    box = nacl.secret.SecretBox(nacl.public.Box(peer, ours).shared_key())

    lines, plains, nonces = [], [], set()
    for label, p in pkts:
        gen = "-"
        # A Geneve header: version 0, protocol 0x7A11, then the 24-bit VNI.
        if p[:6] != MAGIC:
            flags, proto, vni = p[1], struct.unpack(">H", p[2:4])[0], int.from_bytes(p[4:7], "big")
            gen = "geneve:proto=%04x,control=%d,vni=%d" % (proto, (flags >> 7) & 1, vni)
            p = p[8:]
        if p[:6] != MAGIC:
            lines.append((label, gen, "badmagic", "-"))
            plains.append(b"")
            continue
        sender_ok = "sender-ok" if p[6:38] == names["our_public"] else "sender-bad"
        nonce = p[38:62]
        nonces.add(nonce)
        plains.append(box.decrypt(p[38:]))
        lines.append((label, gen, sender_ok, nonce.hex()))
    parsed = parse_all(plains) if plains else []
    with open(sys.argv[2], "w") as out:
        for (label, gen, ok, nonce), text in zip(lines, parsed):
            out.write("pkt %s %s %s %s %s\n" % (label, gen, ok, nonce, text.replace(" ", "_")))
        out.write("distinct_nonces %d\n" % len(nonces))
        txid = os.urandom(12)
        ping = bytes([1, 0]) + txid + bytes(32)  # no node key, no padding
        good = seal(box, peer.public_key, ping)
        tampered = bytearray(good)
        tampered[-1] ^= 1
        stranger = nacl.public.PrivateKey.generate()
        sbox = nacl.secret.SecretBox(nacl.public.Box(stranger, ours).shared_key())
        out.write("ping %s\n" % good.hex())
        out.write("txid %s\n" % txid.hex())
        out.write("tampered %s\n" % bytes(tampered).hex())
        out.write("unknown %s\n" % seal(sbox, stranger.public_key, ping).hex())
        out.write("badparse %s\n" % seal(box, peer.public_key, bytes([0x7F, 0])).hex())


main()
