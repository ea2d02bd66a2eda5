#!/usr/bin/env python3
"""A NAT-PMP (RFC 6886) and PCP (RFC 6887) gateway on loopback, scripted over stdin.

Prints "PORT <n>" once its socket is bound, then one line per event on stdout:
  REQ <hex>          a request arrived (from the client's address)
  OK                 a command was applied
Commands (one per line on stdin):
  epoch N            seconds since the gateway's epoch in every reply
  pubip A            the external IPv4 address
  mode both|pmp|pcp|silent
                     which protocol versions are answered
  pmpresult N        result code of NAT-PMP mapping replies
  mangle LEN OP [ARG] [then]
                     applies to the reply to the next request of LEN bytes:
                     truncate N | extend N | flipnonce | replace HEX | drop;
                     with "then", the proper reply follows the mangled one
  forgenext ADDR PORT HEX
                     before answering the next request, send HEX from ADDR:PORT to its sender
  hold / release     queue replies instead of sending them / send the queued ones
"""
import argparse
import socket
import struct
import sys
import threading
import time

lock = threading.Lock()
state = {
    "epoch": 1000,
    "pubip": "203.0.113.5",
    "mode": "both",
    "pmpresult": 0,
    "mangle": {},
    "forge": [],
    "hold": False,
    "held": [],
    "next_port": 40000,
    "maps": {},  # (proto, internal port) -> external port
}
out_lock = threading.Lock()


def emit(line):
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def external_port(key, suggested):
    if key in state["maps"]:
        return state["maps"][key]
    port = suggested if suggested else state["next_port"]
    if not suggested:
        state["next_port"] += 1
    state["maps"][key] = port
    return port


def pmp_reply(req):
    """RFC 6886: version 0. Section 3.2 (external address) and 3.3 (mappings)."""
    if len(req) < 2:
        return None
    op = req[1]
    epoch = state["epoch"]
    if op == 0:
        if len(req) != 2:
            return None
        return struct.pack(">BBHI", 0, 128, 0, epoch) + socket.inet_aton(state["pubip"])
    if op in (1, 2):
        if len(req) != 12:
            return None
        internal, suggested, lifetime = struct.unpack(">HHI", req[4:12])
        key = (op, internal)
        if lifetime == 0:
            # Section 3.4: a deletion answers with external port 0 and lifetime 0.
            if internal == 0:
                state["maps"] = {k: v for k, v in state["maps"].items() if k[0] != op}
            else:
                state["maps"].pop(key, None)
            return struct.pack(">BBHIHHI", 0, 128 + op, 0, epoch, internal, 0, 0)
        res = state["pmpresult"]
        ext = 0 if res else external_port(key, suggested)
        return struct.pack(">BBHIHHI", 0, 128 + op, res, epoch, internal, ext, 0 if res else lifetime)
    # Section 3.5: unsupported opcode.
    return struct.pack(">BBHI", 0, 128 + op, 5, epoch) + bytes(4)


def pcp_reply(req):
    """RFC 6887: version 2. Section 7.2 (response header), 11 (MAP), 14.1 (ANNOUNCE)."""
    if len(req) < 24 or len(req) > 1100:
        return None
    op = req[1] & 0x7F
    epoch = state["epoch"]
    header = lambda result, lifetime: struct.pack(">BBBBII", 2, 0x80 | op, 0, result, lifetime, epoch) + bytes(12)
    if op == 0:
        return header(0, 0)
    if op == 1:
        if len(req) < 60:
            return header(3, 0)  # MALFORMED_REQUEST
        lifetime = struct.unpack(">I", req[4:8])[0]
        nonce = req[24:36]
        proto = req[36]
        internal, suggested = struct.unpack(">HH", req[40:44])
        key = (proto, internal)
        if lifetime == 0:
            state["maps"].pop(key, None)
            ext, addr = 0, bytes(16)
        else:
            ext = external_port(key, suggested)
            addr = bytes(10) + b"\xff\xff" + socket.inet_aton(state["pubip"])
        return header(0, lifetime) + nonce + struct.pack(">B3xHH", proto, internal, ext) + addr
    return header(1, 0)  # UNSUPP_OPCODE


def apply_mangle(rep, m):
    op = m[0]
    if op == "truncate":
        return rep[: int(m[1])]
    if op == "extend":
        return rep + bytes(int(m[1]))
    if op == "flipnonce":
        return rep[:24] + bytes(b ^ 0xFF for b in rep[24:36]) + rep[36:]
    if op == "replace":
        return bytes.fromhex(m[1])
    if op == "drop":
        return None
    return rep


def forge_socket(addr, port, cache={}):
    key = (addr, port)
    if key not in cache:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((addr, port))
        cache[key] = s
    return cache[key]


def serve(sock):
    while True:
        data, peer = sock.recvfrom(2048)
        emit("REQ " + data.hex())
        with lock:
            for addr, port, payload in state["forge"]:
                forge_socket(addr, port).sendto(payload, peer)
            state["forge"] = []
            mode = state["mode"]
            rep = None
            if data[:1] == b"\x00" and mode in ("both", "pmp"):
                rep = pmp_reply(data)
            elif data[:1] == b"\x02" and mode in ("both", "pcp"):
                rep = pcp_reply(data)
            m = state["mangle"].pop(len(data), None)
            reps = [rep]
            if rep is not None and m:
                then = m[-1] == "then"
                mangled = apply_mangle(rep, m[:-1] if then else m)
                reps = [mangled, rep] if then else [mangled]
            reps = [r for r in reps if r is not None]
            if state["hold"]:
                state["held"].extend((r, peer) for r in reps)
                continue
        for r in reps:
            sock.sendto(r, peer)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--addr", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.addr, args.port))
    threading.Thread(target=serve, args=(sock,), daemon=True).start()
    emit("PORT %d" % sock.getsockname()[1])
    for line in sys.stdin:
        w = line.split()
        if not w:
            continue
        with lock:
            if w[0] in ("epoch", "pmpresult"):
                state[w[0]] = int(w[1])
            elif w[0] == "pubip":
                state["pubip"] = w[1]
            elif w[0] == "mode":
                state["mode"] = w[1]
            elif w[0] == "mangle":
                state["mangle"][int(w[1])] = w[2:]
            elif w[0] == "forgenext":
                state["forge"].append((w[1], int(w[2]), bytes.fromhex(w[3])))
            elif w[0] == "hold":
                state["hold"] = True
            elif w[0] == "release":
                state["hold"] = False
                for rep, peer in state["held"]:
                    sock.sendto(rep, peer)
                state["held"] = []
        emit("OK")


if __name__ == "__main__":
    main()
