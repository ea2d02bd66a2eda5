"""Checks LooseJSON verdicts against Python's json module.

Each input line is "<kind> h<document hex> h<standard form hex> or - and h<plain value hex>". Kind G is a
generated document with extras: it must be accepted, and its standard form must keep its length and
line feeds and read as the plain value. Kind M is a mutated document without extras: it must be
accepted exactly when json.loads accepts it, and then read as the same value. Prints the
disagreements and a last line "checked N disagreements M".
"""
import json
import sys


def no_constants(name):
    raise ValueError(name)


def parse(text):
    return json.loads(text, parse_constant=no_constants)


def main(path):
    checked = bad = 0
    with open(path) as f:
        for line in f:
            kind, *fields = line.split()
            doc_hex, std_hex, plain_hex = (f if f == '-' else f[1:] for f in fields)
            doc = bytes.fromhex(doc_hex)
            checked += 1
            if kind == 'G':
                if std_hex == '-':
                    bad += 1
                    print('refused generated document', doc)
                    continue
                std = bytes.fromhex(std_hex)
                lf = [i for i, b in enumerate(doc) if b == 10]
                if len(std) != len(doc) or lf != [i for i, b in enumerate(std) if b == 10]:
                    bad += 1
                    print('layout changed', doc, std)
                    continue
                if parse(std.decode('utf-8')) != parse(bytes.fromhex(plain_hex).decode('utf-8')):
                    bad += 1
                    print('value differs', doc, std)
                continue
            try:
                want = parse(doc.decode('utf-8'))
                valid = True
            except ValueError:
                valid = False
            if valid != (std_hex != '-'):
                bad += 1
                print('validity: python says', valid, 'for', doc)
            elif valid and parse(bytes.fromhex(std_hex).decode('utf-8')) != want:
                bad += 1
                print('value differs', doc)
    print('checked', checked, 'disagreements', bad)


if __name__ == '__main__':
    main(sys.argv[1])
