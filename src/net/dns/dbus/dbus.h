// The D-Bus connections of the desktop DNS configurators, over sdbus-c++.
#pragma once

#include <string>

#include "net/dns/dbusconn.h"

namespace hollin::dbus {

// The system bus.
dns::DBusConnector SystemBus();
// A bus at address (tests run a private dbus-daemon).
dns::DBusConnector BusAt(std::string address);

// Sets the configurator hooks of package dns (the systemd-resolved one). Call once at load.
void Init();

}  // namespace hollin::dbus
