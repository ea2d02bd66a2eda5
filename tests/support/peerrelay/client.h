// A bare client of a peer-relay server, for tests that craft the datagrams a client sends: a
// disco key, a client of the fake relay hub and one UDP socket. It allocates over the hub, binds
// with the challenge-answer handshake, and otherwise sends and reads raw datagrams.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/net/sock.h"
#include "base/netip/netip.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "wgengine/magicsock/magicsocktest/magicsocktest.h"

namespace hollin::testsupport::peerrelay {

// An endpoint as an allocation response describes it.
struct Allocation {
  uint32_t generation = 0;
  key::DiscoPublic serverDisco;
  std::array<key::DiscoPublic, 2> clients;
  uint64_t lamportID = 0;
  uint32_t vni = 0;
  std::vector<netip::AddrPort> addrs;
};

struct Datagram {
  std::vector<uint8_t> data;
  netip::AddrPort from;
};

class Client {
 public:
  // Listens on address ("127.0.0.1:0", "[::1]:0") and joins the hub under a fresh node key.
  static std::unique_ptr<Client> Start(magicsocktest::Hub* hub, const std::string& address);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  key::DiscoPublic DiscoKey() const { return disco_.Public(); }
  netip::AddrPort Addr() const { return sock_->LocalAddrPort(); }

  // Asks the server over the hub for the endpoint shared with peer.
  Result<Allocation> Allocate(const key::NodePublic& server, const key::DiscoPublic& serverDisco,
                              const key::DiscoPublic& peer, uint32_t generation);
  // The sealed handshake packet of type (bind or answer) to the endpoint's server, behind the
  // Geneve header given as its first bytes.
  std::vector<uint8_t> Handshake(std::span<const uint8_t> geneve, uint8_t type,
                                 const Allocation& a, const key::DiscoPublic& peer,
                                 std::span<const uint8_t, 32> challenge);
  // Binds at addr: a bind with a plain header, the challenge from addr, the answer.
  Error Bind(const Allocation& a, const key::DiscoPublic& peer, netip::AddrPort addr);

  Error Send(std::span<const uint8_t> pkt, netip::AddrPort to);
  // The next datagram, or an error once limit has passed without one.
  Result<Datagram> Recv(Duration limit = std::chrono::seconds(10));
  // The challenge in a datagram from the server, when it is one for this client and a.
  std::optional<std::array<uint8_t, 32>> ChallengeIn(const Datagram& d, const Allocation& a,
                                                     const key::DiscoPublic& peer);

 private:
  Client() = default;
  const key::NodePrivate node_ = key::NewNode();
  const key::DiscoPrivate disco_ = key::NewDisco();
  std::shared_ptr<net::UDPConn> sock_;
  std::shared_ptr<magicsocktest::FakeClient> hub_;
  Chan<std::vector<uint8_t>> fromHub_ = Chan<std::vector<uint8_t>>::Unbounded();
  std::thread reader_;
};

}  // namespace hollin::testsupport::peerrelay
