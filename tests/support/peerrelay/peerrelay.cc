/*
 * Serves relay endpoints to pairs of clients: allocation requests arrive through the hub,
 * handshakes and payloads over UDP. One thread reads the hub and one reads each socket, and they
 * meet in the endpoint tables, which mu_ guards. A pair first gets an endpoint, then each client
 * goes through bind, challenge and answer, and only then does forward pass packets between the
 * two. A packet that fails a check gets no reply.
 */
#include "support/peerrelay/peerrelay.h"

#include <algorithm>
#include <cstring>

#include "base/crypto/random.h"
#include "support/peerrelay/wire.h"

namespace hollin::testsupport::peerrelay {

using namespace wire;

Server::Server(magicsocktest::Hub* hub, Options o)
    : opts_(o), node_(key::NewNode()), disco_(key::NewDisco()) {
  for (const auto& a : opts_.listen) {
    const bool v6 = !a.empty() && a.front() == '[';
    auto s = net::ListenPacket(v6 ? "udp6" : "udp4", a);
    if (!s.ok()) {
      // Listening is all or nothing: one failed address drops the sockets opened so far and leaves
      // client_ null, and Start then returns null.
      socks_.clear();
      return;
    }
    socks_.push_back(*s);
  }
  magicsock::RelayClientConfig cfg;
  cfg.privateKey = node_;
  client_ = std::static_pointer_cast<magicsocktest::FakeClient>(hub->Factory()(cfg));
}

std::unique_ptr<Server> Server::Start(magicsocktest::Hub* hub, Options o) {
  std::unique_ptr<Server> s(new Server(hub, o));
  if (s->socks_.empty() || !s->client_) return nullptr;
  // Threads start only after construction has succeeded. The socket list does not change from then
  // on, so they read it without the lock.
  s->hubThread_ = std::thread([p = s.get()] { p->hubLoop(); });
  for (size_t i = 0; i < s->socks_.size(); i++) {
    s->udpThreads_.emplace_back([p = s.get(), i] { p->udpLoop(i); });
  }
  return s;
}

Server::~Server() { Close(); }

void Server::Close() {
  // The flag is set before anything is closed, so a loop woken by a failed receive sees it and
  // returns, and the joins can finish. Later calls return at once. The forward hook must not call
  // Close, since it runs on a thread that is joined here.
  if (closed_.exchange(true)) return;
  if (client_) (void)client_->Close();
  for (const auto& s : socks_) (void)s->Close();
  if (hubThread_.joinable()) hubThread_.join();
  for (auto& t : udpThreads_) t.join();
}

std::vector<netip::AddrPort> Server::Addrs() const {
  std::vector<netip::AddrPort> out;
  for (const auto& s : socks_) out.push_back(s->LocalAddrPort());
  return out;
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
  return Seal(disco_, to, plain);
}

std::optional<std::pair<key::DiscoPublic, std::vector<uint8_t>>> Server::open(
    std::span<const uint8_t> pkt) {
  return Open(disco_, pkt);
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
  const key::DiscoPublic c0 = GetKey(body.subspan(0, kKeyLen));
  const key::DiscoPublic c1 = GetKey(body.subspan(kKeyLen, kKeyLen));
  const uint32_t generation = Get32(body.subspan(2 * kKeyLen, 4));
  // A client asks only for endpoints it is part of, between two different clients.
  if ((sender != c0 && sender != c1) || c0 == c1) {
    refused_.fetch_add(1);
    return;
  }
  Endpoint e;
  {
    MutexLock l(mu_);
    // The pair is put in key order, so A asking for (A, B) and B asking for (B, A) find the same
    // endpoint. A repeated request gets the existing VNI and leaves the bindings as they were.
    const auto pair = c0 < c1 ? std::make_pair(c0, c1) : std::make_pair(c1, c0);
    auto it = byPair_.find(pair);
    if (it == byPair_.end()) {
      Endpoint ne;
      // Masked to the 24 bits a Geneve header has for the VNI.
      ne.vni = nextVNI_++ & 0xFFFFFF;
      ne.lamportID = nextLamport_++;
      ne.clients = {c0, c1};
      it = byPair_.emplace(pair, ne.vni).first;
      byVNI_[ne.vni] = ne;
    }
    e = byVNI_.at(it->second);
  }
  std::vector<uint8_t> resp = {kAllocResponse, 0};
  // Client::Allocate reads this layout by fixed offsets, so both must change together. The
  // generation is echoed from the request and not stored.
  Put32(resp, generation);
  PutKey(resp, disco_.Public());
  PutKey(resp, e.clients[0]);
  PutKey(resp, e.clients[1]);
  Put64(resp, e.lamportID);
  Put32(resp, e.vni);
  Put64(resp, uint64_t(opts_.bindLifetime.count()));
  Put64(resp, uint64_t(opts_.steadyStateLifetime.count()));
  for (const auto& s : socks_) PutAddrPort(resp, s->LocalAddrPort());
  auto out = seal(sender, resp);
  if (out) (void)client_->Send(from, *out);
}

void Server::udpLoop(size_t via) {
  std::vector<uint8_t> buf(65535);
  while (!closed_.load()) {
    auto r = socks_[via]->ReadFromUDPAddrPort(buf);
    if (!r.ok()) {
      if (closed_.load()) return;
      continue;
    }
    handleUDP(via, std::span<const uint8_t>(buf.data(), r->n), r->from);
  }
}

void Server::handleUDP(size_t via, std::span<const uint8_t> pkt, netip::AddrPort from) {
  auto g = ReadGeneve(pkt);
  if (!g) {
    refused_.fetch_add(1);
    return;
  }
  // A control packet is for this hop: a handshake, never forwarded.
  if (g->control) {
    if (g->proto != kProtoDisco) {
      refused_.fetch_add(1);
      return;
    }
    handleHandshake(via, g->vni, pkt.subspan(g->len), from);
    return;
  }
  if (g->proto != kProtoDisco && g->proto != kProtoWireGuard) {
    refused_.fetch_add(1);
    return;
  }
  forward(via, g->vni, g->proto, pkt.subspan(g->len), from);
}

void Server::handleHandshake(size_t via, uint32_t vni, std::span<const uint8_t> pkt,
                             netip::AddrPort from) {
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
  // A bind that challengeIf turns down is ignored without counting as refused.
  if (plain[0] == kBind && opts_.challengeIf &&
      !opts_.challengeIf(sender, socks_[via]->LocalAddrPort())) {
    return;
  }
  auto c = ReadBind(std::span<const uint8_t>(plain).subspan(2));
  std::vector<uint8_t> reply;
  {
    MutexLock l(mu_);
    auto it = byVNI_.find(vni);
    // The Geneve header travels outside the seal, so the VNI in the sealed body has to match it.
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
      // An answer must come from the address that was challenged and arrive on the same socket.
      // Each client has one challenge per socket, so a second bind replaces the first and an
      // answer to the older one is refused.
      auto is = issued_.find({vni, i, via});
      if (is == issued_.end() || is->second.to != from || is->second.challenge != c->challenge) {
        refused_.fetch_add(1);
        return;
      }
      // The latest accepted answer wins, so a client moves to another address or socket by binding
      // again. Both fields are set together, and forward relies on that.
      e.bound[i] = from;
      e.boundVia[i] = socks_[via]->LocalAddrPort();
      return;
    }
    issued is;
    crypto::RandomBytes(is.challenge);
    is.to = from;
    issued_[{vni, i, via}] = is;
    e.challenges[i]++;
    e.bindGeneration[i] = c->generation;
    BindCommon ch = *c;
    ch.challenge = is.challenge;
    if (opts_.fault == Fault::challengeNamesSender) ch.remoteKey = sender;
    // Only the sealed copy is off by one, while the header keeps the real VNI: 5 becomes 6, and
    // 0xFFFFFF wraps to 0. Client::ChallengeIn rejects such a challenge.
    if (opts_.fault == Fault::challengeBodyVNI) ch.vni = (vni + 1) & 0xFFFFFF;
    reply = BindMessage(kChallenge, ch);
  }
  auto sealed = seal(sender, reply);
  if (!sealed) return;
  std::vector<uint8_t> out;
  PutGeneve(out, opts_.fault != Fault::challengeWithoutControlBit, kProtoDisco, vni);
  out.insert(out.end(), sealed->begin(), sealed->end());
  (void)socks_[via]->WriteToUDPAddrPort(out, from);
}

