"""Reads snapshot JSON with Python's json module: one document per input line, printed back with
sorted keys and no spaces, or "error <message>" for a line it refuses."""
import json
import sys

with open(sys.argv[1], encoding='utf-8') as f:
    for line in f:
        try:
            print(json.dumps(json.loads(line), sort_keys=True, separators=(',', ':')))
        except ValueError as e:
            print('error', e)
