// The D-Bus connections of the desktop DNS configurators, over sdbus-c++.
#pragma once

#include <string>

#include "base/clock.h"
#include "net/dns/dbusconn.h"
#include "net/dns/osconfig.h"

namespace hollin::dbus {

// The system bus.
dns::DBusConnector SystemBus();
// A bus at address (tests run a private dbus-daemon).
dns::DBusConnector BusAt(std::string address);

// The NetworkManager configurator for the tunnel device ifname, on the system bus (an empty
// address) or the bus at busAddress.
std::unique_ptr<dns::OSConfigurator> newNMManager(std::string ifname, std::string busAddress = {},
                                                  Clock* clock = nullptr);

// Sets the D-Bus hooks of package dns: ping, string property, the two NetworkManager checks and
// the NetworkManager and systemd-resolved configurators. Call once.
void Init();

}  // namespace hollin::dbus