void Server::forward(size_t via, uint32_t vni, uint16_t proto, std::span<const uint8_t> payload,
                     netip::AddrPort from) {
  netip::AddrPort to;
  size_t out = 0;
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
    // A client is known by the address it answered from and the server address it answered.
    const netip::AddrPort here = socks_[via]->LocalAddrPort();
    auto bound = [&](int k) { return e.bound[k] == from && e.boundVia[k] == here; };
    const int i = bound(0) ? 0 : bound(1) ? 1 : -1;
    if (i < 0 || !e.bound[1 - i]) {
      refused_.fetch_add(1);
      return;
    }
    to = *e.bound[1 - i];
    // The packet leaves through the socket its receiver bound on, so it comes from the server
    // address that client knows. With client 0 bound on socket 0 and client 1 on socket 1, a
    // packet read on socket 0 goes out on socket 1.
    for (size_t k = 0; k < socks_.size(); k++) {
      if (socks_[k]->LocalAddrPort() == *e.boundVia[1 - i]) out = k;
    }
    toKey = e.clients[1 - i];
    e.forwardedTo[1 - i]++;
    hook = hook_;
  }
  // The next hop gets the payload behind a fresh fixed header: options are per hop.
  std::vector<uint8_t> pkt;
  pkt.reserve(kGeneveLen + payload.size());
  PutGeneve(pkt, false, proto, vni);
  pkt.insert(pkt.end(), payload.begin(), payload.end());
  // The hook was copied under the lock and runs after its release, so it can call Endpoints or
  // SetForwardHook without deadlock.
  if (hook) hook(toKey, pkt);
  // Counted before the write, so a test that sees the packet arrive also sees the count.
  forwarded_.fetch_add(1);
  if (proto == kProtoWireGuard) forwardedWG_.fetch_add(1);
  (void)socks_[out]->WriteToUDPAddrPort(pkt, to);
}

}  // namespace hollin::testsupport::peerrelay
