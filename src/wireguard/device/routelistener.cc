/*
 * Turns kernel route notifications into per-peer route queries on one netlink socket and acts on
 * the answers. Run reads datagrams and passes their messages through WalkRouteMessages to Handle,
 * which tells the two kinds apart by sequence number: 1 to MaxRequestSeq is an answer, anything
 * else a change. A change starts QueryPass as its own task, which records each query in requests_
 * before writing it, so that an answer read at once by Run already finds its peer.
 */
#include "wireguard/device/routelistener.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "wireguard/conn/stdnetbind.h"
#include "wireguard/device/device.h"

namespace hollin::device {

namespace {

inline constexpr uint32_t MaxRequestSeq = 65536;

// Netlink fields are in host byte order, so the bytes are copied without swapping; memcpy also
// allows an unaligned p.
uint32_t Host32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t Host16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void PutHost32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void PutHost16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

}  // namespace

// The 52 bytes are a 16-byte netlink header, a 12-byte route header and three attributes, which
// therefore start at 28, 36 and 44. Each attribute length of 8 covers a 4-byte attribute header
// and a 4-byte value.
std::array<uint8_t, RouteQuerySize> RouteQuery(uint32_t seq, std::array<uint8_t, 4> dst,
                                                std::array<uint8_t, 4> src, uint32_t mark) {
  std::array<uint8_t, RouteQuerySize> q{};
  PutHost32(&q[0], RouteQuerySize);
  PutHost16(&q[4], RTM_GETROUTE);
  PutHost16(&q[6], NLM_F_REQUEST);
  PutHost32(&q[8], seq);
  q[16] = AF_INET;  // rtm_family
  q[17] = 32;       // rtm_dst_len
  q[18] = 32;       // rtm_src_len
  PutHost16(&q[28], 8);
  PutHost16(&q[30], RTA_DST);
  std::copy(dst.begin(), dst.end(), q.begin() + 32);
  PutHost16(&q[36], 8);
  PutHost16(&q[38], RTA_SRC);
  std::copy(src.begin(), src.end(), q.begin() + 40);
  PutHost16(&q[44], 8);
  PutHost16(&q[46], RTA_MARK);
  PutHost32(&q[48], mark);
  return q;
}

Result<int> RouteListener::OpenNetlink() {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return ErrnoErr(errno, "socket");
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_IPV4_ROUTE;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    close(fd);
    return ErrnoErr(e, "bind");
  }
  return fd;
}

Result<std::unique_ptr<RouteListener>> RouteListener::ForBind(Device& dev, conn::Bind& bind,
                                                             uint32_t mark) {
  if (dynamic_cast<conn::StdNetBind*>(&bind) == nullptr) return std::unique_ptr<RouteListener>();
  Result<int> fd = OpenNetlink();
  if (!fd.ok()) return fd.err();
  return Start(dev, *fd, mark);
}

// Owns fd from the start: it is closed here if the wrapper cannot be made, and by the destructor
// otherwise.
Result<std::unique_ptr<RouteListener>> RouteListener::Start(Device& dev, int fd, uint32_t mark) {
  Result<std::unique_ptr<rwcancel::RWCancel>> rw = rwcancel::RWCancel::New(fd);
  if (!rw.ok()) {
    close(fd);
    return rw.err();
  }
  std::unique_ptr<RouteListener> l(new RouteListener(dev, fd, std::move(*rw), mark));
  l->tasks_.Go("wg.routelistener", [p = l.get()] { p->Run(); });
  return l;
}

RouteListener::~RouteListener() {
  // Cancelling first ends a blocked Read, so that Wait can return; the descriptor is closed last
  // because the tasks use it until then.
  Cancel();
  tasks_.Wait();
  rw_->Close();
  close(fd_);
}

void RouteListener::Cancel() { rw_->Cancel(); }

uint32_t RouteListener::NextSeq() {
  MutexLock l(mu_);
  // Zero is never handed out, since Handle takes it for a notification: the counter runs 65535,
  // 65536, 1.
  seq_ = seq_ >= MaxRequestSeq ? 1 : seq_ + 1;
  return seq_;
}

