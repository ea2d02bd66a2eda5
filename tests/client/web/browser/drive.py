#!/usr/bin/python3
"""Drives headless Chromium over its DevTools protocol against the device web interface.

Usage: drive.py PHASE BASE ATTACKER PROFILE_DIR
PHASE "main": page, cookie, the page's own POST, a cross-port POST. PHASE "tampered": CSP only.
Prints one JSON object with what it saw.
"""
import base64
import json
import subprocess
import sys
import time
import urllib.request

import websocket

phase, base, attacker, profile = sys.argv[1:5]
port = 9222
proc = subprocess.Popen([
    "chromium", "--headless", "--no-sandbox", "--disable-background-networking",
    "--disable-component-update", "--no-first-run", "--disable-gpu",
    "--remote-debugging-port=%d" % port, "--user-data-dir=" + profile, "about:blank",
], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
out = {}
try:
    deadline = time.time() + 30
    targets = None
    while time.time() < deadline:
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=2) as r:
                targets = [t for t in json.load(r) if t.get("type") == "page"]
            if targets:
                break
        except OSError:
            pass
        time.sleep(0.2)
    ws = websocket.create_connection(targets[0]["webSocketDebuggerUrl"], timeout=30)
    next_id = [0]
    events = []

    replies = {}
    paused = []

    def call(method, **params):
        next_id[0] += 1
        my = next_id[0]
        ws.send(json.dumps({"id": my, "method": method, "params": params}))
        while my not in replies:
            m = json.loads(ws.recv())
            if "id" in m:
                replies[m["id"]] = m
            elif m.get("method") == "Fetch.requestPaused":
                # Read the reply's body while it is held, then let it go on to the page.
                p = m["params"]
                if "responseStatusCode" not in p:
                    paused.append({"status": None, "body": p.get("responseErrorReason")})
                    call("Fetch.continueRequest", requestId=p["requestId"])
                    continue
                b = call("Fetch.getResponseBody", requestId=p["requestId"])
                body = b.get("body", "")
                if b.get("base64Encoded"):
                    body = base64.b64decode(body).decode("utf-8", "replace")
                paused.append({"status": p.get("responseStatusCode"), "body": body})
                call("Fetch.continueRequest", requestId=p["requestId"])
            else:
                events.append(m)
        m = replies.pop(my)
        if "error" in m:
            raise RuntimeError("%s: %s" % (method, m["error"]))
        return m.get("result", {})

    def evaluate(expr):
        r = call("Runtime.evaluate", expression=expr, awaitPromise=True, returnByValue=True)
        return r.get("result", {}).get("value")

    def wait_for(expr, seconds=15):
        end = time.time() + seconds
        while time.time() < end:
            v = evaluate(expr)
            if v:
                return v
            time.sleep(0.1)
        return None

    def csp_messages():
        texts = []
        for e in events:
            if e.get("method") == "Log.entryAdded":
                texts.append(e["params"]["entry"].get("text", ""))
            elif e.get("method") == "Runtime.consoleAPICalled":
                texts.extend(str(a.get("value", "")) for a in e["params"].get("args", []))
            elif e.get("method") == "Runtime.exceptionThrown":
                texts.append(json.dumps(e["params"]))
        return [t for t in texts if "Content Security Policy" in t or "Content-Security-Policy" in t]

    for d in ("Page", "Runtime", "Log", "Network"):
        call(d + ".enable")
    call("Page.navigate", url=base + "/")
    out["deviceName"] = wait_for("(document.getElementById('device-name')||{}).textContent||''")
    # Let late console messages arrive.
    evaluate("new Promise(r => setTimeout(r, 500))")
    out["cspViolations"] = csp_messages()
    if phase == "main":
        out["sessionNew"] = evaluate("fetch('./api/auth/session/new').then(r => r.status)")
        cookies = call("Network.getCookies", urls=[base + "/"])["cookies"]
        out["cookies"] = [c for c in cookies if c["name"] == "CV-Web-Session"]
        out["ownPost"] = evaluate(
            "fetch('./api/routes', {method: 'POST', headers: {'Content-Type': 'application/json'},"
            " body: JSON.stringify({SetRoutes: true, AdvertiseRoutes: []})}).then(r => r.status)")
        call("Page.navigate", url=attacker + "/")
        wait_for("document.readyState === 'complete'")
        events.clear()
        evaluate("fetch('%s/api/routes', {method: 'POST', mode: 'no-cors', credentials: 'include',"
                 " headers: {'Content-Type': 'text/plain'}, body: JSON.stringify({SetRoutes: true})})"
                 ".then(() => 1, () => 0)" % base)
        # The reply itself is withheld from the page (Cross-Origin-Resource-Policy); its status is
        # what the browser received, as DevTools reports it.
        ids = set()
        status = None
        end = time.time() + 10
        while status is None and time.time() < end:
            for e in events:
                p = e.get("params", {})
                if e.get("method") == "Network.requestWillBeSent" and p["request"]["url"].endswith("/api/routes"):
                    ids.add(p["requestId"])
                if e.get("method") == "Network.responseReceivedExtraInfo" and p.get("requestId") in ids:
                    status = p.get("statusCode")
            if status is None:
                evaluate("new Promise(r => setTimeout(r, 100))")
        out["crossStatus"] = status
    ws.close()
finally:
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
print(json.dumps(out))
