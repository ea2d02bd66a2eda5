/*
 * Applies the DNS configuration to systemd-resolved over D-Bus, as settings of one network link.
 * SetDNS hands its request to the task in run() and waits for the answer, so the connection is
 * touched by that task alone and needs no lock. The same loop reconnects with growing pauses,
 * sends the last configuration again when resolved gets a new bus owner, and reverts the link when
 * the manager is closed. The free functions before the class are separate one-shot bus queries,
 * each on a connection of its own, and the hooks are process-wide slots.
 */
#include "net/dns/resolved.h"

#include <algorithm>

#include "base/clock.h"
#include "base/select.h"
#include "util/cmpver/cmpver.h"

namespace hollin::dns {

const health::Warnable* setOSConfigFailedWarnable();  // manager.cc

namespace {

constexpr std::string_view resolvedName = "org.freedesktop.resolve1";
constexpr std::string_view resolvedPath = "/org/freedesktop/resolve1";
constexpr std::string_view resolvedIface = "org.freedesktop.resolve1.Manager";
constexpr Duration applyTimeout = std::chrono::seconds(1);

// The leading dot counts: "10.in-addr.arpa." matches, but "arpa." alone, with five characters,
// does not.
bool isArpa(const std::string& s) { return s.size() >= 6 && s.substr(s.size() - 6) == ".arpa."; }

}  // namespace

// A static inside the function is built on the first call, so the hook can be reached from static
// initializers in other files whatever order they run in. The hooks below do the same.
feature::Hook<Result<std::unique_ptr<OSConfigurator>>(Logf, health::Tracker, std::string)>& resolvedConfiguratorHook() {
  static feature::Hook<Result<std::unique_ptr<OSConfigurator>>(Logf, health::Tracker, std::string)> h;
  return h;
}

feature::Hook<Error(std::string, std::string)>& dbusPingHook() {
  static feature::Hook<Error(std::string, std::string)> h;
  return h;
}
feature::Hook<Result<std::string>(std::string, std::string, std::string, std::string)>& dbusReadStringHook() {
  static feature::Hook<Result<std::string>(std::string, std::string, std::string, std::string)> h;
  return h;
}
feature::Hook<Error()>& nmUsesResolvedHook() {
  static feature::Hook<Error()> h;
  return h;
}
feature::Hook<Result<bool>(std::string, std::string)>& nmVersionBetweenHook() {
  static feature::Hook<Result<bool>(std::string, std::string)> h;
  return h;
}
feature::Hook<Result<std::unique_ptr<OSConfigurator>>(std::string)>& nmConfiguratorHook() {
  static feature::Hook<Result<std::unique_ptr<OSConfigurator>>(std::string)> h;
  return h;
}

Error dbusPing(const DBusConnector& bus, std::string_view busName, std::string_view objectPath) {
  auto c = bus();
  if (!c.ok()) return c.err();
  return (*c)->Call(busName, objectPath, "org.freedesktop.DBus.Peer", "Ping", {}, std::chrono::seconds(1));
}

// A property that is not a string is no error: its signature goes in front, so signature "u" with
// text "5" comes back as "@u 5".
Result<std::string> dbusReadString(const DBusConnector& bus, std::string_view busName, std::string_view objectPath,
                                   std::string_view iface, std::string_view member) {
  auto c = bus();
  if (!c.ok()) return c.err();
  auto v = (*c)->GetProperty(busName, objectPath, iface, member, std::chrono::seconds(1));
  if (!v.ok()) return v.err();
  if (v->isString) return v->text;
  return "@" + v->signature + " " + v->text;
}

namespace {
constexpr std::string_view nmName = "org.freedesktop.NetworkManager";
}  // namespace

// An empty error means yes. A failed query and a different mode both come back as errors, told
// apart by their text.
Error nmIsUsingResolved(const DBusConnector& bus) {
  auto c = bus();
  if (!c.ok()) return c.err();
  auto v = (*c)->GetProperty(nmName, "/org/freedesktop/NetworkManager/DnsManager",
                             "org.freedesktop.NetworkManager.DnsManager", "Mode", std::chrono::seconds(1));
  if (!v.ok()) return Errorf("getting NM mode: %w", v.err());
  if (!v->isString) return Errorf("unexpected type %s for NM DNS mode", v->signature);
  if (v->text != "systemd-resolved") return NewError("NetworkManager is not using systemd-resolved for DNS");
  return {};
}

// Both ends count as inside the range.
Result<bool> nmVersionBetween(const DBusConnector& bus, std::string_view first, std::string_view last) {
  auto c = bus();
  if (!c.ok()) return c.err();
  auto v = (*c)->GetProperty(nmName, "/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager", "Version",
                             std::chrono::seconds(1));
  if (!v.ok()) return v.err();
  if (!v->isString) return Errorf("unexpected type %s for NM version", v->signature);
  return cmpver::Compare(v->text, first) >= 0 && cmpver::Compare(v->text, last) <= 0;
}

std::vector<std::pair<std::string, bool>> linkDomainsWithoutReverseDNS(
    const std::vector<std::pair<std::string, bool>>& in) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& d : in)
    if (!isArpa(d.first)) out.push_back(d);
  return out;
}

