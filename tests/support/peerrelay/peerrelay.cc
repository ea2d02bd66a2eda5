#include "support/peerrelay/peerrelay.h"

#include <algorithm>
#include <cstring>

#include "base/crypto/random.h"

namespace hollin::testsupport::peerrelay {

namespace {

constexpr std::array<uint8_t, 6> kMagic = {0x43, 0x56, 0xF0, 0x9F, 0x92, 0xAC};
constexpr size_t kKeyLen = 32;
constexpr size_t kGeneveLen = 8;
constexpr uint16_t kProtoDisco = 0x7A11;
constexpr uint16_t kProtoWireGuard = 0x7A12;

constexpr uint8_t kAllocRequest = 8, kAllocResponse = 9;
constexpr uint8_t kBind = 4, kChallenge = 5, kAnswer = 6;
constexpr size_t kBindBody = 72, kAllocRequestBody = 68;

struct geneve {
  bool control = false;
  uint16_t proto = 0;
  uint32_t vni = 0;
};

// Only the fixed header: the clients never send options, so a header with any is refused.
std::optional<geneve> readGeneve(std::span<const uint8_t> b) {
  if (b.size() < kGeneveLen || (b[0] & 0xC0) != 0 || (b[0] & 0x3F) != 0 || (b[1] & 0x7F) != 0) {
    return std::nullopt;
  }
  geneve g;
  g.control = (b[1] & 0x80) != 0;
  g.proto = uint16_t(b[2] << 8 | b[3]);
  g.vni = uint32_t(b[4]) << 16 | uint32_t(b[5]) << 8 | uint32_t(b[6]);
  return g;
}

void putGeneve(std::vector<uint8_t>& out, bool control, uint16_t proto, uint32_t vni) {
  const uint8_t h[kGeneveLen] = {0,
                                 uint8_t(control ? 0x80 : 0),
                                 uint8_t(proto >> 8),
                                 uint8_t(proto),
                                 uint8_t(vni >> 16),
                                 uint8_t(vni >> 8),
                                 uint8_t(vni),
                                 0};
  out.insert(out.end(), h, h + kGeneveLen);
}

void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
void put64(std::vector<uint8_t>& b, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
uint32_t get32(std::span<const uint8_t> b) {
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}
void putKey(std::vector<uint8_t>& b, const key::DiscoPublic& k) {
  b.insert(b.end(), k.Raw32().begin(), k.Raw32().end());
}
key::DiscoPublic getKey(std::span<const uint8_t> b) {
  std::array<uint8_t, kKeyLen> k;
  std::copy_n(b.begin(), kKeyLen, k.begin());
  return key::DiscoPublicFromRaw32(k);
}
// An address entry: 16 bytes of IPv6 form (IPv4 mapped), then the port big-endian.
void putAddrPort(std::vector<uint8_t>& b, const netip::AddrPort& ap) {
  const auto a = ap.Addr().As16();
  b.insert(b.end(), a.begin(), a.end());
  b.push_back(uint8_t(ap.Port() >> 8));
  b.push_back(uint8_t(ap.Port()));
}

// The shared body of bind, challenge and answer.
struct bindCommon {
  uint32_t vni = 0;
  uint32_t generation = 0;
  key::DiscoPublic remoteKey;
  std::array<uint8_t, 32> challenge{};
};

std::optional<bindCommon> readBind(std::span<const uint8_t> body) {
  if (body.size() < kBindBody) return std::nullopt;
  bindCommon c;
  c.vni = get32(body.subspan(0, 4));
  c.generation = get32(body.subspan(4, 4));
  c.remoteKey = getKey(body.subspan(8, kKeyLen));
  std::copy_n(body.begin() + 40, 32, c.challenge.begin());
  return c;
}

std::vector<uint8_t> bindMessage(uint8_t type, const bindCommon& c) {
  std::vector<uint8_t> b = {type, 0};
  put32(b, c.vni);
  put32(b, c.generation);
  putKey(b, c.remoteKey);
  b.insert(b.end(), c.challenge.begin(), c.challenge.end());
  return b;
}

}  // namespace

Server::Server(magicsocktest::Hub* hub, Options o)
    : opts_(o), node_(key::NewNode()), disco_(key::NewDisco()) {
  auto s = net::ListenPacket("udp4", "127.0.0.1:0");
  if (!s.ok()) return;
  sock_ = *s;
  magicsock::RelayClientConfig cfg;
  cfg.privateKey = node_;
  client_ = std::static_pointer_cast<magicsocktest::FakeClient>(hub->Factory()(cfg));
}

std::unique_ptr<Server> Server::Start(magicsocktest::Hub* hub, Options o) {
  std::unique_ptr<Server> s(new Server(hub, o));
  if (!s->sock_ || !s->client_) return nullptr;
  s->hubThread_ = std::thread([p = s.get()] { p->hubLoop(); });
  s->udpThread_ = std::thread([p = s.get()] { p->udpLoop(); });
  return s;
}

Server::~Server() { Close(); }

void Server::Close() {
  if (closed_.exchange(true)) return;
  if (client_) (void)client_->Close();
  if (sock_) (void)sock_->Close();
  if (hubThread_.joinable()) hubThread_.join();
  if (udpThread_.joinable()) udpThread_.join();
}

void Server::SetForwardHook(ForwardHook h) {
  MutexLock l(mu_);
  hook_ = std::move(h);
}

std::vector<Endpoint> Server::Endpoints() {
  MutexLock l(mu_);
  std::vector<Endpoint> out;
  for (const auto& [vni, e] : byVNI_) out.push_back(e);
  return out;
}

std::optional<std::vector<uint8_t>> Server::seal(const key::DiscoPublic& to,
                                                 std::span<const uint8_t> plain) {
  auto shared = disco_.Shared(to);
  if (!shared.ok()) return std::nullopt;
  auto box = shared->Seal(plain);
  if (!box.ok()) return std::nullopt;
  std::vector<uint8_t> out(kMagic.begin(), kMagic.end());
  putKey(out, disco_.Public());
  out.insert(out.end(), box->begin(), box->end());
  return out;
}

std::optional<std::pair<key::DiscoPublic, std::vector<uint8_t>>> Server::open(
    std::span<const uint8_t> pkt) {
  if (pkt.size() < kMagic.size() + kKeyLen ||
      !std::equal(kMagic.begin(), kMagic.end(), pkt.begin())) {
    return std::nullopt;
  }
  const key::DiscoPublic sender = getKey(pkt.subspan(kMagic.size(), kKeyLen));
  auto shared = disco_.Shared(sender);
  if (!shared.ok()) return std::nullopt;
  auto plain = shared->Open(pkt.subspan(kMagic.size() + kKeyLen));
  if (!plain) return std::nullopt;
  return std::make_pair(sender, std::vector<uint8_t>(plain->begin(), plain->end()));
}

void Server::hubLoop() {
  while (!closed_.load()) {
    auto m = client_->RecvDetail(nullptr);
    if (!m.ok()) {
      if (closed_.load() || client_->closed.load()) return;
      continue;
    }
    if (auto* p = std::get_if<derp::ReceivedPacket>(&*m)) handleAlloc(p->Source, p->Data);
  }
}

void Server::handleAlloc(const key::NodePublic& from, std::span<const uint8_t> pkt) {
  auto opened = open(pkt);
  if (!opened) {
    refused_.fetch_add(1);
    return;
  }
  const auto& [sender, plain] = *opened;
  // Anything but a version-0 allocation request is not for this server over the hub.
  if (plain.size() < 2 || plain[0] != kAllocRequest || plain[1] != 0 ||
      plain.size() - 2 < kAllocRequestBody) {
    refused_.fetch_add(1);
    return;
  }
  allocRequests_.fetch_add(1);
  std::span<const uint8_t> body(plain.data() + 2, plain.size() - 2);
  const key::DiscoPublic c0 = getKey(body.subspan(0, kKeyLen));
  const key::DiscoPublic c1 = getKey(body.subspan(kKeyLen, kKeyLen));
  const uint32_t generation = get32(body.subspan(2 * kKeyLen, 4));
  // A client asks only for endpoints it is part of, between two different clients.
  if ((sender != c0 && sender != c1) || c0 == c1) {
    refused_.fetch_add(1);
    return;
  }
  Endpoint e;
  {
    MutexLock l(mu_);
    const auto pair = c0 < c1 ? std::make_pair(c0, c1) : std::make_pair(c1, c0);
    auto it = byPair_.find(pair);
    if (it == byPair_.end()) {
      Endpoint ne;
      ne.vni = nextVNI_++ & 0xFFFFFF;
      ne.lamportID = nextLamport_++;
      ne.clients = {c0, c1};
      it = byPair_.emplace(pair, ne.vni).first;
      byVNI_[ne.vni] = ne;
    }
    e = byVNI_.at(it->second);
  }
  std::vector<uint8_t> resp = {kAllocResponse, 0};
  put32(resp, generation);
  putKey(resp, disco_.Public());
  putKey(resp, e.clients[0]);
  putKey(resp, e.clients[1]);
  put64(resp, e.lamportID);
  put32(resp, e.vni);
  put64(resp, uint64_t(opts_.bindLifetime.count()));
  put64(resp, uint64_t(opts_.steadyStateLifetime.count()));
  putAddrPort(resp, Addr());
  auto out = seal(sender, resp);
  if (out) (void)client_->Send(from, *out);
}

void Server::udpLoop() {
  std::vector<uint8_t> buf(65535);
  while (!closed_.load()) {
    auto r = sock_->ReadFromUDPAddrPort(buf);
    if (!r.ok()) {
      if (closed_.load()) return;
      continue;
    }
    handleUDP(std::span<const uint8_t>(buf.data(), r->n), r->from);
  }
}

void Server::handleUDP(std::span<const uint8_t> pkt, netip::AddrPort from) {
  auto g = readGeneve(pkt);
  if (!g) {
    refused_.fetch_add(1);
    return;
  }
  if (g->control) {
    if (g->proto != kProtoDisco) {
      refused_.fetch_add(1);
      return;
    }
    handleHandshake(g->vni, pkt.subspan(kGeneveLen), from);
    return;
  }
  if (g->proto != kProtoDisco && g->proto != kProtoWireGuard) {
    refused_.fetch_add(1);
    return;
  }
  forward(g->vni, pkt, from, g->proto == kProtoWireGuard);
}

void Server::handleHandshake(uint32_t vni, std::span<const uint8_t> pkt, netip::AddrPort from) {
  auto opened = open(pkt);
  if (!opened) {
    refused_.fetch_add(1);
    return;
  }
  const auto& [sender, plain] = *opened;
  if (plain.size() < 2 || (plain[0] != kBind && plain[0] != kAnswer)) {
    refused_.fetch_add(1);
    return;
  }
  auto c = readBind(std::span<const uint8_t>(plain).subspan(2));
  std::vector<uint8_t> reply;
  {
    MutexLock l(mu_);
    auto it = byVNI_.find(vni);
    if (!c || it == byVNI_.end() || c->vni != vni) {
      refused_.fetch_add(1);
      return;
    }
    Endpoint& e = it->second;
    const int i = e.clients[0] == sender ? 0 : e.clients[1] == sender ? 1 : -1;
    // A bind names the other client of the endpoint as its remote.
    if (i < 0 || c->remoteKey != e.clients[1 - i]) {
      refused_.fetch_add(1);
      return;
    }
    if (plain[0] == kAnswer) {
      auto is = issued_.find({vni, i});
      if (is == issued_.end() || is->second.to != from || is->second.challenge != c->challenge) {
        refused_.fetch_add(1);
        return;
      }
      e.bound[i] = from;
      return;
    }
    issued is;
    crypto::RandomBytes(is.challenge);
    is.to = from;
    issued_[{vni, i}] = is;
    e.challenges[i]++;
    e.bindGeneration[i] = c->generation;
    bindCommon ch = *c;
    ch.challenge = is.challenge;
    if (opts_.fault == Fault::challengeNamesSender) ch.remoteKey = sender;
    if (opts_.fault == Fault::challengeBodyVNI) ch.vni = (vni + 1) & 0xFFFFFF;
    reply = bindMessage(kChallenge, ch);
  }
  auto sealed = seal(sender, reply);
  if (!sealed) return;
  std::vector<uint8_t> out;
  putGeneve(out, opts_.fault != Fault::challengeWithoutControlBit, kProtoDisco, vni);
  out.insert(out.end(), sealed->begin(), sealed->end());
  (void)sock_->WriteToUDPAddrPort(out, from);
}

void Server::forward(uint32_t vni, std::span<const uint8_t> pkt, netip::AddrPort from, bool wg) {
  netip::AddrPort to;
  key::DiscoPublic toKey;
  ForwardHook hook;
  {
    MutexLock l(mu_);
    auto it = byVNI_.find(vni);
    if (it == byVNI_.end()) {
      refused_.fetch_add(1);
      return;
    }
    Endpoint& e = it->second;
    const int i = e.bound[0] == from ? 0 : e.bound[1] == from ? 1 : -1;
    if (i < 0 || !e.bound[1 - i]) {
      refused_.fetch_add(1);
      return;
    }
    to = *e.bound[1 - i];
    toKey = e.clients[1 - i];
    e.forwardedTo[1 - i]++;
    hook = hook_;
  }
  if (hook) hook(toKey, pkt);
  // Counted before the write, so a test that sees the packet arrive also sees the count.
  forwarded_.fetch_add(1);
  if (wg) forwardedWG_.fetch_add(1);
  (void)sock_->WriteToUDPAddrPort(pkt, to);
}

}  // namespace hollin::testsupport::peerrelay
