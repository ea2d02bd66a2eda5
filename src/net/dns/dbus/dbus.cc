#include "net/dns/dbus/dbus.h"

#include <net/if.h>

#include <sdbus-c++/sdbus-c++.h>

#include "base/fmt.h"
#include "net/dns/resolved.h"

namespace hollin::dbus {

namespace {

Error fromSDBus(const sdbus::Error& e) {
  return Error(std::make_shared<dns::DBusError>(e.getName(), e.getMessage()));
}

struct appendArg {
  sdbus::MethodCall& m;
  void operator()(int32_t v) { m << v; }
  void operator()(uint32_t v) { m << v; }
  void operator()(bool v) { m << v; }
  void operator()(const std::string& v) { m << v; }
  void operator()(const std::vector<std::pair<int32_t, std::vector<uint8_t>>>& v) {
    std::vector<sdbus::Struct<int32_t, std::vector<uint8_t>>> out;
    for (const auto& [f, a] : v) out.emplace_back(f, a);
    m << out;
  }
  void operator()(const std::vector<std::pair<std::string, bool>>& v) {
    std::vector<sdbus::Struct<std::string, bool>> out;
    for (const auto& [d, r] : v) out.emplace_back(d, r);
    m << out;
  }
};

class SDBusConn final : public dns::DBusConn {
 public:
  explicit SDBusConn(std::unique_ptr<sdbus::IConnection> c) : conn_(std::move(c)) { conn_->enterEventLoopAsync(); }
  ~SDBusConn() override {
    dbusProxy_.reset();
    conn_->leaveEventLoop();
  }

  Error Call(std::string_view dest, std::string_view path, std::string_view iface, std::string_view member,
             const std::vector<dns::DBusArg>& args, Duration timeout) override {
    try {
      auto proxy = sdbus::createProxy(*conn_, std::string(dest), std::string(path));
      auto m = proxy->createMethodCall(std::string(iface), std::string(member));
      appendArg a{m};
      for (const auto& arg : args) std::visit(a, arg);
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
      (void)proxy->callMethod(m, uint64_t(us > 0 ? us : 1));
      return {};
    } catch (const sdbus::Error& e) {
      return fromSDBus(e);
    } catch (const std::exception& e) {
      return NewError(e.what());
    }
  }

  Error WatchNameOwnerChanged(std::function<void(std::string, std::string, std::string)> fn) override {
    try {
      dbusProxy_ = sdbus::createProxy(*conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
      dbusProxy_->uponSignal("NameOwnerChanged")
          .onInterface("org.freedesktop.DBus")
          .call([fn](const std::string& name, const std::string& oldOwner, const std::string& newOwner) {
            fn(name, oldOwner, newOwner);
          });
      dbusProxy_->finishRegistration();
      return {};
    } catch (const sdbus::Error& e) {
      return fromSDBus(e);
    }
  }

 private:
  std::unique_ptr<sdbus::IConnection> conn_;
  std::unique_ptr<sdbus::IProxy> dbusProxy_;
};

template <class F>
dns::DBusConnector connector(F open) {
  return [open]() -> Result<std::unique_ptr<dns::DBusConn>> {
    try {
      return std::unique_ptr<dns::DBusConn>(std::make_unique<SDBusConn>(open()));
    } catch (const sdbus::Error& e) {
      return fromSDBus(e);
    }
  };
}

}  // namespace

dns::DBusConnector SystemBus() {
  return connector([] { return sdbus::createSystemBusConnection(); });
}

dns::DBusConnector BusAt(std::string address) {
  return connector([address] { return sdbus::createSessionBusConnectionWithAddress(address); });
}

void Init() {
  dns::resolvedConfiguratorHook().Set(
      [](Logf logf, health::Tracker ht, std::string ifname) -> Result<std::unique_ptr<dns::OSConfigurator>> {
        unsigned idx = if_nametoindex(ifname.c_str());
        if (idx == 0) return ErrnoErr(errno, "lookup interface " + ifname);
        return std::unique_ptr<dns::OSConfigurator>(
            std::make_unique<dns::resolvedManager>(std::move(logf), ht, int(idx), SystemBus()));
      });
}

}  // namespace hollin::dbus
