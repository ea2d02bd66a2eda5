/*
 * Turns kernel network changes into Messages, handed out one per Receive call. The main source is
 * a netlink socket: readBatch copies one datagram's messages out, and dispatch answers each with a
 * change or with kIgnore. If that socket can't be set up, a timer-driven source takes its place.
 * In both, Close ends a waiting Receive. A separate one-shot query asks netlink for the default
 * route over its own socket.
 */
#include <linux/netlink.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <unordered_map>

#include "base/signal.h"
#include "base/net/netfd.h"
#include "base/select.h"
#include "base/strconv.h"
#include "envknob/envknob.h"
#include "net/cvaddr/cvaddr.h"
#include "net/netmon/internal.h"
#include "net/netmon/netmon.h"

namespace hollin::netmon {

// Address and route changes that concern Corvane's own addresses are ignored, as are routes in
// table 52. Deleted addresses also arrive as kNewAddr, so the same rule covers them.
bool Message::Ignore() const {
  switch (kind) {
    case kIgnore:
      return true;
    case kNewAddr:
      return cvaddr::IsCorvaneIP(Addr);
    case kNewRoute:
      return Table == 52 || (Dst.IsValid() && cvaddr::IsCorvaneIP(Dst.Addr()));
    default:
      return false;
  }
}

namespace {

const envknob::BoolKnob& debugNetlink() {
  static const auto k = envknob::RegisterBool("CV_DEBUG_NETLINK");
  return k;
}

netip::Addr addrOf(const void* p, size_t n) {
  if (n == 4 || n == 16) return netip::AddrFromSlice({static_cast<const uint8_t*>(p), n}).first.Unmap();
  return {};
}
// Gives an invalid prefix when the length doesn't fit, such as 64 bits for an IPv4 address. An
// absent attribute leaves an invalid address, which also gives an invalid prefix, and textOr turns
// that into an empty string.
netip::Prefix prefixOf(netip::Addr a, int bits) {
  if (!a.IsValid() || bits > a.BitLen()) return {};
  return netip::PrefixFrom(a, bits);
}
std::string textOr(const netip::Addr& a) { return a.IsValid() ? a.String() : ""; }
std::string textOr(const netip::Prefix& p) { return p.IsValid() ? p.String() : ""; }

Result<int> openRouteSocket(uint32_t groups) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return ErrnoErr(errno, "socket");
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = groups;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // close may overwrite errno, so the bind error is saved first.
    int e = errno;
    close(fd);
    return ErrnoErr(e, "bind");
  }
  return fd;
}

// Reads one datagram of netlink messages; empty for an empty read.
Result<std::vector<std::string>> readBatch(net::NetFD& fd) {
  MutexLock l(fd.DirMu(net::NetFD::kRead));
  std::vector<char> buf(1 << 16);
  for (;;) {
    if (Error e = fd.CheckOpen()) return e;
    ssize_t n = recv(fd.fd(), buf.data(), buf.size(), MSG_DONTWAIT);
    // The socket is non-blocking, so an empty queue shows up as EAGAIN. WaitReady then does the
    // blocking, and its error ends the read.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (Error e = fd.WaitReady(net::NetFD::kRead)) return e;
      continue;
    }
    if (n < 0) return ErrnoErr(errno, "recvmsg");
    std::vector<std::string> out;
    int len = static_cast<int>(n);
    // Each message is copied into its own string, since buf is gone on return. NLMSG_NEXT also
    // lowers len, so the loop stops at the end of the datagram or at a cut-off message.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, static_cast<unsigned>(len));
         h = NLMSG_NEXT(h, len))
      out.emplace_back(reinterpret_cast<const char*>(h), h->nlmsg_len);
    return out;
  }
}

// buffered_ and addrCache_ have no lock, so Receive must be called by one thread at a time. Close
// touches neither, so it can run while Receive waits. The destructor calls it again, so it must
// tolerate repeats.
class NetlinkMon final : public OSMon {
 public:
  NetlinkMon(std::unique_ptr<net::NetFD> fd, const eventbus::Bus& bus, Logf logf)
      : fd_(std::move(fd)), logf_(std::move(logf)) {
    busClient_ = bus.Client("netmon-iprules");
    rulesDeleted_ = eventbus::Publish<RuleDeleted>(busClient_);
  }
  ~NetlinkMon() override { (void)Close(); }

  Error Close() override {
    busClient_.Close();
    closed_.Close();
    fd_->Close();
    return {};
  }

