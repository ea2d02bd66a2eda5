// The D-Bus connections of the desktop DNS configurators, over sdbus-c++.
#pragma once

#include <string>

#include "net/dns/dbusconn.h"

namespace hollin::dbus {

// The system bus.
dns::DBusConnector SystemBus();
// A bus at address (tests run a private dbus-daemon).
dns::DBusConnector BusAt(std::string address);

// Sets the D-Bus hooks of package dns: ping, string property, the two NetworkManager checks and
// the systemd-resolved configurator (the NetworkManager configurator is not built). Call once.
void Init();

}  // namespace hollin::dbus
