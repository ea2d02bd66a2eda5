// A coordination server for tests: GET /key?v=148, and POST /cv2021 that upgrades to the Noise
// channel and then serves HTTP/2 over it with a mux the test fills. Switches inject faults.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/http/header.h"
#include "base/http/mux.h"
#include "base/http/server.h"
#include "base/net/sock.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/tls/tls.h"
#include "support/controlserver/noise_responder.h"
#include "types/key/machine.h"

namespace hollin::testsupport {

// The server side of the record layer as a connection, for HTTP/2 over it.
class ServerNoiseConn final : public net::Conn {
 public:
  ServerNoiseConn(net::ConnPtr raw, const ResponderResult& keys);
  Result<size_t> Read(std::span<uint8_t> p) override;
  Result<size_t> Write(std::span<const uint8_t> p) override;
  Error Close() override { return raw_->Close(); }
  Error SetReadDeadline(Time t) override { return raw_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return raw_->SetWriteDeadline(t); }
  net::AddrPtr LocalAddr() const override { return raw_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return raw_->RemoteAddr(); }
  // Sends one record whose ciphertext has a flipped byte.
  Error WriteTampered(std::string_view p);

 private:
  net::ConnPtr raw_;
  Mutex rmu_, wmu_;
  RecordPeer peer_;
  std::string pending_ HOLLIN_GUARDED_BY(rmu_);
};

class ControlServer {
 public:
  enum class Fault {
    none,
    status200,       // answers 200 instead of 101
    status403,       // answers 403
    wrongUpgrade,    // 101 with another Upgrade token
    noiseError,      // a type-3 error message instead of the response
    wrongLength,     // a response header with length 47
    tamperedRecord,  // the first record after the handshake is tampered with
  };

  struct Options {
    key::MachinePrivate Key;  // zero: a new one
    bool TLS = false;         // serve TLS instead of plain HTTP
    std::shared_ptr<const tls::KeyPair> Cert;  // TLS certificate; null: self-signed for 127.0.0.1
    std::string Addr = "127.0.0.1:0";
    uint16_t Version = 148;
  };

  explicit ControlServer(Options opts);
  ~ControlServer();

  std::string Addr() const;  // "127.0.0.1:port"
  std::string Port() const;
  key::MachinePublic PublicKey() const { return key_.Public(); }
  const key::MachinePrivate& PrivateKey() const { return key_; }
  // Requests over the Noise channel land here.
  const std::shared_ptr<http::ServeMux>& Mux() const { return mux_; }
  // Plain requests (outside the Noise channel) land here; /key and /cv2021 are taken.
  const std::shared_ptr<http::ServeMux>& OuterMux() const { return outer_; }
  // When set, /key answers 200 with exactly these bytes.
  void SetKeyBody(std::optional<std::string> body);

  std::atomic<Fault> fault{Fault::none};
  std::atomic<bool> bareKey{false};  // /key answers bare hex
  // Called as each /cv2021 request arrives, before anything is answered; set before use.
  std::function<void()> OnUpgrade;
  // When set, sent as the early payload: magic, 4-byte big-endian length, then these bytes.
  void SetEarlyPayload(std::optional<std::string> body, std::optional<uint32_t> lengthField = {});

  // The headers of every /cv2021 request, in arrival order.
  std::vector<http::Header> UpgradeRequests();
  // Method, path and headers of every request over the Noise channel, in arrival order.
  struct NoiseRequest {
    std::string Method, Path;
    http::Header Header;
    std::string Body;
  };
  std::vector<NoiseRequest> NoiseRequests();
  int NoiseConns() const { return noiseConns_.load(); }
  // The machine public key each client proved in its handshake, in order of the Noise connections.
  std::vector<key::MachinePublic> MachineKeys();
  // Closes every Noise connection the server holds.
  void DropNoiseConns();
  // Forgets the requests and keys recorded so far, so a long run's memory is its clients' own.
  void ForgetRequests();
  void Close();

 private:
  void serveUpgrade(http::ResponseWriter& w, http::Request& r);
  void serveKey(http::ResponseWriter& w, http::Request& r);

  key::MachinePrivate key_;
  Options opts_;
  std::shared_ptr<http::ServeMux> mux_ = std::make_shared<http::ServeMux>();
  std::shared_ptr<http::ServeMux> outer_ = std::make_shared<http::ServeMux>();
  http::Server server_;
  net::ListenerPtr ln_;
  WaitGroup wg_;
  WaitGroup upgrading_;
  Mutex mu_;
  std::vector<http::Header> upgrades_ HOLLIN_GUARDED_BY(mu_);
  std::vector<NoiseRequest> noiseRequests_ HOLLIN_GUARDED_BY(mu_);
  std::vector<net::ConnPtr> conns_ HOLLIN_GUARDED_BY(mu_);
  std::vector<key::MachinePublic> machineKeys_ HOLLIN_GUARDED_BY(mu_);
  std::optional<std::string> early_ HOLLIN_GUARDED_BY(mu_);
  std::optional<uint32_t> earlyLen_ HOLLIN_GUARDED_BY(mu_);
  std::optional<std::string> keyBody_ HOLLIN_GUARDED_BY(mu_);
  std::atomic<int> noiseConns_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace hollin::testsupport
