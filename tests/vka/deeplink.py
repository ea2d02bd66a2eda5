#!/usr/bin/python3
# Makes device-signing links the way their writers do, from the format's own rules: HMAC-SHA256
# keyed with StateID1 as 8 little-endian bytes over nk, vp, dn, os and em joined without
# separators. Usage: deeplink.py STATEID1 NK VP DN OS EM
import hashlib
import hmac
import struct
import sys
import urllib.parse

state_id, nk, vp, dn, os_name, em = sys.argv[1:7]
key = struct.pack("<Q", int(state_id))
mac = hmac.new(key, (nk + vp + dn + os_name + em).encode(), hashlib.sha256).hexdigest()
q = {"nk": nk, "vp": vp, "dn": dn, "em": em, "hm": mac}
if os_name:
    q["os"] = os_name
print("corvane://sign-device/v1/?" + urllib.parse.urlencode(q))
