"""Checks the C++ reader's verdicts against Python's json module.

Each input line is "<document hex> <re-encoding hex>" where the re-encoding is "-" when the C++
reader refused the document. Prints the disagreements and a last line "checked N disagreements M".
"""
import json
import re
import sys

SURROGATE = re.compile('[\ud800-\udfff]')


def no_constants(name):
    raise ValueError(name)


def parse(text):
    return json.loads(text, parse_constant=no_constants)


def normalized(value):
    # Lone surrogate escapes read as U+FFFD on our side, as in the reference implementation.
    return json.loads(SURROGATE.sub('\ufffd', json.dumps(value, ensure_ascii=False)))


def main(path):
    checked = bad = 0
    with open(path) as f:
        for line in f:
            doc_hex, ours_hex = line.split()
            doc = bytes.fromhex(doc_hex)
            checked += 1
            try:
                want = normalized(parse(doc.decode('utf-8')))
                valid = True
            except ValueError:
                valid = False
            if valid != (ours_hex != '-'):
                bad += 1
                print('validity: python says', valid, 'for', doc)
            elif valid:
                got = parse(bytes.fromhex(ours_hex).decode('utf-8'))
                if got != want and want == want:  # NaN never equals itself
                    bad += 1
                    print('value of', doc, 'read as', bytes.fromhex(ours_hex))
            if bad >= 20:
                break
    print('checked', checked, 'disagreements', bad)


main(sys.argv[1])
