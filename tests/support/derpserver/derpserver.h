// A relay server for tests, written from the relay protocol's rules: TLS on loopback with a
// per-run CA (and optionally the metadata certificate that allows fast start), the HTTP upgrade at
// /derp, the key handshake, a sealed server info, forwarding by key, peer-gone for unknown keys,
// pongs, and commands that inject frames or kill connections.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/net/conn.h"
#include "base/net/sock.h"
#include "base/signal.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/tls/tls.h"
#include "types/key/node.h"

namespace hollin::derpserver {

struct Options {
  bool TLS = true;
  // Serial of the metadata certificate; below 0 presents none.
  int MetaSerial = -1;
  uint16_t MaxTLSVersion = 0;  // 0: TLS 1.3
  // Answer to the upgrade request: 101, or this status with UpgradeBody.
  int UpgradeStatus = 101;
  std::string UpgradeBody;
  int64_t BytesPerSecond = 0;
  int64_t BytesBurst = 0;
  // Answer to GET /derp/latency-check: this status with a body of this many bytes.
  int LatencyStatus = 200;
  size_t LatencyBodySize = 0;
  // Also listen on [::1].
  bool IPv6 = true;
  // Every other relay session gets a second server key (the metadata certificate names the first).
  bool NewKeyPerConnection = false;
  // Listen on this port on both families (0: any free one, per family).
  uint16_t Port = 0;
};

// What the server learnt of one accepted relay client.
struct Peer {
  key::NodePublic Key;
  std::string ClientInfoJSON;  // as opened
  bool FastStart = false;
  // Bytes the server had written before the client info arrived.
  size_t WrittenBeforeInfo = 0;
  std::string IdealNode;
  std::string Host;  // the upgrade request's Host header
  int Preferred = -1;  // last note-preferred byte, -1 for none
};

class Server {
 public:
  static std::unique_ptr<Server> Start(Options opts = {});
  ~Server();

  uint16_t Port4() const { return port4_; }
  uint16_t Port6() const { return port6_; }
  const key::NodePrivate& PrivateKey() const { return priv_; }
  // The CA that signed the leaf (for "relay1", "localhost", 127.0.0.1 and ::1).
  std::shared_ptr<const tls::CertPool> Roots() const { return roots_; }
  const std::string& CAPEM() const { return caPEM_; }
  const tls::CertPtr& Leaf() const { return leaf_; }
  // The leaf and its key as PEM, for other TLS peers (openssl s_server).
  const std::string& LeafPEM() const { return leafPEM_; }
  const std::string& LeafKeyPEM() const { return leafKeyPEM_; }

  int Accepted();
  // Latency checks answered so far, and the Host header of the last one.
  int LatencyChecks();
  std::string LatencyCheckHost();
  // Waits until a client with this key has finished its handshake; its record.
  Peer WaitPeer(const key::NodePublic& k);
  // Writes raw bytes to that client's connection.
  void SendRaw(const key::NodePublic& k, std::string_view bytes);
  // Closes that client's connection.
  void Kill(const key::NodePublic& k);
  // Waits for the next note-preferred frame from k and returns its byte.
  int WaitPreferred(const key::NodePublic& k);

  // One relay frame.
  static std::string Frame(uint8_t type, std::string_view payload);

 private:
  struct conn;
  Server() = default;
  void serve(net::ConnPtr c);
  void acceptLoop(net::ListenerPtr l);

  Options opts_;
  key::NodePrivate priv_;
  key::NodePrivate priv2_;
  int serial_ = 0;  // connections served, under mu_
  std::shared_ptr<tls::Config> tlsConfig_;
  std::shared_ptr<const tls::CertPool> roots_;
  std::string caPEM_, leafPEM_, leafKeyPEM_;
  tls::CertPtr leaf_;
  std::vector<net::ListenerPtr> listeners_;
  uint16_t port4_ = 0, port6_ = 0;
  WaitGroup wg_;

  Mutex mu_;
  int accepted_ HOLLIN_GUARDED_BY(mu_) = 0;
  int latencyChecks_ HOLLIN_GUARDED_BY(mu_) = 0;
  std::string latencyHost_ HOLLIN_GUARDED_BY(mu_);
  std::map<key::NodePublic, std::shared_ptr<conn>> byKey_ HOLLIN_GUARDED_BY(mu_);
  std::map<key::NodePublic, Peer> peers_ HOLLIN_GUARDED_BY(mu_);
  std::map<key::NodePublic, Signal> arrived_ HOLLIN_GUARDED_BY(mu_);
  std::map<key::NodePublic, std::shared_ptr<Chan<int>>> preferred_ HOLLIN_GUARDED_BY(mu_);
  std::vector<net::ConnPtr> all_ HOLLIN_GUARDED_BY(mu_);
};

}  // namespace hollin::derpserver
