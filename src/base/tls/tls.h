// TLS over any net::Conn (OpenSSL underneath): client and server, SNI, ALPN, version limits,
// verification callbacks with the peer chain, client certificates.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/tls/key.h"
#include "base/tls/x509.h"

struct ssl_st;
struct ssl_ctx_st;
struct bio_st;

namespace hollin::net {
class TCPConn;
}  // namespace hollin::net

namespace hollin::tls {

inline constexpr uint16_t VersionTLS12 = 0x0303;
inline constexpr uint16_t VersionTLS13 = 0x0304;

// A certificate chain (leaf first) and its private key, as a server or client presents it.
struct KeyPair {
  std::vector<CertPtr> Certificate;
  PrivateKey Key;
  CertPtr Leaf() const { return Certificate.empty() ? nullptr : Certificate.front(); }
};
using KeyPairPtr = std::shared_ptr<const KeyPair>;
// The chain of certPEM and the key of keyPEM, which must match.
Result<KeyPair> X509KeyPair(std::string_view certPEM, std::string_view keyPEM);

// What a server learns from the ClientHello before it picks a certificate.
struct ClientHelloInfo {
  std::string ServerName;
  std::vector<std::string> SupportedProtos;
};

struct ConnectionState {
  uint16_t Version = 0;
  bool HandshakeComplete = false;
  std::string CipherSuite;
  std::string NegotiatedProtocol;
  std::string ServerName;
  // As the peer sent them, leaf first.
  std::vector<CertPtr> PeerCertificates;
  // Filled when the library's verification ran and succeeded.
  std::vector<std::vector<CertPtr>> VerifiedChains;
};

enum class ClientAuthType {
  NoClientCert,
  RequestClientCert,
  RequireAnyClientCert,
  VerifyClientCertIfGiven,
  RequireAndVerifyClientCert,
};

struct Config {
  // Client: the name sent as SNI (not for IP literals) and verified against the certificate.
  std::string ServerName;
  // ALPN protocols, in preference order.
  std::vector<std::string> NextProtos;
  // 0 means TLS 1.2 (minimum) and TLS 1.3 (maximum).
  uint16_t MinVersion = 0;
  uint16_t MaxVersion = 0;
  // Client: accept any certificate and name (the callbacks below still run).
  bool InsecureSkipVerify = false;
  // Client: trusted roots; null means the system pool.
  std::shared_ptr<const CertPool> RootCAs;
  // Server: certificates, the first matching the SNI name (else the first) is used. Client: the
  // first is offered when the server asks for one.
  std::vector<KeyPairPtr> Certificates;
  // Server: picks the certificate from the ClientHello; overrides Certificates.
  std::function<Result<KeyPairPtr>(const ClientHelloInfo&)> GetCertificate;
  // Runs after the library's own verification (or instead of it with InsecureSkipVerify) with
  // the DER certificates as sent and the verified chains; an error fails the handshake.
  std::function<Error(const std::vector<std::string>& rawCerts,
                      const std::vector<std::vector<CertPtr>>& verifiedChains)>
      VerifyPeerCertificate;
  // Runs last during every handshake; an error fails it. The callbacks run inside the handshake
  // and must not use the connection.
  std::function<Error(const ConnectionState&)> VerifyConnection;
  // Server: whether and how client certificates are requested and checked.
  ClientAuthType ClientAuth = ClientAuthType::NoClientCert;
  std::shared_ptr<const CertPool> ClientCAs;
};
using ConfigPtr = std::shared_ptr<const Config>;

namespace detail {

// The bytes between a connection's socket and its SSL, in place of OpenSSL's memory BIO, which
// zeroes what it grows and needs a copy in or out: a socket read lands here directly and a flush
// takes the whole queue by a swap. Consuming only moves the start; storage moves only in Room.
class ByteQueue {
 public:
  size_t Pending() const { return tail_ - head_; }
  const uint8_t* Data() const { return buf_.get() + head_; }
  void Consume(size_t n) { head_ += n; }
  void Clear() { head_ = tail_ = 0; }
  // n writable bytes after the data, valid until the next Room or Append.
  std::span<uint8_t> Room(size_t n);
  void Commit(size_t n) { tail_ += n; }
  void Append(const uint8_t* p, size_t n);

 private:
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0, head_ = 0, tail_ = 0;
};

}  // namespace detail

class Conn final : public net::Conn, public std::enable_shared_from_this<Conn> {
 public:
  // The handshake runs on the first Read or Write, or on Handshake.
  static std::shared_ptr<Conn> Client(net::ConnPtr c, ConfigPtr config);
  static std::shared_ptr<Conn> Server(net::ConnPtr c, ConfigPtr config);
  ~Conn() override;

  // Runs the handshake once; later calls return its result. When ctx ends first the underlying
  // connection is closed and the handshake fails.
  Error Handshake(const Context& ctx = Background());

