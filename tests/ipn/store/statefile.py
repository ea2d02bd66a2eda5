# Prints a table of state-store entries ("key<TAB>hex value" lines), a line "--", then the state
# file Python's json module writes for them, so the store's file can be compared byte for byte.
import base64
import json

entries = {
    "_machinekey": b"privkey:" + bytes(range(32)),
    "_current-profile": b"1a2b",
    "empty": b"",
    "_serve/1a2b": b"{}",
    "unicode-\u00e9": bytes([0, 255, 10, 13]),
    "Z": b"a" * 70,
}
for k in sorted(entries):
    print(k + "\t" + entries[k].hex())
print("--")
doc = {k: base64.b64encode(v).decode() for k, v in entries.items()}
print(json.dumps(doc, indent=2, sort_keys=True, ensure_ascii=False))
