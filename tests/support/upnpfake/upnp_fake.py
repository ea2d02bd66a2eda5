#!/usr/bin/env python3
"""A UPnP Internet Gateway Device on loopback, written from the UPnP Device Architecture 1.1
(SSDP search replies, the device description, SOAP control with UPnPError faults) and the IGD
WANIPConnection/WANPPPConnection service templates. Scripted over stdin.

Prints "PORTS <ssdp> <http>" once bound, then:
  SOAP <path> <action> <k=v,...>   a control request arrived
  OK                               a command was applied
Commands:
  services SPEC[;SPEC...]   the connection services, each TYPE,PATH,STATUS,EXTIP; TYPE is
                            ip1 | ip2 | ppp1 | legacyip | legacyppp
  addresults C[,C...]       results of the next AddPortMapping requests (0 = success)
  locations HOST[,HOST...]  one search reply per host, naming http://HOST:<http>/rootDesc.xml
  copies N                  send every search reply N times with distinct USNs
"""
import http.server
import re
import socket
import sys
import threading

TYPES = {
    "ip1": "urn:schemas-upnp-org:service:WANIPConnection:1",
    "ip2": "urn:schemas-upnp-org:service:WANIPConnection:2",
    "ppp1": "urn:schemas-upnp-org:service:WANPPPConnection:1",
    "legacyip": "urn:dslforum-org:service:WANIPConnection:1",
    "legacyppp": "urn:dslforum-org:service:WANPPPConnection:1",
}

lock = threading.Lock()
state = {
    "services": [("ip1", "/ctl/ip1", "Connected", "198.51.100.20")],
    "addresults": [],
    "locations": ["127.0.0.1"],
    "copies": 1,
    "next_reserved": 50000,
}
out_lock = threading.Lock()


def emit(line):
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def description():
    with lock:
        services = list(state["services"])
    svc = "".join(
        "<service><serviceType>%s</serviceType><serviceId>urn:upnp-org:serviceId:%s</serviceId>"
        "<SCPDURL>/scpd.xml</SCPDURL><controlURL>%s</controlURL><eventSubURL>/evt</eventSubURL></service>"
        % (TYPES[t], path.strip("/").replace("/", "_"), path)
        for t, path, _, _ in services
    )
    return (
        '<?xml version="1.0"?>\n<root xmlns="urn:schemas-upnp-org:device-1-0">'
        "<specVersion><major>1</major><minor>1</minor></specVersion>"
        "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
        "<friendlyName>loopback gateway</friendlyName><manufacturer>hollin tests</manufacturer>"
        "<UDN>uuid:00000000-0000-0000-0000-000000000001</UDN>"
        "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
        "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
        "<serviceList>" + svc + "</serviceList></device></deviceList></device></deviceList>"
        "</device></root>"
    )


def envelope(body):
    return (
        '<?xml version="1.0"?>\r\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
        's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>' + body + "</s:Body></s:Envelope>\r\n"
    )


def fault(code):
    return envelope(
        "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
        '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode>'
        "<errorDescription>error %d</errorDescription></UPnPError></detail></s:Fault>" % (code, code)
    )


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def reply(self, status, body, ctype="text/xml"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype + '; charset="utf-8"')
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/rootDesc.xml":
            self.reply(200, description())
        else:
            self.reply(404, "")

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n).decode(errors="replace")
        soap_action = self.headers.get("SOAPAction", "").strip('"')
        stype, _, action = soap_action.partition("#")
        args = dict(re.findall(r"<(New[A-Za-z]+)>([^<]*)</\1>", body))
        emit("SOAP %s %s %s" % (self.path, action, ",".join("%s=%s" % kv for kv in sorted(args.items()))))
        with lock:
            svc = [s for s in state["services"] if s[1] == self.path]
        if not svc or TYPES[svc[0][0]] != stype:
            self.reply(500, fault(401))
            return
        _, _, status, extip = svc[0]
        resp = lambda inner: self.reply(
            200, envelope('<u:%sResponse xmlns:u="%s">%s</u:%sResponse>' % (action, stype, inner, action))
        )
        if action == "GetStatusInfo":
            resp("<NewConnectionStatus>%s</NewConnectionStatus><NewLastConnectionError>ERROR_NONE"
                 "</NewLastConnectionError><NewUptime>42</NewUptime>" % status)
        elif action == "GetExternalIPAddress":
            resp("<NewExternalIPAddress>%s</NewExternalIPAddress>" % extip)
        elif action in ("AddPortMapping", "AddAnyPortMapping"):
            with lock:
                code = state["addresults"].pop(0) if state["addresults"] else 0
            if code:
                self.reply(500, fault(code))
            elif action == "AddAnyPortMapping":
                with lock:
                    port = state["next_reserved"]
                    state["next_reserved"] += 1
                resp("<NewReservedPort>%d</NewReservedPort>" % port)
            else:
                resp("")
        elif action == "DeletePortMapping":
            resp("")
        else:
            self.reply(500, fault(401))


def ssdp(sock, http_port):
    while True:
        data, peer = sock.recvfrom(2048)
        if not data.startswith(b"M-SEARCH"):
            continue
        with lock:
            hosts, copies = list(state["locations"]), state["copies"]
        for i, host in enumerate(hosts):
            for c in range(copies):
                msg = (
                    "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
                    "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                    "USN: uuid:%d-%d::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                    "EXT:\r\nSERVER: Debian/12 UPnP/1.1 fake/%d\r\nLOCATION: http://%s:%d/rootDesc.xml\r\n\r\n"
                    % (len(hosts) - i, c, c, host, http_port)
                )
                sock.sendto(msg.encode(), peer)


def main():
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    threading.Thread(target=ssdp, args=(sock, httpd.server_address[1]), daemon=True).start()
    emit("PORTS %d %d" % (sock.getsockname()[1], httpd.server_address[1]))
    for line in sys.stdin:
        w = line.split(None, 1)
        if not w:
            continue
        arg = w[1].strip() if len(w) > 1 else ""
        with lock:
            if w[0] == "services":
                state["services"] = [tuple(s.split(",")) for s in arg.split(";")]
            elif w[0] == "addresults":
                state["addresults"] = [int(c) for c in arg.split(",")]
            elif w[0] == "locations":
                state["locations"] = arg.split(",")
            elif w[0] == "copies":
                state["copies"] = int(arg)
        emit("OK")


if __name__ == "__main__":
    main()