void RouteListener::Run() {
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    Result<size_t> n = rw_->Read(buf);
    if (!n.ok()) return;  // cancelled, or the socket failed
    WalkRouteMessages(std::span<const uint8_t>(buf.data(), *n),
                      [this](uint32_t seq, std::optional<int32_t> oif) { Handle(seq, oif); });
  }
}

void WalkRouteMessages(std::span<const uint8_t> datagram, const RouteMessageFunc& fn) {
  std::span<const uint8_t> rest = datagram;
  while (rest.size() >= 16) {
    const uint32_t len = Host32(rest.data());
    // A length under 16 cannot cover the header, and a length of zero would leave rest unchanged
    // and loop forever.
    if (len < 16 || len > rest.size()) return;
    std::span<const uint8_t> msg = rest.first(len);
    rest = rest.subspan(len);
    const uint16_t type = Host16(&msg[4]);
    if (type != RTM_NEWROUTE && type != RTM_DELROUTE) continue;
    std::optional<int32_t> oif;
    for (size_t off = 28; off + 4 <= msg.size();) {
      const uint16_t alen = Host16(&msg[off]);
      const uint16_t atype = Host16(&msg[off + 2]);
      if (alen < 4 || off + alen > msg.size()) break;
      if (atype == RTA_OIF && alen == 8) {
        oif = int32_t(Host32(&msg[off + 4]));
        break;
      }
      // Attributes are padded to 4 bytes, so a length of 5 advances by 8.
      off += (alen + 3u) & ~3u;
    }
    fn(Host32(&msg[8]), oif);
  }
}

void RouteListener::Handle(uint32_t seq, std::optional<int32_t> oif) {
  if (seq == 0 || seq > MaxRequestSeq) {
    {
      MutexLock l(mu_);
      requests_.clear();
    }
    // A separate task lets Run return to reading, so answers are taken in while later queries are
    // still being written.
    tasks_.Go("wg.routequery", [this] { QueryPass(); });
    return;
  }
  if (!oif.has_value()) return;
  std::shared_ptr<Peer> peer;
  {
    MutexLock l(mu_);
    auto it = requests_.find(seq);
    // The map holds weak pointers: a peer destroyed since its query yields null, and the answer is
    // ignored.
    if (it != requests_.end()) peer = it->second.lock();
  }
  if (peer == nullptr) return;
  auto* ep = dynamic_cast<conn::StdNetEndpoint*>(peer->Endpoint().get());
  if (ep != nullptr && ep->SrcIfidx() != *oif) peer->markEndpointSrcForClearing();
}

void RouteListener::QueryPass() {
  std::vector<std::shared_ptr<Peer>> peers;
  {
    // Held just for the copy; the shared pointers keep the peers alive while the queries are
    // written without this lock.
    ReaderLock l(dev_.peersMu_);
    for (auto& [k, p] : dev_.keyMap_) peers.push_back(p);
  }
  for (const std::shared_ptr<Peer>& p : peers) {
    std::shared_ptr<conn::Endpoint> ep = p->Endpoint();
    auto* sep = dynamic_cast<conn::StdNetEndpoint*>(ep.get());
    if (sep == nullptr) continue;
    // A peer this check cannot cover is skipped; the rest are still checked.
    const netip::Addr dst = sep->DstIP();
    if (!dst.Is4() || sep->SrcIfidx() == 0) continue;
    const netip::Addr src = sep->SrcIP();
    const uint32_t seq = NextSeq();
    {
      MutexLock l(mu_);
      requests_[seq] = p;
    }
    const std::array<uint8_t, RouteQuerySize> q =
        RouteQuery(seq, dst.As4(), src.Is4() ? src.As4() : std::array<uint8_t, 4>{}, mark_);
    if (!rw_->Write(q).ok()) return;
  }
}

}  // namespace hollin::device
