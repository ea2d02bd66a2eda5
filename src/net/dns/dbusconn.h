// The least D-Bus client the desktop DNS configurators need, so that package dns does not depend
// on a D-Bus library: src/net/dns/dbus implements it over sdbus-c++ where that is available.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "feature/feature.h"
#include "health/health.h"

namespace hollin::dns {

// The argument types the calls use: i, u, b, s, a(iay) (resolved's link nameservers) and a(sb)
// (its link domains).
using DBusArg = std::variant<int32_t, uint32_t, bool, std::string, std::vector<std::pair<int32_t, std::vector<uint8_t>>>,
                             std::vector<std::pair<std::string, bool>>>;

// A D-Bus error reply: its name (org.freedesktop.DBus.Error.UnknownMethod, ...) and message.
class DBusError final : public ErrorImpl {
 public:
  DBusError(std::string name, std::string message) : name(std::move(name)), message(std::move(message)) {}
  std::string Message() const override { return name + ": " + message; }
  std::string name, message;
};

class DBusConn {
 public:
  virtual ~DBusConn() = default;
  // Calls iface.member of dest at path and waits at most timeout for the reply.
  virtual Error Call(std::string_view dest, std::string_view path, std::string_view iface, std::string_view member,
                     const std::vector<DBusArg>& args, Duration timeout) = 0;
  // A property's value: its text when it is a string, else its D-Bus signature and the text of
  // simple values.
  struct Value {
    bool isString = false;
    std::string signature;
    std::string text;
  };
  virtual Result<Value> GetProperty(std::string_view dest, std::string_view path, std::string_view iface,
                                    std::string_view name, Duration timeout) = 0;
  // Reports every NameOwnerChanged of the bus (name, old owner, new owner) to fn, on the
  // connection's own task.
  virtual Error WatchNameOwnerChanged(std::function<void(std::string, std::string, std::string)> fn) = 0;
  // Calls fn once, on the connection's own task, when the bus connection is lost (at once when it
  // already is); never for a connection that is simply destroyed.
  virtual void WatchClosed(std::function<void()> fn) = 0;
};

// Opens a connection: the system bus, or a private bus in tests.
using DBusConnector = std::function<Result<std::unique_ptr<DBusConn>>()>;

class OSConfigurator;

// D-Bus routines of the desktop configurators, set by the D-Bus package when it is built.
feature::Hook<Error(std::string busName, std::string objectPath)>& dbusPingHook();
feature::Hook<Result<std::string>(std::string busName, std::string objectPath, std::string iface,
                                  std::string member)>& dbusReadStringHook();
// No error when NetworkManager hands DNS to systemd-resolved.
feature::Hook<Error()>& nmUsesResolvedHook();
feature::Hook<Result<bool>(std::string first, std::string last)>& nmVersionBetweenHook();
// The NetworkManager configurator for an interface; not built here.
feature::Hook<Result<std::unique_ptr<OSConfigurator>>(std::string ifname)>& nmConfiguratorHook();

// The routines behind the hooks, on a given bus.
Error dbusPing(const DBusConnector& bus, std::string_view busName, std::string_view objectPath);
Result<std::string> dbusReadString(const DBusConnector& bus, std::string_view busName, std::string_view objectPath,
                                   std::string_view iface, std::string_view member);
Error nmIsUsingResolved(const DBusConnector& bus);
Result<bool> nmVersionBetween(const DBusConnector& bus, std::string_view first, std::string_view last);

// Set by the D-Bus package when it is built: the systemd-resolved configurator for a tunnel
// device (log function, health tracker, interface name). Nothing in this system reads it.
feature::Hook<Result<std::unique_ptr<OSConfigurator>>(Logf, health::Tracker, std::string)>& resolvedConfiguratorHook();

}  // namespace hollin::dns
