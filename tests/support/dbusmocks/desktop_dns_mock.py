#!/usr/bin/python3
"""Mock systemd-resolved and NetworkManager DNS services on a private dbus-daemon, written with python3-dbus.

    desktop_dns_mock.py [--too-long] [--no-default-route]

Starts dbus-daemon with bus.conf (ended with this process), owns org.freedesktop.resolve1, prints
"READY 1" and "ADDR <address>" (flushed), then "CALL <member> <args>" for every call.
--too-long answers the first SetLinkDomains with the error text "Argument list too long";
--no-default-route leaves SetLinkDefaultRoute out (callers get UnknownMethod). It also owns
org.freedesktop.NetworkManager with the properties Version (--nm-version) and DnsManager.Mode
(--nm-mode), a base Configuration (--nm-exclusive adds a negative-priority entry), and a device
whose applied connection Reapply prints as "REAPPLY <version> <flags> <settings as JSON>". The method
org.test.Control.Restart releases the name and takes it again, as a restarted resolved would.
It also relays a second address to the bus, printed as "RELAY <address>"; org.test.Control.DropClients
cuts every relayed connection, as a bus that goes away would (the services stay).
"""

import argparse
import json
import ctypes
import os
import signal
import socket
import subprocess
import sys
import threading

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IFACE = "org.freedesktop.resolve1.Manager"
NAME = "org.freedesktop.resolve1"


def die_with_parent():
    ctypes.CDLL("libc.so.6").prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def show(v):
    if isinstance(v, (dbus.Array, list)):
        return "[" + " ".join(show(x) for x in v) + "]"
    if isinstance(v, (dbus.Struct, tuple)):
        return "(" + " ".join(show(x) for x in v) + ")"
    if isinstance(v, dbus.Boolean):
        return "true" if v else "false"
    if isinstance(v, dbus.Byte):
        return str(int(v))
    return str(v)


def say(line):
    print(line, flush=True)


def start_relay(address):
    """Listens on an abstract socket and joins each client to the bus; returns its address and a
    function that cuts every joined pair."""
    target = None
    for part in address.split(":", 1)[1].split(","):
        k, _, v = part.partition("=")
        if k == "abstract":
            target = "\0" + v
        elif k == "path":
            target = v
    name = "hollin-dbus-relay-%d" % os.getpid()
    ls = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    ls.bind("\0" + name)
    ls.listen(16)
    pairs, lock = [], threading.Lock()

    def cut(*socks):
        for x in socks:
            try:
                x.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def pump(a, b):
        try:
            while True:
                d = a.recv(65536)
                if not d:
                    break
                b.sendall(d)
        except OSError:
            pass
        cut(a, b)

    def accept():
        while True:
            c, _ = ls.accept()
            u = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            u.connect(target)
            with lock:
                pairs.append((c, u))
            threading.Thread(target=pump, args=(c, u), daemon=True).start()
            threading.Thread(target=pump, args=(u, c), daemon=True).start()

    def drop():
        with lock:
            for c, u in pairs:
                cut(c, u)
            pairs.clear()

    threading.Thread(target=accept, daemon=True).start()
    return "unix:abstract=" + name, drop