  Result<Message> Receive() override {
    if (buffered_.empty()) {
      auto b = readBatch(*fd_);
      if (!b) return b.err();
      if (b->empty()) {
        // An empty batch: pause before the next poll, but let Close end the pause.
        (void)closed_.WaitFor(std::chrono::seconds(1));
        return Message::Of(Message::kIgnore);
      }
      buffered_.assign(b->begin(), b->end());
    }
    std::string raw = std::move(buffered_.front());
    buffered_.erase(buffered_.begin());
    return dispatch(raw);
  }

 private:
  // Each payload's length is checked before its header struct is read. A short address or route
  // message is logged and becomes an empty Message.
  Message dispatch(const std::string& raw) {
    const auto* h = reinterpret_cast<const nlmsghdr*>(raw.data());
    bool dbg = debugNetlink()();
    switch (h->nlmsg_type) {
      case RTM_NEWADDR:
      case RTM_DELADDR: {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
          logf_("failed to parse type %v: %v", h->nlmsg_type, NewError("short message"));
          return {};
        }
        const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
        netip::Addr addr, local;
        std::string label;
        int alen = static_cast<int>(IFA_PAYLOAD(h));
        for (auto* a = IFA_RTA(ifa); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
          if (a->rta_type == IFA_ADDRESS) addr = addrOf(RTA_DATA(a), RTA_PAYLOAD(a));
          if (a->rta_type == IFA_LOCAL) local = addrOf(RTA_DATA(a), RTA_PAYLOAD(a));
          if (a->rta_type == IFA_LABEL) label = std::string(static_cast<const char*>(RTA_DATA(a)), strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
        }
        bool del = h->nlmsg_type == RTM_DELADDR;
        if (dbg) {
          if (label.empty()) {
            char name[IF_NAMESIZE] = {};
            if (if_indextoname(ifa->ifa_index, name)) label = name;
          }
          logf_("%s: %s(%d) %s / %s", del ? "RTM_DELADDR" : "RTM_NEWADDR", label, ifa->ifa_index,
                textOr(addr), textOr(local));
        }
        uint32_t idx = ifa->ifa_index;
        if (!del) {
          auto& set = addrCache_[idx];
          if (set.count(addr)) {
            if (dbg) logf_("ignored duplicate RTM_NEWADDR for %s", textOr(addr));
            return Message::Of(Message::kIgnore);
          }
          set.insert(addr);
        } else {
          auto it = addrCache_.find(idx);
          if (it != addrCache_.end()) {
            it->second.erase(addr);
            // Dropping empty sets keeps entries for vanished interfaces from piling up.
            if (it->second.empty()) addrCache_.erase(it);
          }
        }
        Message m = Message::Of(Message::kNewAddr);
        m.Delete = del;
        m.Addr = addr;
        m.IfIndex = idx;
        return m;
      }
      case RTM_NEWROUTE:
      case RTM_DELROUTE: {
        const char* name = h->nlmsg_type == RTM_NEWROUTE ? "RTM_NEWROUTE" : "RTM_DELROUTE";
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
          logf_("%s: failed to parse: %v", name, NewError("short message"));
          return {};
        }
        const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
        netip::Addr src, dst, gw;
        // The header's table field is 8 bits wide. An RTA_TABLE attribute carries the full 32-bit
        // number and replaces it.
        uint32_t table = rt->rtm_table, oif = 0;
        int alen = static_cast<int>(RTM_PAYLOAD(h));
        for (auto* a = RTM_RTA(rt); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
          switch (a->rta_type) {
            case RTA_SRC: src = addrOf(RTA_DATA(a), RTA_PAYLOAD(a)); break;
            case RTA_DST: dst = addrOf(RTA_DATA(a), RTA_PAYLOAD(a)); break;
            case RTA_GATEWAY: gw = addrOf(RTA_DATA(a), RTA_PAYLOAD(a)); break;
            case RTA_OIF: memcpy(&oif, RTA_DATA(a), 4); break;
            case RTA_TABLE: memcpy(&table, RTA_DATA(a), 4); break;
          }
        }
        netip::Prefix sp = prefixOf(src, rt->rtm_src_len), dp = prefixOf(dst, rt->rtm_dst_len);
        // Only additions are ignored here. A deleted multicast or link-local route still goes on
        // to the RTM_DELROUTE return below.
        if (h->nlmsg_type == RTM_NEWROUTE && (table == 254 || table == 255) &&
            (dst.IsMulticast() || dst.IsLinkLocalUnicast())) {
          if (dbg) logf_("%s ignored", name);
          return Message::Of(Message::kIgnore);
        }
        if (!(rt->rtm_table == 52 && dst.IsValid() && rt->rtm_dst_len == dst.BitLen())) {
          if (dst.IsValid() && cvaddr::IsCorvaneIP(dst))
            logf_("%s: [v1] src=%v, dst=%v, gw=%v, outif=%v, table=%v", name, textOr(sp), textOr(dp),
                  textOr(gw), oif, table);
          else
            logf_("%s: src=%v, dst=%v, gw=%v, outif=%v, table=%v", name, textOr(sp), textOr(dp),
                  textOr(gw), oif, table);
        }
        // A deletion returns an empty Message, so the route's details can appear only in the log.
        if (h->nlmsg_type == RTM_DELROUTE) return {};
        Message m = Message::Of(Message::kNewRoute);
        m.Table = rt->rtm_table;
        m.Src = sp;
        m.Dst = dp;
        m.Gateway = gw;
        return m;
      }
      case RTM_NEWLINK:
      case RTM_DELLINK:
        return {};
      case RTM_DELRULE: {
        RuleDeleted ev;
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
          logf_("ip rule deleted; failed to parse netlink message: %v", NewError("short message"));
        } else {
          const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
          ev.Table = rt->rtm_table;
          int alen = static_cast<int>(RTM_PAYLOAD(h));
          for (auto* a = RTM_RTA(rt); RTA_OK(a, alen); a = RTA_NEXT(a, alen))
            if (a->rta_type == FRA_PRIORITY) memcpy(&ev.Priority, RTA_DATA(a), 4);
          logf_("ip rule deleted: %+v", ev);
        }
        // Rule deletions reach subscribers through the bus, while the caller of Receive sees only
        // kIgnore. The event goes out even for a short message, with its fields at their defaults.
        rulesDeleted_.Publish(ev);
        if (dbg) logf_("%+v", ev);
        return Message::Of(Message::kIgnore);
      }
      case RTM_NEWRULE:
        return Message::Of(Message::kIgnore);
      default:
        logf_("unhandled netlink msg type %+v, %q", h->nlmsg_type,
              std::string_view(raw).substr(std::min<size_t>(raw.size(), NLMSG_HDRLEN)));
        return {};
    }
  }

  std::unique_ptr<net::NetFD> fd_;
  Logf logf_;
  eventbus::Client busClient_;
  eventbus::Publisher<RuleDeleted> rulesDeleted_;
  Signal closed_;  // ends the pause after an empty batch
  std::vector<std::string> buffered_;
  std::unordered_map<uint32_t, std::set<netip::Addr>> addrCache_;
};