// The task starts in the constructor's body, when all members are built, including the channels
// declared after wg_ that run() reads at once.
resolvedManager::resolvedManager(Logf logf, health::Tracker health, int ifidx, DBusConnector connect, Clock* clock)
    : logf_(WithPrefix(std::move(logf), "dns: ")),
      health_(health),
      ifidx_(ifidx),
      connect_(std::move(connect)),
      clock_(clock ? clock : &DefaultClock()),
      ctx_(WithCancel(Background())) {
  wg_.Go("dns.resolvedManager", [this] { run(); });
}

// The tasks use this object, so they must have ended before its members go. After an explicit
// Close the Once makes this call do nothing more.
resolvedManager::~resolvedManager() { (void)Close(); }

// Waits for run(), so the attempt to revert the link is over when this returns.
Error resolvedManager::Close() {
  closeOnce_.Do([this] {
    ctx_.cancel();
    wg_.Wait();
  });
  return {};
}

// Blocks until the task has applied the configuration, and returns the context's error if the
// manager is closed first.
Error resolvedManager::SetDNS(const OSConfig& cfg) {
  // Room for one answer lets the task deliver it without blocking, even if the caller has stopped
  // waiting.
  Chan<Error> res(1);
  if (Error e = configCR_.Send(changeRequest{cfg, res}, ctx_.ctx)) return ctx_.ctx.Err();
  auto r = res.Recv(ctx_.ctx);
  if (!r) return ctx_.ctx.Err();
  if (*r) logf_("failed to configure resolved: %v", *r);
  return *r;
}

Error resolvedManager::connect() {
  // A fresh channel per attempt: the last one may have been closed by a lost connection.
  restarts_ = Chan<std::string>(16);
  // A failed attempt leaves conn_ null, and run() then answers requests with an error instead of
  // calling through it.
  conn_.reset();
  auto c = connect_();
  if (!c.ok()) {
    logf_("dbus connection error: %v", c.err());
    return c.err();
  }
  logf_("[v1] dbus connected");
  conn_ = std::move(*c);
  // The handlers keep this attempt's channel, so a late event from an earlier connection cannot
  // close or fill the new one.
  auto restarts = restarts_;
  Error e = conn_->WatchNameOwnerChanged([restarts](std::string name, std::string, std::string newOwner) {
    if (name != resolvedName) return;
    // An empty new owner means the name has left the bus. There is nothing to configure until a
    // new owner appears.
    if (!newOwner.empty()) (void)restarts.TrySend(std::move(newOwner));
  });
  // Without the signal filter the connection still serves SetDNS, so the failure is logged and not
  // returned.
  if (e) logf_("[v1] Setting DBus signal filter failed: %v", e);
  conn_->WatchClosed([restarts]() mutable { restarts.Close(); });
  health_.SetHealthy(setOSConfigFailedWarnable());
  return {};
}

void resolvedManager::run() {
  std::optional<OSConfig> last;
  int failures = 0;
  auto tryConnect = [&] {
    Error err = connect();
    if (!err) {
      failures = 0;
      return err;
    }
    // Each failure waits longer, up to 30 s, before the next attempt.
    failures++;
    // Failure number n waits 10 ms times n squared: 10, 40, 90 and so on, until the 55th (30,250
    // ms) meets the cap.
    Duration d = std::min<Duration>(std::chrono::seconds(30), std::chrono::milliseconds(10) * failures * failures);
    auto reconnect = reconnect_;
    // The pause runs on its own task so that the loop keeps answering SetDNS meanwhile.
    wg_.Go("dns.resolvedManager.backoff", [this, d, reconnect] {
      Timer t = clock_->NewTimer(d);
      Select({OnTimer(t, [&](Time) { (void)reconnect.TrySend(true); }), OnDone(ctx_.ctx)});
      t.Stop();
    });
    return err;
  };
  auto reconnect = [&] {
    if (Error e = tryConnect()) logf_("[v1] SystemBus reconnect error %T", e);
  };
  (void)tryConnect();
  for (bool done = false; !done;) {
    // The cases are built anew on each turn, which is how the loop picks up the channel that
    // connect() has put in place.
    Select({
        OnRecv(restarts_,
               [&](std::optional<std::string> owner) {
                 // Since connect() replaces the channel even when it fails, one lost connection
                 // does not wake this case again and again.
                 if (!owner) return reconnect();  // the connection was lost
                 if (!last || last->IsZero() || !conn_) return;
                 logf_("systemd-resolved restarted, syncing DNS config");
                 if (Error e = apply(*last)) {
                   logf_("failed to configure systemd-resolved: %v", e);
                   health_.SetUnhealthy(setOSConfigFailedWarnable(), {{std::string(health::ArgError), e.Message()}});
                 } else {
                   health_.SetHealthy(setOSConfigFailedWarnable());
                 }
               }),
        OnRecv(reconnect_, [&](std::optional<bool>) { reconnect(); }),
        OnRecv(configCR_,
               [&](std::optional<changeRequest> cr) {
                 if (!cr) return;
                 // Remembered before it is applied, so a configuration that failed is still tried
                 // again when resolved restarts.
                 last = cr->config;
                 Error e = conn_ ? apply(cr->config) : NewError("resolved DBus does not have a connection");
                 (void)cr->res.TrySend(e);
               }),
        OnDone(ctx_.ctx, [&] { done = true; }),
    });
  }
  if (conn_) {
    // The lifetime context has ended; the revert gets a deadline of its own.
    if (Error e = conn_->Call(resolvedName, resolvedPath, resolvedIface, "RevertLink", {int32_t(ifidx_)},
                              std::chrono::seconds(1)))
      logf_("[v1] RevertLink: %v", e);
    conn_.reset();
  }
}

