/*
 * Runs the client's side of a relay session over two paths. A reader thread queues packets from
 * the hub, and Allocate drains that queue until a matching response opens; the UDP socket is read
 * on the caller's thread by Recv. The Allocation that comes back feeds Handshake, ChallengeIn and
 * Bind, so it has to be obtained first. Packets that do not fit the awaited step are dropped and
 * the wait goes on.
 */
#include "support/peerrelay/client.h"

#include "base/clock.h"
#include "base/context.h"
#include "support/peerrelay/wire.h"

namespace hollin::testsupport::peerrelay {

using namespace wire;

std::unique_ptr<Client> Client::Start(magicsocktest::Hub* hub, const std::string& address) {
  std::unique_ptr<Client> c(new Client());
  auto s = net::ListenPacket(address.front() == '[' ? "udp6" : "udp4", address);
  if (!s.ok()) return nullptr;
  c->sock_ = *s;
  magicsock::RelayClientConfig cfg;
  cfg.privateKey = c->node_;
  c->hub_ = std::static_pointer_cast<magicsocktest::FakeClient>(hub->Factory()(cfg));
  if (!c->hub_) return nullptr;
  // The thread holds its own handles to the hub client and the channel, never the Client itself. A
  // failed receive ends it only once the hub client is closed.
  c->reader_ = std::thread([hc = c->hub_, ch = c->fromHub_] {
    for (;;) {
      auto m = hc->RecvDetail(nullptr);
      if (!m.ok()) {
        if (hc->closed.load()) return;
        continue;
      }
      if (auto* p = std::get_if<derp::ReceivedPacket>(&*m)) {
        ch.Send(std::vector<uint8_t>(p->Data.begin(), p->Data.end()));
      }
    }
  });
  return c;
}

Client::~Client() {
  // The hub client is closed before the join, because that is what makes the reader return.
  if (hub_) (void)hub_->Close();
  if (reader_.joinable()) reader_.join();
  if (sock_) (void)sock_->Close();
}

Result<Allocation> Client::Allocate(const key::NodePublic& server,
                                    const key::DiscoPublic& serverDisco,
                                    const key::DiscoPublic& peer, uint32_t generation) {
  std::vector<uint8_t> req = {kAllocRequest, 0};
  PutKey(req, disco_.Public());
  PutKey(req, peer);
  Put32(req, generation);
  auto sealed = Seal(disco_, serverDisco, req);
  if (!sealed) return NewError("cannot seal the request");
  if (Error err = hub_->Send(server, *sealed)) return err;
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
  for (;;) {
    auto pkt = fromHub_.Recv(ctx);
    if (!pkt) {
      cancel();
      return NewError("no allocation response");
    }
    auto opened = Open(disco_, *pkt);
    if (!opened || opened->first != serverDisco) continue;
    const auto& plain = opened->second;
    const size_t fixed = 2 + 4 + kRelayEndpointFixed;
    // What follows the fixed part must be whole address entries, so the loop below never reads a
    // partial one.
    if (plain.size() < fixed || plain[0] != kAllocResponse ||
        (plain.size() - fixed) % kAddrPortLen != 0) {
      continue;
    }
    cancel();
    std::span<const uint8_t> b(plain);
    Allocation a;
    a.generation = Get32(b.subspan(2));
    // Type, version and generation take the first six bytes. From here the keys start at 0, 32 and
    // 64, the Lamport ID at 96 and the VNI at 104; the lifetimes the server sends next are not
    // read.
    b = b.subspan(6);
    a.serverDisco = GetKey(b);
    a.clients = {GetKey(b.subspan(32)), GetKey(b.subspan(64))};
    a.lamportID = Get64(b.subspan(96));
    a.vni = Get32(b.subspan(104));
    for (size_t off = kRelayEndpointFixed; off < b.size(); off += kAddrPortLen) {
      a.addrs.push_back(GetAddrPort(b.subspan(off)));
    }
    return a;
  }
}

std::vector<uint8_t> Client::Handshake(std::span<const uint8_t> geneve, uint8_t type,
                                       const Allocation& a, const key::DiscoPublic& peer,
                                       std::span<const uint8_t, 32> challenge) {
  // The sealed body takes its VNI from a, whatever the given header says, so a test can make the
  // two disagree. If sealing fails, only the header bytes are returned.
  BindCommon c;
  c.vni = a.vni;
  c.generation = 1;
  c.remoteKey = peer;
  std::copy(challenge.begin(), challenge.end(), c.challenge.begin());
  std::vector<uint8_t> out(geneve.begin(), geneve.end());
  auto sealed = Seal(disco_, a.serverDisco, BindMessage(type, c));
  if (sealed) out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

std::optional<std::array<uint8_t, 32>> Client::ChallengeIn(const Datagram& d, const Allocation& a,
                                                           const key::DiscoPublic& peer) {
  auto g = ReadGeneve(d.data);
  if (!g || !g->control || g->proto != kProtoDisco || g->vni != a.vni) return std::nullopt;
  auto opened = Open(disco_, std::span<const uint8_t>(d.data).subspan(g->len));
  if (!opened || opened->first != a.serverDisco) return std::nullopt;
  const auto& plain = opened->second;
  if (plain.size() < 2 || plain[0] != kChallenge) return std::nullopt;
  auto c = ReadBind(std::span<const uint8_t>(plain).subspan(2));
  if (!c || c->vni != a.vni || c->remoteKey != peer) return std::nullopt;
  return c->challenge;
}

Error Client::Bind(const Allocation& a, const key::DiscoPublic& peer, netip::AddrPort addr) {
  std::vector<uint8_t> h;
  PutGeneve(h, true, kProtoDisco, a.vni);
  const std::array<uint8_t, 32> zero{};
  if (Error err = Send(Handshake(h, kBind, a, peer, zero), addr)) return err;
  // Datagrams skipped here are consumed, and each Recv starts a new ten-second limit. The server
  // sends nothing back for an answer, so success means only that the answer was sent.
  for (;;) {
    auto d = Recv();
    if (!d.ok()) return d.err();
    if (d->from != addr) continue;
    auto ch = ChallengeIn(*d, a, peer);
    if (!ch) continue;
    return Send(Handshake(h, kAnswer, a, peer, *ch), addr);
  }
}

Error Client::Send(std::span<const uint8_t> pkt, netip::AddrPort to) {
  auto r = sock_->WriteToUDPAddrPort(pkt, to);
  return r.ok() ? Error() : r.err();
}

Result<Datagram> Client::Recv(Duration limit) {
  if (Error err = sock_->SetReadDeadline(Now().Add(limit))) return err;
  std::vector<uint8_t> buf(65535);
  auto r = sock_->ReadFromUDPAddrPort(buf);
  if (!r.ok()) return r.err();
  buf.resize(r->n);
  return Datagram{std::move(buf), r->from};
}

}  // namespace hollin::testsupport::peerrelay