// All four variables must be set and the trimmed kernel version must match exactly. The variables
// are tested first, so /proc/version is read only where they are present.
bool onCloudRun(const Logf& logf) {
  for (const char* v : {"K_REVISION", "K_CONFIGURATION", "K_SERVICE", "PORT"})
    if (envknob::Getenv(v).empty()) return false;
  std::ifstream f("/proc/version");
  if (!f) {
    logf("Failed to read /proc/version: %v", ErrnoErr(errno, "open /proc/version"));
    return false;
  }
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  while (!s.empty() && isspace(static_cast<unsigned char>(s.front()))) s.erase(s.begin());
  return s == "Linux version 4.4.0 #1 SMP Sun Jan 10 15:06:54 PST 2016";
}

class PollingMon final : public OSMon {
 public:
  PollingMon(Logf logf, Clock* clock) : logf_(std::move(logf)), clock_(clock) {}
  Error Close() override {
    stop_.Close();
    return {};
  }
  // Waits one interval and returns an empty Message without checking whether anything changed. The
  // interval is chosen anew on each call: 10 seconds, or 24 hours on Cloud Run. Closing stop_ cuts
  // the wait short and gives the stopped error.
  Result<Message> Receive() override {
    Duration d = std::chrono::seconds(10);
    if (onCloudRun(logf_)) {
      logf_("monitor polling: Cloud Run detected, reduce polling interval to 24h");
      d = std::chrono::hours(24);
    }
    Timer t = clock_->NewTimer(d);
    bool stopped = false;
    Select({OnTimer(t), OnSignal(stop_, [&] { stopped = true; })});
    t.Stop();
    if (stopped) return NewError("stopped");
    return Message{};
  }

 private:
  Logf logf_;
  Clock* clock_;
  Signal stop_;
};

