/*
 * Implements the dns::DBusConn interface over sdbus-c++ and plugs it into package dns through
 * hooks. A connector opens a bus when it is invoked and wraps it in a connection object whose own
 * task polls the socket and dispatches signals. Method calls run on the caller's thread, and when
 * they end they wake that task through an eventfd. sdbus exceptions are turned into Error values
 * before they reach the caller. Init must run before the hooks are used, and it opens no bus
 * itself.
 */
#include "net/dns/dbus/dbus.h"

#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <sdbus-c++/sdbus-c++.h>

#include "base/fmt.h"
#include "base/task.h"
#include "net/dns/resolved.h"

namespace hollin::dbus {

namespace {

Error fromSDBus(const sdbus::Error& e) {
  return Error(std::make_shared<dns::DBusError>(e.getName(), e.getMessage()));
}

// Visitor for std::visit that appends one argument with its D-Bus type. Lists of pairs are rebuilt
// as lists of sdbus::Struct, giving the signatures a(iay) and a(sb).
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

// The connection's messages are read on a task of its own, which drives sd-bus through poll
// instead of sdbus-c++'s loop thread: that thread ends the process when the bus goes away, where
// this one reports the loss and stops.
class SDBusConn final : public dns::DBusConn {
 public:
  // The task starts in the constructor body, once conn_, wake_ and the other members it reads are
  // initialized.
  explicit SDBusConn(std::unique_ptr<sdbus::IConnection> c)
      : conn_(std::move(c)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    wg_.Go("dbus.conn", [this] { loop(); });
  }
  // The order matters: stop_ is set before the wake so the loop sees it when poll returns, and the
  // proxy and eventfd go only after the task has ended, since it uses both. conn_ is declared
  // first and so outlives the proxy.
  ~SDBusConn() override {
    stop_ = true;
    wake();
    wg_.Wait();
    dbusProxy_.reset();
    close(wake_);
  }

  // Keeps one callback, a later call replacing an earlier one. If the bus is already lost, fn runs
  // at once instead of being stored, because the loop that would have run it has ended.
  void WatchClosed(std::function<void()> fn) override {
    std::lock_guard l(mu_);
    if (lost_) {
      fn();
      return;
    }
    onClosed_ = std::move(fn);
  }

  Error Call(std::string_view dest, std::string_view path, std::string_view iface, std::string_view member,
             const std::vector<dns::DBusArg>& args, Duration timeout) override {
    try {
      auto proxy = sdbus::createProxy(*conn_, std::string(dest), std::string(path));
      auto m = proxy->createMethodCall(std::string(iface), std::string(member));
      appendArg a{m};
      for (const auto& arg : args) std::visit(a, arg);
      // A timeout that is negative or rounds down to 0 microseconds becomes 1, because sdbus-c++
      // takes 0 as a request for its default timeout and a negative count would become a huge
      // unsigned one.
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
      woken w(this);
      (void)proxy->callMethod(m, uint64_t(us > 0 ? us : 1));
      return {};
    } catch (const sdbus::Error& e) {
      return fromSDBus(e);
    } catch (const std::exception& e) {
      return NewError(e.what());
    }
  }

  // Reads through the standard Properties interface. The signature is filled in for whatever type
  // arrives, while text is set only for strings, 32-bit integers and booleans; isString tells the
  // string "1" from the number 1.
  Result<Value> GetProperty(std::string_view dest, std::string_view path, std::string_view iface,
                            std::string_view name, Duration timeout) override {
    try {
      auto proxy = sdbus::createProxy(*conn_, std::string(dest), std::string(path));
      auto m = proxy->createMethodCall("org.freedesktop.DBus.Properties", "Get");
      m << std::string(iface) << std::string(name);
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
      woken w(this);
      auto reply = proxy->callMethod(m, uint64_t(us > 0 ? us : 1));
      sdbus::Variant v;
      reply >> v;
      Value out;
      out.signature = v.peekValueType();
      if (v.containsValueOfType<std::string>()) {
        out.isString = true;
        out.text = v.get<std::string>();
      } else if (v.containsValueOfType<uint32_t>()) {
        out.text = std::to_string(v.get<uint32_t>());
      } else if (v.containsValueOfType<int32_t>()) {
        out.text = std::to_string(v.get<int32_t>());
      } else if (v.containsValueOfType<bool>()) {
        out.text = v.get<bool>() ? "true" : "false";
      }
      return out;
    } catch (const sdbus::Error& e) {
      return fromSDBus(e);
    } catch (const std::exception& e) {
      return NewError(e.what());
    }
  }