// Nameservers, domains and default route come first, and an error there ends the call with the
// later settings untouched. One second covers all the bus calls together, not each of them.
Error resolvedManager::apply(const OSConfig& cfg) {
  const Time deadline = clock_->Now().Add(applyTimeout);
  // Never less than one tick, so a call made after the deadline still gets a positive timeout.
  auto left = [&] { return std::max<Duration>(deadline.Sub(clock_->Now()), Duration(1)); };
  auto call = [&](std::string_view member, std::vector<DBusArg> args) {
    return conn_->Call(resolvedName, resolvedPath, resolvedIface, member, args, left());
  };
  const int32_t link = ifidx_;

  // Each entry pairs a family number with the raw address: 2 with 4 bytes, 10 with 16 bytes.
  std::vector<std::pair<int32_t, std::vector<uint8_t>>> ns;
  for (const auto& a : cfg.Nameservers) {
    if (a.Is4()) {
      auto b = a.As4();
      ns.push_back({2, {b.begin(), b.end()}});
    } else {
      auto b = a.As16();
      ns.push_back({10, {b.begin(), b.end()}});
    }
  }
  if (Error e = call("SetLinkDNS", {link, ns})) return Errorf("setLinkDNS: %w", e);

  std::vector<std::pair<std::string, bool>> domains;
  auto has = [&](const std::string& d) {
    return std::any_of(domains.begin(), domains.end(), [&](const auto& x) { return x.first == d; });
  };
  // The flag marks a domain as routing only. Search domains go in first, so a name in both lists
  // stays a search domain and is sent once.
  for (const auto& d : cfg.SearchDomains)
    if (!has(d.String())) domains.push_back({d.String(), false});
  for (const auto& d : cfg.MatchDomains)
    if (!has(d.String())) domains.push_back({d.String(), true});
  // With nameservers but no match domains, the root as a routing domain directs all names to this
  // link.
  if (cfg.MatchDomains.empty() && !cfg.Nameservers.empty()) domains.push_back({".", true});
  Error e = call("SetLinkDomains", {link, domains});
  // The full list was too long for the bus; the reverse-lookup domains are given up so that the
  // others still get through.
  if (auto* de = As<DBusError>(e); de && de->message == "Argument list too long") {
    e = call("SetLinkDomains", {link, linkDomainsWithoutReverseDNS(domains)});
  }
  if (e) return Errorf("setLinkDomains: %w", e);

  if (Error e2 = call("SetLinkDefaultRoute", {link, cfg.MatchDomains.empty()})) {
    auto* de = As<DBusError>(e2);
    // A resolved that lacks this method is accepted, and the settings made so far stand.
    if (de && de->name == "org.freedesktop.DBus.Error.UnknownMethod") {
      logf_("[v1] failed to set SetLinkDefaultRoute: %v", e2);
    } else {
      return Errorf("setLinkDefaultRoute: %w", e2);
    }
  }
  // From here on failures are logged and the call still succeeds, because the link already has its
  // servers and domains.
  if (Error e2 = call("SetLinkLLMNR", {link, std::string("no")})) logf_("[v1] failed to disable LLMNR: %v", e2);
  if (Error e2 = call("SetLinkMulticastDNS", {link, std::string("no")})) logf_("[v1] failed to disable mdns: %v", e2);
  if (Error e2 = call("SetLinkDNSSEC", {link, std::string("no")})) logf_("[v1] failed to disable DNSSEC: %v", e2);
  if (Error e2 = call("SetLinkDNSOverTLS", {link, std::string("no")})) logf_("[v1] failed to disable DoT: %v", e2);
  // Comes last, so that answers cached under the earlier settings are dropped once the new ones
  // are in place.
  if (Error e2 = call("FlushCaches", {})) logf_("failed to flush resolved DNS cache: %v", e2);
  return {};
}

}  // namespace hollin::dns