constexpr uint32_t kGroups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_RULE |
                             RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE;
// 0x10 | 0x40 | 0x80 | 0x100 | 0x400 = 0x5D0, in the order listed. Adding or removing a group
// breaks the build until this value is updated too.
static_assert(kGroups == 0x5D0);

}  // namespace

namespace detail {

Result<std::unique_ptr<OSMon>> NewNetlinkMonFD(int fd, const eventbus::Bus& bus, const Logf& logf) {
  auto nfd = net::NetFD::Make(fd);
  if (!nfd) return nfd.err();
  return std::unique_ptr<OSMon>(new NetlinkMon(std::move(*nfd), bus, logf));
}

Result<DefaultRouteDetails> DefaultRouteFromNetlink() {
  static const Error& noRoute = *new Error(NewError("no default route found"));
  // Group 0 subscribes to nothing, so only replies to this request arrive and no change notices
  // are mixed in.
  auto fd = openRouteSocket(0);
  if (!fd) return Errorf("defaultRouteFromNetlink: Dial: %w", fd.err());
  auto nfd = net::NetFD::Make(*fd);
  if (!nfd) return Errorf("defaultRouteFromNetlink: Dial: %w", nfd.err());
  struct {
    nlmsghdr h;
    rtmsg r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = RTM_GETROUTE;
  // A dump asks for the whole route table. The reply may span several datagrams and ends with
  // NLMSG_DONE, which is why the loop keeps reading after a match.
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.r.rtm_family = AF_UNSPEC;
  if (send((*nfd)->fd(), &req, sizeof req, 0) < 0)
    return Errorf("defaultRouteFromNetlink: List: %w", ErrnoErr(errno, "sendmsg"));
  (*nfd)->SetDeadline(net::NetFD::kRead, DefaultClock().Now().Add(std::chrono::seconds(5)));
  // The first match is kept. Reading must finish within the 5-second deadline set above, or the
  // call fails even if a match was already found.
  std::optional<DefaultRouteDetails> found;
  for (;;) {
    auto b = readBatch(**nfd);
    if (!b) return Errorf("defaultRouteFromNetlink: List: %w", b.err());
    bool done = b->empty();
    for (const auto& raw : *b) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(raw.data());
      if (h->nlmsg_type == NLMSG_DONE) done = true;
      if (h->nlmsg_type == NLMSG_ERROR) return Errorf("defaultRouteFromNetlink: List: %w", ErrnoErr(EINVAL, "netlink"));
      if (h->nlmsg_type != RTM_NEWROUTE || found) continue;
      const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
      bool hasGW = false, hasDst = false;
      uint32_t oif = 0;
      int alen = static_cast<int>(RTM_PAYLOAD(h));
      for (auto* a = RTM_RTA(rt); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
        if (a->rta_type == RTA_GATEWAY) hasGW = true;
        if (a->rta_type == RTA_DST) hasDst = true;
        if (a->rta_type == RTA_OIF) memcpy(&oif, RTA_DATA(a), 4);
      }
      char name[IF_NAMESIZE] = {};
      if (hasGW && !hasDst && oif != 0 && if_indextoname(oif, name))
        found = DefaultRouteDetails{name, "", static_cast<int>(oif)};
    }
    if (done) break;
  }
  if (found) return *found;
  return noRoute;
}

}  // namespace detail

Result<std::unique_ptr<OSMon>> NewNetlinkMon(const eventbus::Bus& bus, const Logf& logf) {
  auto fd = openRouteSocket(kGroups);
  if (!fd) return fd.err();
  return detail::NewNetlinkMonFD(*fd, bus, logf);
}

// PollingMon keeps the raw clock pointer, so a clock passed in must outlive it. Null means the
// default clock.
std::unique_ptr<OSMon> NewPollingMon(const Logf& logf, Clock* clock) {
  return std::make_unique<PollingMon>(logf, clock ? clock : &DefaultClock());
}

// Falls back to polling on any netlink setup failure, which is logged and not returned. The clock
// matters only to that fallback.
std::unique_ptr<OSMon> NewOSMon(const eventbus::Bus& bus, const Logf& logf, Monitor*, Clock* clock) {
  auto nl = NewNetlinkMon(bus, logf);
  if (nl) return std::move(*nl);
  logf("monitor_linux: AF_NETLINK RTMGRP failed, falling back to polling");
  return NewPollingMon(logf, clock);
}

}  // namespace hollin::netmon