  Result<size_t> Read(std::span<uint8_t> p) override;
  Result<size_t> Write(std::span<const uint8_t> p) override;
  // Sends close_notify (unless a Write is in progress) and closes the underlying connection.
  Error Close() override;
  // Sends close_notify; the peer reads EOF. The underlying connection stays open.
  Error CloseWrite() override;
  Error SetDeadline(Time t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return conn_->SetWriteDeadline(t); }
  net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }

  ConnectionState State() const;
  const net::ConnPtr& NetConn() const { return conn_; }
  // Whether bytes read from the connection wait for a Read: the next one may not need to wait.
  bool ReadPending() const;
  // Runs on the reading thread each time a Read (after the handshake) is about to read the
  // connection. `ready`: the connection already holds bytes, so the read will not wait (false
  // where the connection cannot tell). Set before such reads start.
  void SetBeforeFill(std::function<void(bool ready)> f) { beforeFill_ = std::move(f); }

  // Internal, for the OpenSSL callbacks.
  int VerifyCallback(void* storeCtx);
  int ClientHelloCallback(ssl_st* ssl);
  int AlpnSelect(const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen);
  void NoteAlert(int where, int value);

 private:
  Conn(net::ConnPtr c, ConfigPtr config, bool server);
  Error Setup();
  Error HandshakeLocked(const Context& ctx);
  // Moves what OpenSSL has written into the output BIO to the connection. Caller holds writeMu_.
  Error FlushLocked() HOLLIN_REQUIRES(writeMu_);
  // Reads once from the connection into the input BIO. Caller holds readMu_.
  Error FillLocked() HOLLIN_REQUIRES(readMu_);
  Error HandshakeError(int sslErr);
  ConnectionState StateLocked() const;

  net::ConnPtr conn_;
  ConfigPtr config_;
  const bool server_;

  Mutex handshakeMu_;
  bool handshakeDone_ HOLLIN_GUARDED_BY(handshakeMu_) = false;
  Error handshakeErr_ HOLLIN_GUARDED_BY(handshakeMu_);
  std::atomic<bool> handshakeComplete_{false};

  // Lock order: handshakeMu_, readMu_, writeMu_, sslMu_. No I/O happens under sslMu_.
  Mutex readMu_;
  Mutex writeMu_;
  mutable Mutex sslMu_;
  ssl_ctx_st* ctx_ = nullptr;
  ssl_st* ssl_ HOLLIN_PT_GUARDED_BY(sslMu_) = nullptr;
  bio_st* rbio_ = nullptr;  // owned by ssl_; reads rq_
  bio_st* wbio_ = nullptr;  // owned by ssl_; writes wq_
  // Filled by the reader holding readMu_ (the room outside sslMu_), consumed under sslMu_.
  detail::ByteQueue rq_;
  detail::ByteQueue wq_ HOLLIN_GUARDED_BY(sslMu_);
  detail::ByteQueue wsend_ HOLLIN_GUARDED_BY(writeMu_);  // what a flush took from wq_
  Error readErr_ HOLLIN_GUARDED_BY(readMu_);
  Error writeErr_ HOLLIN_GUARDED_BY(writeMu_);
  std::atomic<int> activeWrites_{0};
  std::atomic<bool> closed_{false};
  std::function<void(bool ready)> beforeFill_;
  net::TCPConn* const tcp_;  // conn_ when it is a TCP socket, which can say it holds bytes
  bool closeNotifySent_ HOLLIN_GUARDED_BY(writeMu_) = false;

  // Set by callbacks during the handshake (under sslMu_).
  Error verifyErr_;
  bool verifyRan_ = false;
  bool verifyConnectionRan_ = false;
  std::vector<CertPtr> peerCerts_;
  int alertReceived_ = -1;
  std::vector<std::vector<CertPtr>> verifiedChains_;
  std::string sniName_;
  KeyPairPtr chosen_;
};

// Wraps every accepted connection of inner as a TLS server connection (handshake on first use).
class Listener final : public net::Listener {
 public:
  Listener(net::ListenerPtr inner, ConfigPtr config)
      : inner_(std::move(inner)), config_(std::move(config)) {}
  Result<net::ConnPtr> Accept() override;
  Error Close() override { return inner_->Close(); }
  net::AddrPtr Addr() const override { return inner_->Addr(); }

 private:
  net::ListenerPtr inner_;
  ConfigPtr config_;
};
net::ListenerPtr NewListener(net::ListenerPtr inner, ConfigPtr config);

// A dial function: what the HTTP transport, the dialers and TLS share.
using DialFunc =
    std::function<Result<net::ConnPtr>(const Context& ctx, std::string_view network, std::string_view addr)>;

// Dials addr with dial, then runs a client handshake bounded by ctx. An empty ServerName is
// filled with addr's host.
Result<std::shared_ptr<Conn>> DialWith(const Context& ctx, const DialFunc& dial,
                                       std::string_view network, std::string_view addr,
                                       const Config& config);

}  // namespace hollin::tls
