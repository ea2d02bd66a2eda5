// The embedded-node server: one full node of the vellnet inside the host process, on the
// user-space stack alone.
//
// The host fills the configuration fields, then calls Up, LocalClient, Dial and Close; the first
// of those starts the node once, and a failed start stays failed (a restart means a new Server).
//
//   auto s = std::make_shared<cvnet::Server>();
//   s->Dir = dir; s->Hostname = "phone"; s->ControlURL = url;
//   auto st = s->Up(ctx);            // builds the node, waits for Running
//   auto c = s->Dial(ctx, "tcp", "peer.example.hollin.test:80");
//   (void)s->Close();
//
// One node per process (the user-space stack allows one). Close waits for the server's own tasks
// and for a start in progress; a Start after Close fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/fmt.h"
#include "base/net/conn.h"
#include "base/netip/netip.h"
#include "base/signal.h"
#include "base/sync.h"
#include "base/task.h"
#include "cvnet/embedded.h"
#include "ipn/store.h"
#include "types/logid/id.h"

namespace hollin::cvd {
class System;
}
namespace hollin::netmon {
class Monitor;
}
namespace hollin::cvdial {
class Dialer;
}
namespace hollin::netstack {
class Impl;
class Backend;
}
namespace hollin::ipnlocal {
class LocalBackend;
}
namespace hollin::filch {
class Filch;
}
namespace hollin::logvell {
class Logger;
}
namespace hollin::memnet {
class Listener;
}
namespace hollin::local {
class Client;
}
namespace hollin::http {
class Server;
}
namespace hollin::wgengine {
class Engine;
}

namespace hollin::ipnlocal {
struct Neighbours;
}

namespace hollin::cvnet {

class Server;

// Sets, through the knob registry, the knobs every host of a node sets before its start: relay
// paths only (no UDP socket), device-network dials made plainly, log uploads answered locally.
void SetHostNodeKnobs();

// The backend's view of the registry's real magic socket, DNS manager, TUN wrapper and stack glue.
ipnlocal::Neighbours neighboursOf(cvd::System& sys);
// The stack glue's view of the backend.
std::shared_ptr<netstack::Backend> stackBackendOf(ipnlocal::LocalBackend* lb);

// One entry of the listener table.
struct listenKey {
  std::string network;  // "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6"
  netip::Addr host;     // invalid: any own address
  uint16_t port = 0;
  bool ingrail = false;
  bool operator<(const listenKey& o) const;
};

class listener;

class Server final : public EmbeddedNode, public std::enable_shared_from_this<Server> {
 public:
  // Configuration: set before the first call, never changed afterwards.
  std::string Dir;           // root of the node's files
  std::shared_ptr<ipn::StateStore> Store;  // null: a file store in Dir
  std::string Hostname;      // empty: the program's name
  hollin::Logf UserLogf;     // the server's own user-facing messages
  hollin::Logf Logf;         // every node component's log lines
  bool Ephemeral = false;
  std::string AuthKey;       // empty: CV_AUTHKEY, then CV_AUTH_KEY
  std::string ClientSecret;  // for the auth-key hook when no key is given
  std::string ControlURL;    // empty: CV_CONTROL_URL, then the backend's default
  bool RunWebClient = false;
  uint16_t Port = 0;         // UDP port for the engine; 0 lets it choose
  std::vector<std::string> AdvertiseTags;
  // Timers of the server (print loop, listener delivery, Close's flush limit); null: DefaultClock().
  hollin::Clock* Clock = nullptr;

  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() override;

  // Starts the node once; every call returns that start's result.
  Error Start();

  Result<ipnstate::Status> Up(const Context& ctx) override;
  Result<std::shared_ptr<StatusClient>> LocalClient() override;
  // The typed local API client.
  Result<std::shared_ptr<local::Client>> LocalAPIClient();
  Result<net::ConnPtr> Dial(const Context& ctx, std::string_view network,
                            std::string_view address) override;
  Error Close() override;

  // Accepts the node's inbound flows on "host:port" (host empty: any own address). network is
  // "tcp", "tcp4", "tcp6", "udp", "udp4" or "udp6".
  Result<net::ListenerPtr> Listen(std::string_view network, std::string_view address);

