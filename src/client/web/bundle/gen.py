#!/usr/bin/env python3
"""Builds the web interface bundle and writes it out as C++ source.

The script and stylesheet are stored only as zstd copies, the font as WOFF2 of DejaVu Sans; asset
names carry a hash of their content, which the page and the stylesheet refer to.
"""
import hashlib
import os
import subprocess
import sys
import tempfile


def run(*args, stdin=None):
    return subprocess.run(args, input=stdin, check=True, stdout=subprocess.PIPE).stdout


def hashed(stem, ext, data):
    return "%s-%s%s" % (stem, hashlib.sha256(data).hexdigest()[:10], ext)


def main():
    src, font, out = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as tmp:
        ttf = os.path.join(tmp, "DejaVuSans.ttf")
        with open(font, "rb") as f, open(ttf, "wb") as g:
            g.write(f.read())
        run("woff2_compress", ttf)
        with open(os.path.join(tmp, "DejaVuSans.woff2"), "rb") as f:
            woff2 = f.read()
    font_name = hashed("DejaVuSans", ".woff2", woff2)
    with open(os.path.join(src, "app.css"), "rb") as f:
        css = f.read().replace(b"@FONT@", font_name.encode())
    with open(os.path.join(src, "app.js"), "rb") as f:
        js = f.read()
    css_name = hashed("index", ".css", css)
    js_name = hashed("index", ".js", js)
    with open(os.path.join(src, "index.html"), "rb") as f:
        page = (f.read().replace(b"@FONT@", font_name.encode())
                .replace(b"@CSS@", css_name.encode()).replace(b"@JS@", js_name.encode()))
    files = [
        ("build/index.html", page),
        ("build/assets/" + font_name, woff2),
        ("build/assets/" + js_name + ".zst", run("zstd", "-19", "-q", "-c", stdin=js)),
        ("build/assets/" + css_name + ".zst", run("zstd", "-19", "-q", "-c", stdin=css)),
    ]
    lines = ['// Generated from src/client/web/bundle; do not edit.',
             '#include "client/web/bundle.h"', '', 'namespace hollin::web {', 'namespace {']
    for i, (_, data) in enumerate(files):
        lines.append("const unsigned char f%d[] = {" % i)
        for j in range(0, len(data), 20):
            lines.append("  " + ",".join(str(b) for b in data[j:j + 20]) + ",")
        lines.append("  0};")
    lines.append("}  // namespace")
    lines.append("const BundleFile kBundle[] = {")
    for i, (name, data) in enumerate(files):
        lines.append('  {"%s", f%d, %d},' % (name, i, len(data)))
    lines.append("};")
    lines.append("const size_t kBundleLen = %d;" % len(files))
    lines.append("}  // namespace hollin::web")
    tmp_out = out + ".tmp"
    with open(tmp_out, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp_out, out)


main()