def main():
    die_with_parent()  # a test that dies takes its mock along
    p = argparse.ArgumentParser()
    p.add_argument("--too-long", action="store_true")
    p.add_argument("--no-default-route", action="store_true")
    p.add_argument("--nm-mode", default="systemd-resolved")
    p.add_argument("--nm-version", default="1.42.4")
    p.add_argument("--nm-exclusive", action="store_true")
    args = p.parse_args()

    conf = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bus.conf")
    daemon = subprocess.Popen(["dbus-daemon", "--config-file=" + conf, "--print-address=1", "--nofork"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                              preexec_fn=die_with_parent)
    address = daemon.stdout.readline().strip()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    relay, drop_clients = start_relay(address)
    state = {"too_long": args.too_long}

    def log(member, *a):
        say("CALL %s %s" % (member, " ".join(show(x) for x in a)))

    class Manager(dbus.service.Object):
        @dbus.service.method(IFACE, in_signature="ia(iay)")
        def SetLinkDNS(self, link, ns):
            log("SetLinkDNS", link, ns)

        @dbus.service.method(IFACE, in_signature="ia(sb)")
        def SetLinkDomains(self, link, domains):
            log("SetLinkDomains", link, domains)
            if state["too_long"]:
                state["too_long"] = False
                raise dbus.exceptions.DBusException("Argument list too long",
                                                    name="org.freedesktop.DBus.Error.LimitsExceeded")

        @dbus.service.method(IFACE, in_signature="is")
        def SetLinkLLMNR(self, link, v):
            log("SetLinkLLMNR", link, v)

        @dbus.service.method(IFACE, in_signature="is")
        def SetLinkMulticastDNS(self, link, v):
            log("SetLinkMulticastDNS", link, v)

        @dbus.service.method(IFACE, in_signature="is")
        def SetLinkDNSSEC(self, link, v):
            log("SetLinkDNSSEC", link, v)

        @dbus.service.method(IFACE, in_signature="is")
        def SetLinkDNSOverTLS(self, link, v):
            log("SetLinkDNSOverTLS", link, v)

        @dbus.service.method(IFACE, in_signature="")
        def FlushCaches(self):
            log("FlushCaches")

        @dbus.service.method(IFACE, in_signature="i")
        def RevertLink(self, link):
            log("RevertLink", link)

        @dbus.service.method("org.test.Control", in_signature="")
        def Restart(self):
            bus.release_name(NAME)
            GLib.idle_add(lambda: bus.request_name(NAME) and False)

        @dbus.service.method("org.test.Control", in_signature="")
        def DropClients(self):
            drop_clients()

    class ManagerWithDefaultRoute(Manager):
        @dbus.service.method(IFACE, in_signature="ib")
        def SetLinkDefaultRoute(self, link, v):
            log("SetLinkDefaultRoute", link, v)

    class NMProperties(dbus.service.Object):
        def __init__(self, path, props):
            super().__init__(bus, path)
            self.props = props

        @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
        def Get(self, iface, name):
            log("Get", iface, name)
            return self.props[(iface, name)]

    def plain(v):
        if isinstance(v, dbus.Boolean):
            return bool(v)
        if isinstance(v, (dbus.Byte, dbus.Int32, dbus.UInt32, dbus.UInt64, dbus.Int64)):
            return int(v)
        if isinstance(v, dbus.String):
            return str(v)
        if isinstance(v, dbus.Dictionary):
            return {str(k): plain(x) for k, x in v.items()}
        if isinstance(v, (dbus.Array, list)):
            return [plain(x) for x in v]
        return v

    class NMManager(NMProperties):
        @dbus.service.method("org.freedesktop.NetworkManager", in_signature="s", out_signature="o")
        def GetDeviceByIpIface(self, name):
            log("GetDeviceByIpIface", name)
            return dbus.ObjectPath("/org/freedesktop/NetworkManager/Devices/7")

    class NMDevice(dbus.service.Object):
        @dbus.service.method("org.freedesktop.NetworkManager.Device", in_signature="u", out_signature="a{sa{sv}}t")
        def GetAppliedConnection(self, flags):
            log("GetAppliedConnection", flags)
            return ({"connection": {"id": dbus.String("cv0")},
                     "ipv4": {"method": dbus.String("manual"), "addresses": dbus.Array([1], signature="u"),
                              "routes": dbus.Array([2], signature="u")},
                     "ipv6": {"method": dbus.String("ignore"), "routes": dbus.Array([3], signature="u")}},
                    dbus.UInt64(42))

        @dbus.service.method("org.freedesktop.NetworkManager.Device", in_signature="a{sa{sv}}tu")
        def Reapply(self, settings, version, flags):
            say("REAPPLY %d %d %s" % (version, flags, json.dumps(plain(settings), sort_keys=True)))

    configuration = [
        {"interface": dbus.String("cv0"), "nameservers": dbus.Array(["10.9.9.9"], signature="s"),
         "priority": dbus.Int32(5)},
        {"nameservers": dbus.Array(["10.0.0.2", "10.0.0.1"], signature="s"),
         "domains": dbus.Array(["b.example"], signature="s"), "priority": dbus.Int32(50)},
        {"nameservers": dbus.Array(["10.0.0.1", "10.0.0.3", "bogus"], signature="s"),
         "domains": dbus.Array(["a.example"], signature="s"), "priority": dbus.Int32(10)},
    ]
    if args.nm_exclusive:
        configuration.append({"nameservers": dbus.Array(["10.0.0.5"], signature="s"), "priority": dbus.Int32(-5)})

    nm = dbus.service.BusName("org.freedesktop.NetworkManager", bus)  # noqa: F841
    NMManager("/org/freedesktop/NetworkManager",
              {("org.freedesktop.NetworkManager", "Version"): dbus.String(args.nm_version)})
    NMDevice(bus, "/org/freedesktop/NetworkManager/Devices/7")
    NMProperties("/org/freedesktop/NetworkManager/DnsManager",
                 {("org.freedesktop.NetworkManager.DnsManager", "Mode"): dbus.String(args.nm_mode),
                  ("org.freedesktop.NetworkManager.DnsManager", "Priority"): dbus.UInt32(7),
                  ("org.freedesktop.NetworkManager.DnsManager", "Configuration"):
                      dbus.Array(configuration, signature="a{sv}")})
    owned = dbus.service.BusName(NAME, bus)  # noqa: F841 (the name is released when this goes)
    (Manager if args.no_default_route else ManagerWithDefaultRoute)(bus, "/org/freedesktop/resolve1")
    say("READY 1")
    say("ADDR " + address)
    say("RELAY " + relay)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
