// A test peer-relay (UDP relay) server, written from the relay protocol's rules rather than from
// the client's code, so that a misreading shared by both sides shows up.
//
// It takes allocation requests as disco messages over the fake relay hub, sealed to its disco
// key, and answers each with an endpoint: a VNI and its UDP addresses on loopback (IPv4, IPv6 or
// both). On each address it challenges every bind (Geneve control bit set) from that address and,
// once a client has answered, it forwards the two bound clients' Geneve packets (disco without the
// control bit, and WireGuard) to each other, each from the address the receiver bound through.
//
// Geneve is read as a tunnel endpoint must: the option length says where the payload starts, an
// unknown version, a truncated option list or an option the server would have to understand (a
// critical one, or the header's critical bit) drops the packet, other options are skipped, and
// reserved bits are ignored. A forwarded packet leaves with the fixed header alone: the options
// were meant for this hop.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/net/sock.h"
#include "base/netip/netip.h"
#include "base/sync.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "wgengine/magicsock/magicsocktest/magicsocktest.h"

namespace hollin::testsupport::peerrelay {

// Ways a server can get the challenge wrong, for tests that a client refuses it.
enum class Fault {
  none,
  challengeWithoutControlBit,  // the Geneve O bit left clear
  challengeNamesSender,        // RemoteKey: the bind's sender instead of the key the bind carried
  challengeBodyVNI,            // the body's VNI one off the header's
};

struct Options {
  // The addresses to listen on, advertised in this order; port 0 takes a free one.
  std::vector<std::string> listen = {"127.0.0.1:0"};
  // Advertised in every endpoint; nanoseconds on the wire.
  std::chrono::nanoseconds bindLifetime = std::chrono::seconds(30);
  std::chrono::nanoseconds steadyStateLifetime = std::chrono::minutes(5);
  Fault fault = Fault::none;
  // Whether a bind from this client that reached this server address is challenged; every one
  // when unset. Tests pin each client to one of the addresses with it.
  std::function<bool(const key::DiscoPublic& client, const netip::AddrPort& via)> challengeIf =
      nullptr;
};

// One allocated endpoint as the server sees it.
struct Endpoint {
  uint32_t vni = 0;
  uint64_t lamportID = 0;
  std::array<key::DiscoPublic, 2> clients;             // as the first request listed them
  std::array<std::optional<netip::AddrPort>, 2> bound;  // set by a valid answer
  std::array<std::optional<netip::AddrPort>, 2> boundVia;  // the server address it answered
  std::array<int, 2> challenges{};                      // challenges sent to each client
  std::array<uint32_t, 2> bindGeneration{};             // Generation of the last bind
  std::array<int64_t, 2> forwardedTo{};                 // packets forwarded to each client
};

class Server {
 public:
  // Called for each packet about to be forwarded, with the receiving client's disco key, on the
  // server's own thread and without its lock held. Tests use it to move a clock.
  using ForwardHook = std::function<void(const key::DiscoPublic& to, std::span<const uint8_t>)>;

  // Listens on the options' addresses and joins the hub under a fresh node key; null when a
  // socket cannot be opened.
  static std::unique_ptr<Server> Start(magicsocktest::Hub* hub, Options o = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops both threads and waits for them.
  void Close();

  key::NodePublic NodeKey() const { return node_.Public(); }
  key::DiscoPublic DiscoKey() const { return disco_.Public(); }
  // The first address; Addrs lists them all as advertised.
  netip::AddrPort Addr() const { return socks_.front()->LocalAddrPort(); }
  std::vector<netip::AddrPort> Addrs() const;

  void SetForwardHook(ForwardHook h);

  std::vector<Endpoint> Endpoints();
  int64_t AllocRequests() const { return allocRequests_.load(); }
  int64_t Forwarded() const { return forwarded_.load(); }
  int64_t ForwardedWireGuard() const { return forwardedWG_.load(); }
  // Datagrams and hub packets the server refused (bad box, unknown VNI, unbound source, ...).
  int64_t Refused() const { return refused_.load(); }

 private:
  Server(magicsocktest::Hub* hub, Options o);
  void hubLoop();
  void udpLoop(size_t via);
  void handleAlloc(const key::NodePublic& from, std::span<const uint8_t> pkt);
  void handleUDP(size_t via, std::span<const uint8_t> pkt, netip::AddrPort from);
  void handleHandshake(size_t via, uint32_t vni, std::span<const uint8_t> disco,
                       netip::AddrPort from);
  void forward(size_t via, uint32_t vni, uint16_t proto, std::span<const uint8_t> payload,
               netip::AddrPort from);

  // A disco packet (magic, our key, box of plain) sealed to to.
  std::optional<std::vector<uint8_t>> seal(const key::DiscoPublic& to,
                                           std::span<const uint8_t> plain);
  // The plaintext of a disco packet and its sender, or nothing if it is not one sealed to us.
  std::optional<std::pair<key::DiscoPublic, std::vector<uint8_t>>> open(
      std::span<const uint8_t> pkt);

  const Options opts_;
  const key::NodePrivate node_;
  const key::DiscoPrivate disco_;
  std::vector<std::shared_ptr<net::UDPConn>> socks_;  // one per listen address, in order
  std::shared_ptr<magicsocktest::FakeClient> client_;

  Mutex mu_;
  std::map<std::pair<key::DiscoPublic, key::DiscoPublic>, uint32_t> byPair_ HOLLIN_GUARDED_BY(mu_);
  std::map<uint32_t, Endpoint> byVNI_ HOLLIN_GUARDED_BY(mu_);
  // The challenge last sent to each (VNI, client index) from each server address, and where it
  // went: a client binds to every advertised address and answers whichever challenge it meets
  // first.
  struct issued {
    std::array<uint8_t, 32> challenge{};
    netip::AddrPort to;
  };
  std::map<std::tuple<uint32_t, int, size_t>, issued> issued_ HOLLIN_GUARDED_BY(mu_);
  uint32_t nextVNI_ HOLLIN_GUARDED_BY(mu_) = 1;
  uint64_t nextLamport_ HOLLIN_GUARDED_BY(mu_) = 1;
  ForwardHook hook_ HOLLIN_GUARDED_BY(mu_);

  std::atomic<int64_t> allocRequests_{0}, forwarded_{0}, forwardedWG_{0}, refused_{0};
  std::atomic<bool> closed_{false};
  std::thread hubThread_;
  std::vector<std::thread> udpThreads_;
};

}  // namespace hollin::testsupport::peerrelay
