// Readiness, dialing and shutdown of a started node.
#include "base/net/errors.h"
#include "client/local/local.h"
#include "cvd/cvd.h"
#include "cvnet/server.h"
#include "base/http/server.h"
#include "ipn/ipnauth/ipnauth.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/prefs.h"
#include "ipn/serve.h"
#include "logvell/filch/filch.h"
#include "logvell/logvell.h"
#include "net/cvdial/cvdial.h"
#include "net/memnet/memnet.h"
#include "net/netmon/netmon.h"
#include "types/netmap/netmap.h"
#include "wgengine/netstack/netstack.h"
#include "wgengine/wgengine.h"

namespace hollin::cvnet {

Result<std::shared_ptr<local::Client>> Server::LocalAPIClient() {
  if (Error err = Start()) return err;
  return localClient_;
}

Result<std::shared_ptr<StatusClient>> Server::LocalClient() {
  auto c = LocalAPIClient();
  if (!c.ok()) return c.err();
  return local::NewStatusClient(*c);
}

Result<ipnstate::Status> Server::Up(const Context& ctx) {
  auto lc = LocalAPIClient();
  if (!lc.ok()) return Errorf("cvnet.Up: %w", lc.err());
  auto w = (*lc)->WatchIPNBus(ctx, ipn::NotifyInitialState);
  if (!w.ok()) return Errorf("cvnet.Up: %w", w.err());
  while (true) {
    auto n = (*w)->Next();
    if (!n.ok()) return Errorf("cvnet.Up: %w", n.err());
    if (n->ErrMessage) return Errorf("cvnet.Up: backend: %s", *n->ErrMessage);
    if (n->State && *n->State == ipn::State::Running) break;
  }
  w->reset();
  auto st = (*lc)->Status(ctx);
  if (!st.ok()) return Errorf("cvnet.Up: %w", st.err());
  if (!*st || (*st)->CorvaneIPs.empty()) return Errorf("cvnet.Up: running, but no ip");
  Error resetErr;
  resetServeStateOnce_.Do([&] {
    std::vector<Error> errs;
    ipn::ServeConfig empty;
    if (Error err = (*lc)->SetServeConfig(ctx, &empty)) {
      errs.push_back(Errorf("clearing serve config: %w", err));
    }
    ipn::MaskedPrefs mp;
    mp.Prefs.AdvertiseServices = std::vector<std::string>{};
    mp.AdvertiseServicesSet = true;
    if (auto r = lb_->EditPrefsAs(mp, ipnauth::Unrestricted()); !r.ok()) {
      errs.push_back(Errorf("clearing Service advertisements: %w", r.err()));
    }
    resetErr = Join(std::move(errs));
  });
  if (resetErr) return Errorf("cvnet.Up: %w", resetErr);
  return **st;
}

Error Server::awaitRunning(const Context& ctx) {
  ipn::State st = lb_->State();
  while (true) {
    if (Error err = ctx.Err()) return err;
    if (st == ipn::State::Running) return {};
    if (st != ipn::State::NeedsLogin && st != ipn::State::Starting) {
      return Errorf("cvnet: backend in state %v", ipn::String(st));
    }
    // A Close ends the wait too.
    auto [wctx, cancel] = WithCancel(ctx);
    Context sd = shutdownCtx_;
    auto stop = AfterFunc(sd, cancel);
    lb_->WatchNotifications(wctx, ipn::NotifyInitialState, nullptr, [&](const ipn::Notify& n) {
      if (n.State) st = *n.State;
      return st == ipn::State::NeedsLogin || st == ipn::State::Starting;
    });
    (void)stop();
    cancel();
    if (sd.Err()) return Errorf("cvnet: %w", net::ErrClosed());
  }
}

Result<net::ConnPtr> Server::Dial(const Context& ctx, std::string_view network,
                                  std::string_view address) {
  if (Error err = Start()) return err;
  if (Error err = awaitRunning(ctx)) return err;
  return dialer_->UserDial(ctx, network, address);
}

std::pair<netip::Addr, netip::Addr> Server::CorvaneIPs() {
  netip::Addr v4, v6;
  auto lb = lb_;
  if (!lb) return {v4, v6};
  auto nm = lb->NetMapNoPeers();
  if (!nm) return {v4, v6};
  for (const auto& p : nm->GetAddresses()) {
    netip::Addr a = p.Addr();
    if (a.Is6()) {
      v6 = a;
    } else if (a.Is4()) {
      v4 = a;
    }
  }
  return {v4, v6};
}

Error Server::Close() {
  bool first = false;
  closeOnce_.Do([&] { first = true; });
  if (!first) return Errorf("cvnet: %w", net::ErrClosed());
  closing_.store(true);
  // Waits for a start in progress; a start after this fails.
  MutexLock sl(startMu_);
  closed_ = true;
  closeListeners();
  // A failed start closed what it had built.
  if (initErr_) {
    if (started_) shutdownCancel_();
    tasks_.Wait();
    return {};
  }


  auto [fctx, fcancel] = WithTimeout(Background(), std::chrono::seconds(5), &clock());
  WaitGroup flush;
  if (logvell_ || logbuffer_ || FlushForTest) {
    flush.Go("cvnet-close-logs", [this, fctx = fctx] {
      if (FlushForTest) {
        FlushForTest(fctx);
      } else if (logvell_) {
        (void)logvell_->Shutdown(fctx);
      }
      noteClose("logvell");
      if (logbuffer_) {
        (void)logbuffer_->Close();
        noteClose("logbuffer");
      }
    });
  }
  if (localAPIServer_) {
    flush.Go("cvnet-close-localapi", [srv = localAPIServer_, fctx = fctx] {
      (void)srv->Shutdown(fctx);
    });
  }

  if (started_) shutdownCancel_();
  if (netstack_) {
    netstack_->Close();
    noteClose("netstack");
  }
  if (lb_) {
    lb_->Shutdown();
    noteClose("backend");
  }
  if (engine_) engine_->Close();
  if (netMon_) {
    (void)netMon_->Close();
    noteClose("netmon");
  }
  if (dialer_) {
    (void)dialer_->Close();
    noteClose("dialer");
  }
  if (localAPIListener_) {
    (void)localAPIListener_->Close();
    noteClose("localapi listener");
  }
  flush.Wait();
  tasks_.Wait();
  if (sys_) {
    if (auto [bus, set] = sys_->Bus.GetOK(); set) {
      bus.Close();
      noteClose("bus");
    }
  }
  fcancel();
  return {};
}

}  // namespace hollin::cvnet