  // The node's own IPv4 and IPv6 addresses; invalid before the first network map.
  std::pair<netip::Addr, netip::Addr> CorvaneIPs() override;

  // The node's public log ID (zero before a start).
  logid::PublicID PublicLogID() const { return logid_; }
  std::shared_ptr<ipnlocal::LocalBackend> Backend() const { return lb_; }

  // Tests: makes the assembly fail at the named step (see server.cc) with err.
  std::function<Error(std::string_view step)> FailAtForTest;
  // Tests: hears each close action as it runs, in order; one call at a time (the log flush runs
  // beside the teardown).
  std::function<void(std::string_view what)> OnCloseForTest;
  // Tests: replaces the log uploader's flush in Close (it gets Close's time-limited context).
  std::function<void(const Context&)> FlushForTest;

 private:
  friend class listener;

  void doInit();
  Error start();
  Error startLogger(std::vector<std::pair<std::string, std::function<void()>>>& pool,
                    const hollin::Logf& nodeLogf);
  Result<std::string> resolveAuthKey();
  // Where the log functions handed to the node's parts write. A part's task that ends after the
  // server is gone may still log, so those functions hold this, never the server; the server
  // detaches its uploader (which reads the server's clock) before it goes.
  struct logSinks {
    RWMutex mu;
    logvell::Logger* logvell HOLLIN_GUARDED_BY(mu) = nullptr;
    hollin::Logf node;  // Logf as the start found it
    hollin::Logf user;  // UserLogf as the start found it
    void upload(std::string_view line);
    void userLog(std::string_view format, std::span<const FmtArg> args);
    void nodeLog(std::string_view format, std::span<const FmtArg> args);
  };
  std::shared_ptr<logSinks> sinks_;
  void printAuthURLLoop();
  Error awaitRunning(const Context& ctx);
  hollin::Clock& clock() const;
  void noteClose(std::string_view what);

  // Flow hooks.
  std::shared_ptr<listener> listenerForDstAddr(std::string_view base, netip::AddrPort dst,
                                               bool ingrail) HOLLIN_REQUIRES(mu_);
  std::pair<std::function<void(net::ConnPtr)>, bool> getTCPHandlerForFlow(netip::AddrPort src,
                                                                           netip::AddrPort dst);
  std::function<void(net::ConnPtr)> getTCPHandlerForIngrailFlow(netip::AddrPort src,
                                                                uint16_t dstPort);
  void handleUDP(const std::shared_ptr<listener>& ln, std::shared_ptr<net::PacketConn> pc);
  void closeListeners();

  Once initOnce_;
  Error initErr_;
  Once closeOnce_;
  Mutex startMu_;  // held by a start in progress; Close waits on it
  Mutex noteMu_;  // serializes OnCloseForTest
  bool closed_ = false;  // guarded by startMu_
  std::atomic<bool> closing_{false};  // Close has begun
  Context shutdownCtx_ = Background();
  CancelFunc shutdownCancel_;
  bool started_ = false;  // shutdownCtx_ made
  std::string rootPath_;
  std::string hostname_;
  std::shared_ptr<cvd::System> sys_;
  std::shared_ptr<netmon::Monitor> netMon_;
  std::shared_ptr<cvdial::Dialer> dialer_;
  std::shared_ptr<wgengine::Engine> engine_;
  std::shared_ptr<netstack::Impl> netstack_;
  std::shared_ptr<ipnlocal::LocalBackend> lb_;
  std::shared_ptr<filch::Filch> logbuffer_;
  std::shared_ptr<logvell::Logger> logvell_;
  logid::PublicID logid_;
  std::shared_ptr<memnet::Listener> localAPIListener_;
  std::shared_ptr<local::Client> localClient_;
  std::shared_ptr<http::Server> localAPIServer_;
  Once resetServeStateOnce_;
  WaitGroup tasks_;
  hollin::Logf logf_;      // userLog
  hollin::Logf nodeLogf_;  // nodeLog

  Mutex mu_;
  std::map<listenKey, std::shared_ptr<listener>> listeners_ HOLLIN_GUARDED_BY(mu_);
};

}  // namespace hollin::cvnet