  // fn runs on the connection's task. The proxy is kept in a member because destroying it would
  // end the subscription; calling again replaces the earlier one.
  Error WatchNameOwnerChanged(std::function<void(std::string, std::string, std::string)> fn) override {
    try {
      dbusProxy_ = sdbus::createProxy(*conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
      dbusProxy_->uponSignal("NameOwnerChanged")
          .onInterface("org.freedesktop.DBus")
          .call([fn](const std::string& name, const std::string& oldOwner, const std::string& newOwner) {
            fn(name, oldOwner, newOwner);
          });
      dbusProxy_->finishRegistration();
      wake();
      return {};
    } catch (const sdbus::Error& e) {
      return fromSDBus(e);
    }
  }

 private:
  // Wakes the loop when a call ends, whatever way it ends.
  struct woken {
    // Messages that arrive while a call waits for its reply are queued inside sd-bus, where poll
    // on the socket cannot see them, so the loop has to be told to look again.
    SDBusConn* c;
    explicit woken(SDBusConn* c) : c(c) {}
    ~woken() { c->wake(); }
  };

  // Adds one to the eventfd counter. Three wakes before the loop looks leave it at 3, and a single
  // read resets it to 0; a wake sent before poll starts is not lost.
  void wake() {
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }

  void loop() {
    while (!stop_) {
      try {
        // Drains the queued messages first, since poll reports only what is still in the socket.
        while (!stop_ && conn_->processPendingRequest()) {
        }
        if (stop_) return;
        // Fetched anew on each pass, because the wanted events and the timeout change as sd-bus
        // works.
        auto pd = conn_->getEventLoopPollData();
        pollfd fds[2] = {{pd.fd, pd.events, 0}, {wake_, POLLIN, 0}};
        if (poll(fds, 2, pd.getPollTimeout()) < 0 && errno != EINTR) break;
        uint64_t n;
        if (fds[1].revents & POLLIN) (void)!read(wake_, &n, sizeof n);
      } catch (const sdbus::Error&) {
        break;  // the bus went away (sd-bus reports it as a failure to process)
      }
    }
    // A stop asked for by the destructor is not a lost bus, so the callback stays silent.
    if (stop_) return;
    std::function<void()> fn;
    {
      // lost_ is set and the callback taken under one lock, so a concurrent WatchClosed either
      // stores fn in time or sees the loss. The callback itself runs after the lock is released.
      std::lock_guard l(mu_);
      lost_ = true;
      fn = std::move(onClosed_);
    }
    if (fn) fn();
  }

  std::unique_ptr<sdbus::IConnection> conn_;
  std::unique_ptr<sdbus::IProxy> dbusProxy_;
  const int wake_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  bool lost_ = false;                // guarded by mu_
  std::function<void()> onClosed_;  // guarded by mu_
  WaitGroup wg_;
};

// Each invocation of the returned connector opens a new connection, and a failure to open comes
// back as an error result.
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
  dns::dbusPingHook().Set([](std::string name, std::string path) { return dns::dbusPing(SystemBus(), name, path); });
  dns::dbusReadStringHook().Set([](std::string name, std::string path, std::string iface, std::string member) {
    return dns::dbusReadString(SystemBus(), name, path, iface, member);
  });
  dns::nmUsesResolvedHook().Set([] { return dns::nmIsUsingResolved(SystemBus()); });
  dns::nmVersionBetweenHook().Set(
      [](std::string first, std::string last) { return dns::nmVersionBetween(SystemBus(), first, last); });
  dns::nmConfiguratorHook().Set(
      [](std::string ifname) -> Result<std::unique_ptr<dns::OSConfigurator>> { return newNMManager(ifname); });
  dns::resolvedConfiguratorHook().Set(
      [](Logf logf, health::Tracker ht, std::string ifname) -> Result<std::unique_ptr<dns::OSConfigurator>> {
        // if_nametoindex returns 0 on failure, so a missing interface is reported here before any
        // manager is built.
        unsigned idx = if_nametoindex(ifname.c_str());
        if (idx == 0) return ErrnoErr(errno, "lookup interface " + ifname);
        return std::unique_ptr<dns::OSConfigurator>(
            std::make_unique<dns::resolvedManager>(std::move(logf), ht, int(idx), SystemBus()));
      });
}

}  // namespace hollin::dbus
