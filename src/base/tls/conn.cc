/*
 * Runs TLS over a net connection, with two byte queues between OpenSSL and the socket: FillLocked
 * reads socket bytes into rq_ for SSL to consume, and the records SSL produces gather in wq_ until
 * FlushLocked sends them. The constructor prepares the SSL object; Handshake runs on the first
 * call, from Read or Write if need be, and its result is kept. Callbacks during the handshake
 * check and choose certificates and leave their own error in verifyErr_. Locks are taken in the
 * order handshakeMu_, readMu_, writeMu_, sslMu_, and sslMu_ is released before socket calls, so a
 * blocked read does not stop a write.
 */
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/clock.h"
#include "base/crypto/openssl_init.h"
#include "base/net/sock.h"
#include "base/tls/tls.h"

namespace hollin::tls {

namespace {

// A socket read takes up to four full records: a relay stream's reader then answers a burst at
// a time (32 KiB cost its receiver 0.9 µs a packet more; 128 KiB slowed the stream).
constexpr size_t kReadChunk = 64 * 1024;
// Write encrypts at most this much before it flushes, which bounds how much of one call waits in
// wq_.
constexpr size_t kWriteChunk = 64 * 1024;
// A read that returns at least this much makes Read look for more data already at hand before it
// returns.
constexpr size_t kGatherFrom = 8 * 1024;

std::string AlertText(int desc) {
  switch (desc) {
    case SSL_AD_CLOSE_NOTIFY: return "close notify";
    case SSL_AD_UNEXPECTED_MESSAGE: return "unexpected message";
    case SSL_AD_BAD_RECORD_MAC: return "bad record MAC";
    case SSL_AD_RECORD_OVERFLOW: return "record overflow";
    case SSL_AD_HANDSHAKE_FAILURE: return "handshake failure";
    case SSL_AD_BAD_CERTIFICATE: return "bad certificate";
    case SSL_AD_UNSUPPORTED_CERTIFICATE: return "unsupported certificate";
    case SSL_AD_CERTIFICATE_REVOKED: return "revoked certificate";
    case SSL_AD_CERTIFICATE_EXPIRED: return "expired certificate";
    case SSL_AD_CERTIFICATE_UNKNOWN: return "unknown certificate";
    case SSL_AD_ILLEGAL_PARAMETER: return "illegal parameter";
    case SSL_AD_UNKNOWN_CA: return "unknown certificate authority";
    case SSL_AD_ACCESS_DENIED: return "access denied";
    case SSL_AD_DECODE_ERROR: return "error decoding message";
    case SSL_AD_DECRYPT_ERROR: return "error decrypting message";
    case SSL_AD_PROTOCOL_VERSION: return "protocol version not supported";
    case SSL_AD_INSUFFICIENT_SECURITY: return "insufficient security level";
    case SSL_AD_INTERNAL_ERROR: return "internal error";
    case SSL_AD_INAPPROPRIATE_FALLBACK: return "inappropriate fallback";
    case SSL_AD_USER_CANCELLED: return "user canceled";
    case SSL_AD_MISSING_EXTENSION: return "missing extension";
    case SSL_AD_UNSUPPORTED_EXTENSION: return "unsupported extension";
    case SSL_AD_UNRECOGNIZED_NAME: return "unrecognized name";
    case SSL_AD_CERTIFICATE_REQUIRED: return "certificate required";
    case SSL_AD_NO_APPLICATION_PROTOCOL: return "no application protocol";
    default: return "alert(" + std::to_string(desc) + ")";
  }
}

// Takes all the bytes and never asks for a retry, so SSL_write does not have to wait for the
// socket. Nothing is sent until FlushLocked runs.
int QueueWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  static_cast<detail::ByteQueue*>(BIO_get_data(b))->Append(reinterpret_cast<const uint8_t*>(data), size_t(len));
  return len;
}

int QueueRead(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  auto* q = static_cast<detail::ByteQueue*>(BIO_get_data(b));
  if (len <= 0) return 0;
  if (q->Pending() == 0) {
    // The retry flag makes SSL_get_error report SSL_ERROR_WANT_READ, on which Read and
    // HandshakeLocked fill the queue. Without it the -1 would count as a failure of the
    // connection.
    BIO_set_retry_read(b);  // more may come from the socket
    return -1;
  }
  const size_t n = std::min(q->Pending(), size_t(len));
  std::memcpy(out, q->Data(), n);
  q->Consume(n);
  return int(n);
}

// The pending count serves BIO_ctrl_pending, on which ReadAhead and Read rely. Flush must report
// success because OpenSSL flushes its write BIO during the handshake and does not go on while that
// fails; the real sending is left to FlushLocked.
long QueueCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_PENDING: return long(static_cast<detail::ByteQueue*>(BIO_get_data(b))->Pending());
    case BIO_CTRL_FLUSH: return 1;
    default: return 0;
  }
}

int QueueCreate(BIO* b) {
  // OpenSSL refuses reads and writes on a BIO that is not marked as initialized.
  BIO_set_init(b, 1);
  return 1;
}

int QueueDestroy(BIO*) { return 1; }  // the queue is the connection's

const BIO_METHOD* QueueMethod() {
  // The static initializer runs once, even with several threads, and all connections share the
  // method table, which is not freed.
  static BIO_METHOD* const m = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "hollin queue");
    if (m == nullptr || BIO_meth_set_write(m, QueueWrite) != 1 ||
        BIO_meth_set_read(m, QueueRead) != 1 || BIO_meth_set_ctrl(m, QueueCtrl) != 1 ||
        BIO_meth_set_create(m, QueueCreate) != 1 || BIO_meth_set_destroy(m, QueueDestroy) != 1) {
      Fatal("tls: cannot set up the connection's BIO method");
    }
    return m;
  }();
  return m;
}

// The BIO holds a plain pointer and does not own the queue, so the queue's address must stay valid
// while the BIO lives. FlushLocked swaps the contents of two queues, which leaves that address as
// it was. Returns null when OpenSSL cannot make the BIO.
BIO* NewQueueBIO(detail::ByteQueue* q) {
  BIO* b = BIO_new(QueueMethod());
  if (b != nullptr) BIO_set_data(b, q);
  return b;
}

// Whether bytes read from the connection, decrypted or not, wait for SSL_read.
bool ReadAhead(SSL* ssl, BIO* rbio) { return SSL_pending(ssl) > 0 || BIO_ctrl_pending(rbio) > 0; }

// The error a failed SSL_read leaves for every later read of the connection.
Error ReadFailure(int sslErr, int alertReceived) {
  // A close notify is the regular end of the stream and becomes EOF. Otherwise an alert from the
  // peer takes precedence over OpenSSL's own text; a negative alertReceived means none came.
  if (sslErr == SSL_ERROR_ZERO_RETURN) return net::ErrEOF();
  std::string detail = OpenSSLErrors();
  if (alertReceived >= 0) return NewError("remote error: tls: " + AlertText(alertReceived));
  return NewError("tls: " + (detail.empty() ? std::string("read failure") : detail));
}

int VerifyTrampoline(X509_STORE_CTX* x, void* arg) { return static_cast<Conn*>(arg)->VerifyCallback(x); }

int ClientHelloTrampoline(SSL* s, int* al, void* arg) {
  int rc = static_cast<Conn*>(arg)->ClientHelloCallback(s);
  // The peer sees only a general internal error; the actual reason stays in verifyErr_ for the
  // local caller.
  if (rc != SSL_CLIENT_HELLO_SUCCESS) *al = SSL_AD_INTERNAL_ERROR;
  return rc;
}

int AlpnTrampoline(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                   unsigned int inlen, void* arg) {
  return static_cast<Conn*>(arg)->AlpnSelect(out, outlen, in, inlen);
}

void InfoTrampoline(const SSL* s, int where, int value) {
  if (auto* c = static_cast<Conn*>(SSL_get_app_data(s))) c->NoteAlert(where, value);
}

// Protocol names of an ALPN list (length-prefixed strings).
std::vector<std::string> ParseProtoList(const unsigned char* p, size_t len) {
  // The bytes 02 "h2" 08 "http/1.1" give two names. An entry whose length runs past the end stops
  // the loop, and the names before it are kept.
  std::vector<std::string> out;
  size_t i = 0;
  while (i < len) {
    size_t n = p[i++];
    if (i + n > len) break;
    out.emplace_back(reinterpret_cast<const char*>(p + i), n);
    i += n;
  }
  return out;
}

bool IsIPLiteral(std::string_view host) { return netip::ParseAddr(host).ok(); }

// The first pair whose leaf matches the name wins. With no match or no name the first pair is
// used, so a client asking for an unknown host still gets a certificate; that pair can be null,
// which ClientHelloCallback checks.
KeyPairPtr PickCertificate(const Config& cfg, std::string_view sni) {
  if (cfg.Certificates.empty()) return nullptr;
  if (!sni.empty()) {
    for (const auto& kp : cfg.Certificates) {
      if (kp && kp->Leaf() && !kp->Leaf()->VerifyHostname(sni)) return kp;
    }
  }
  return cfg.Certificates.front();
}

bool UseKeyPair(SSL* s, const KeyPair& kp) {
  if (kp.Certificate.empty() || !kp.Key) return false;
  // The certificate goes in first: OpenSSL compares the key with it, and the chain below is
  // attached to the certificate currently selected.
  if (SSL_use_certificate(s, kp.Certificate[0]->get()) != 1) return false;
  if (SSL_use_PrivateKey(s, kp.Key.get()) != 1) return false;
  // Removes a chain left by an earlier certificate before the new one is added. Entry 0 is the
  // leaf, so the chain starts at 1; the add1 call takes its own reference and kp keeps its
  // certificates.
  SSL_clear_chain_certs(s);
  for (size_t i = 1; i < kp.Certificate.size(); i++) SSL_add1_chain_cert(s, kp.Certificate[i]->get());
  return true;
}

}  // namespace

Result<KeyPair> X509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
  auto certs = Cert::ParsePEM(certPEM);
  if (!certs.ok()) return WrapError("tls: failed to find any PEM data in certificate input", certs.err());
  auto key = PrivateKey::ParsePEM(keyPEM);
  if (!key.ok()) return key.err();
  // Only the first certificate is compared with the key, so the leaf must come first in the PEM
  // text, followed by its chain.
  if (!(*certs)[0]->PublicKeyOf().Equal(key->Public())) {
    return NewError("tls: private key does not match public key");
  }
  return KeyPair{*certs, *key};
}

// Client and Server do no network traffic themselves; the handshake starts with the first
// Handshake, Read or Write.
std::shared_ptr<Conn> Conn::Client(net::ConnPtr c, ConfigPtr config) {
  std::shared_ptr<Conn> conn(new Conn(std::move(c), std::move(config), false));
  return conn;
}

std::shared_ptr<Conn> Conn::Server(net::ConnPtr c, ConfigPtr config) {
  std::shared_ptr<Conn> conn(new Conn(std::move(c), std::move(config), true));
  return conn;
}

Conn::Conn(net::ConnPtr c, ConfigPtr config, bool server)
    : conn_(std::move(c)), config_(config ? std::move(config) : std::make_shared<Config>()),
      server_(server), tcp_(dynamic_cast<net::TCPConn*>(conn_.get())) {
  // A constructor cannot return an error, so a failed Setup is stored as a finished handshake.
  // Handshake, Read and Write then return that error before they touch ssl_, which may be null.
  if (Error e = Setup()) {
    MutexLock l(handshakeMu_);
    handshakeDone_ = true;
    handshakeErr_ = e;
  }
}

Conn::~Conn() {
  MutexLock l(sslMu_);
  // SSL_free also frees the two BIOs, which SSL_set_bio handed over. The queues are members and
  // outlast them, since members are destroyed after this body.
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
}

// Each connection gets a context of its own, because the callbacks below are registered on the
// context with this Conn as their argument.
Error Conn::Setup() {
  const Config& cfg = *config_;
  ctx_ = SSL_CTX_new(TLS_method());
  if (!ctx_) return OpenSSLError("tls: creating context");
  SSL_CTX_set_min_proto_version(ctx_, cfg.MinVersion ? cfg.MinVersion : TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx_, cfg.MaxVersion ? cfg.MaxVersion : TLS1_3_VERSION);
  SSL_CTX_set_options(ctx_, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_info_callback(ctx_, InfoTrampoline);
  // Replaces OpenSSL's chain check, so VerifyCallback alone decides whether a peer's certificate
  // is accepted.
  SSL_CTX_set_cert_verify_callback(ctx_, VerifyTrampoline, this);
  if (server_) {
    // The mode only says whether a client certificate is requested and whether its absence ends
    // the handshake. With VerifyClientCertIfGiven a client may send none; VerifyCallback is then
    // not run and the handshake goes on.
    int mode = SSL_VERIFY_NONE;
    switch (cfg.ClientAuth) {
      case ClientAuthType::NoClientCert: break;
      case ClientAuthType::RequestClientCert:
      case ClientAuthType::VerifyClientCertIfGiven: mode = SSL_VERIFY_PEER; break;
      case ClientAuthType::RequireAnyClientCert:
      case ClientAuthType::RequireAndVerifyClientCert:
        mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        break;
    }
    SSL_CTX_set_verify(ctx_, mode, nullptr);
    // Without TLS 1.3 tickets the server has no session records to send after the handshake.
    SSL_CTX_set_num_tickets(ctx_, 0);
    SSL_CTX_set_client_hello_cb(ctx_, ClientHelloTrampoline, this);
    if (!cfg.NextProtos.empty()) SSL_CTX_set_alpn_select_cb(ctx_, AlpnTrampoline, this);
  } else {
    if (cfg.ServerName.empty() && !cfg.InsecureSkipVerify) {
      return NewError("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
    }
    // Set even with InsecureSkipVerify: VerifyCallback still has to record the peer's certificates
    // and call the config's own checks, and it skips the library check itself.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  }
  MutexLock l(sslMu_);
  ssl_ = SSL_new(ctx_);
  if (!ssl_) return OpenSSLError("tls: creating connection");
  SSL_set_app_data(ssl_, this);
  rbio_ = NewQueueBIO(&rq_);
  wbio_ = NewQueueBIO(&wq_);
  if (!rbio_ || !wbio_) {
    // SSL has not taken the BIOs over yet, so whichever one was made must be freed here; BIO_free
    // accepts null.
    BIO_free(rbio_);
    BIO_free(wbio_);
    rbio_ = wbio_ = nullptr;
    return OpenSSLError("tls: creating connection");
  }
  // From here on the SSL owns both BIOs, and rbio_ and wbio_ are only borrowed for pending counts.
  SSL_set_bio(ssl_, rbio_, wbio_);
  if (server_) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
    // The server name extension carries host names only, so for an address nothing is sent;
    // VerifyCallback still checks the certificate against ServerName.
    if (!cfg.ServerName.empty() && !IsIPLiteral(cfg.ServerName)) {
      SSL_set_tlsext_host_name(ssl_, cfg.ServerName.c_str());
    }
    if (!cfg.NextProtos.empty()) {
      std::string wire;
      for (const auto& p : cfg.NextProtos) {
        // Each name is sent after a single length byte, which limits it to 1..255 bytes: "h2" and
        // "http/1.1" become 02 "h2" 08 "http/1.1".
        if (p.empty() || p.size() > 255) return NewError("tls: invalid NextProtos value");
        wire += char(p.size());
        wire += p;
      }
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()), unsigned(wire.size()));
    }
    // A client offers its first pair only; there is no choice by the server's request.
    if (!cfg.Certificates.empty() && cfg.Certificates[0]) {
      if (!UseKeyPair(ssl_, *cfg.Certificates[0])) return OpenSSLError("tls: client certificate");
    }
  }
  return {};
}

// Runs inside SSL_do_handshake with sslMu_ held by HandshakeLocked. Returns 1 to accept the peer
// and 0 to end the handshake, with the reason in verifyErr_.
int Conn::VerifyCallback(void* storeCtx) {
  auto* x = static_cast<X509_STORE_CTX*>(storeCtx);
  const Config& cfg = *config_;
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(x);
  std::vector<CertPtr> peer;
  std::vector<std::string> raw;
  for (int i = 0; i < sk_X509_num(sent); i++) {
    CertPtr c = Cert::FromX509(sk_X509_value(sent, i));
    if (!c) continue;
    raw.push_back(c->Raw());
    peer.push_back(std::move(c));
  }
  // When the list of sent certificates yields nothing, the leaf under verification is used by
  // itself.
  if (peer.empty()) {
    if (X509* leaf = X509_STORE_CTX_get0_cert(x)) {
      if (CertPtr c = Cert::FromX509(leaf)) {
        raw.push_back(c->Raw());
        peer.push_back(std::move(c));
      }
    }
  }
  // Stored before any check, so that StateLocked shows the certificates to the VerifyConnection
  // hook below.
  peerCerts_ = peer;
  verifyRan_ = true;
  auto fail = [&](Error e) {
    // HandshakeError returns this error in preference to OpenSSL's text, so the caller learns the
    // precise reason.
    verifyErr_ = std::move(e);
    X509_STORE_CTX_set_error(x, X509_V_ERR_CERT_REJECTED);
    return 0;
  };
  if (peer.empty()) return fail(NewError("tls: no certificates presented"));
  // These two server modes accept a certificate without checking its chain, as InsecureSkipVerify
  // does for a client. The config's hooks below still run, with verifiedChains_ empty.
  bool skipLibrary = server_ ? (cfg.ClientAuth == ClientAuthType::RequestClientCert ||
                                cfg.ClientAuth == ClientAuthType::RequireAnyClientCert)
                             : cfg.InsecureSkipVerify;
  verifiedChains_.clear();
  if (!skipLibrary) {
    VerifyOptions opts;
    opts.Roots = server_ ? cfg.ClientCAs : cfg.RootCAs;
    // A server does not fall back to other roots: without ClientCAs it refuses the certificate.
    if (server_ && !opts.Roots) return fail(NewError("tls: no client CAs configured"));
    // Only a client checks a host name; a client certificate is judged by its chain and key usage.
    if (!server_) opts.DNSName = cfg.ServerName;
    opts.KeyUsages = {server_ ? ExtKeyUsage::kClientAuth : ExtKeyUsage::kServerAuth};
    // The certificates after the leaf may help to build a chain but are not trust anchors; those
    // come from Roots.
    opts.Intermediates.assign(peer.begin() + 1, peer.end());
    auto chains = peer[0]->Verify(opts);
    if (!chains.ok()) {
      return fail(WrapError("tls: failed to verify certificate: " + chains.err().Message(), chains.err()));
    }
    verifiedChains_ = *chains;
  }
  if (cfg.VerifyPeerCertificate) {
    if (Error e = cfg.VerifyPeerCertificate(raw, verifiedChains_)) return fail(e);
  }
  if (cfg.VerifyConnection) {
    // StateLocked and not State, because the handshake already holds sslMu_. For the same reason
    // the hook must not call State on this connection.
    if (Error e = cfg.VerifyConnection(StateLocked())) return fail(e);
    // Tells HandshakeLocked not to call the hook a second time.
    verifyConnectionRan_ = true;
  }
  return 1;
}

// Runs when the server has read the ClientHello and before it answers, so the certificate can
// still depend on the requested name. It too runs with sslMu_ held.
int Conn::ClientHelloCallback(ssl_st* s) {
  const Config& cfg = *config_;
  ClientHelloInfo info;
  const unsigned char* data = nullptr;
  size_t len = 0;
  // Two bytes of list length, one of type and two of name length make 5, so a longer extension is
  // needed to hold any name.
  if (SSL_client_hello_get0_ext(s, TLSEXT_TYPE_server_name, &data, &len) && len > 5) {
    // list length (2), then entries of type (1), length (2), name.
    size_t i = 2;
    while (i + 3 <= len) {
      unsigned type = data[i];
      // The name length is a 16-bit big-endian number: bytes 01 02 mean 258. The test after it
      // keeps the name within the extension.
      size_t n = size_t(data[i + 1]) << 8 | data[i + 2];
      i += 3;
      if (i + n > len) break;
      if (type == 0) {
        info.ServerName.assign(reinterpret_cast<const char*>(data + i), n);
        break;
      }
      i += n;
    }
  }
  if (SSL_client_hello_get0_ext(s, TLSEXT_TYPE_application_layer_protocol_negotiation, &data, &len) &&
      len > 2) {
    // The first two bytes are the length of the whole list; the entries follow.
    info.SupportedProtos = ParseProtoList(data + 2, len - 2);
  }
  sniName_ = info.ServerName;
  KeyPairPtr kp;
  if (cfg.GetCertificate) {
    auto r = cfg.GetCertificate(info);
    if (!r.ok()) {
      // Kept here because OpenSSL would report only that the callback failed.
      verifyErr_ = r.err();
      return SSL_CLIENT_HELLO_ERROR;
    }
    kp = *r;
  } else {
    kp = PickCertificate(cfg, info.ServerName);
  }
  if (!kp) {
    verifyErr_ = NewError("tls: no certificates configured");
    return SSL_CLIENT_HELLO_ERROR;
  }
  if (!UseKeyPair(s, *kp)) {
    verifyErr_ = OpenSSLError("tls: unusable certificate");
    return SSL_CLIENT_HELLO_ERROR;
  }
  chosen_ = kp;
  return SSL_CLIENT_HELLO_SUCCESS;
}

// The outer loop goes over our own names, so the order of NextProtos decides: with ours h2,
// http/1.1 and the client's http/1.1, h2, the result is h2. The chosen name points into the
// client's list and is not copied here.
int Conn::AlpnSelect(const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                     unsigned int inlen) {
  bool http11 = false;
  for (const auto& want : config_->NextProtos) {
    unsigned i = 0;
    while (i < inlen) {
      unsigned n = in[i];
      if (i + 1 + n > inlen) break;
      std::string_view offered(reinterpret_cast<const char*>(in + i + 1), n);
      if (offered == "http/1.1") http11 = true;
      if (offered == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
  }
  // A client that offers HTTP/1.1 among protocols we lack may go on without ALPN.
  if (http11) return SSL_TLSEXT_ERR_NOACK;
  std::string list;
  for (const auto& p : ParseProtoList(in, inlen)) list += (list.empty() ? "" : " ") + p;
  verifyErr_ = NewError("tls: client requested unsupported application protocols ([" + list + "])");
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

void Conn::NoteAlert(int where, int value) {
  // The low byte of value is the alert's description and the byte above it the level, so 0x0228 is
  // alert 40. The first alert is kept. A close notify is not recorded, since ReadFailure
  // recognizes the end of the stream by itself.
  if ((where & SSL_CB_READ_ALERT) && alertReceived_ < 0) {
    int desc = value & 0xff;
    if (desc != SSL_AD_CLOSE_NOTIFY) alertReceived_ = desc;
  }
}

// The caller holds writeMu_, which keeps records in order on the socket and guards wsend_. sslMu_
// is held for the swap only, so a slow peer blocks this write but not a reader's decryption.
Error Conn::FlushLocked() {
  {
    MutexLock sl(sslMu_);
    if (wq_.Pending() == 0) return {};
    // The queue's storage changes hands; the SSL goes on writing into the one sent last time.
    std::swap(wq_, wsend_);
  }
  Error e = net::WriteAll(*conn_, std::span<const uint8_t>(wsend_.Data(), wsend_.Pending()));
  // Cleared after a failure too: part of the data may be out, and sending it again would corrupt
  // the stream.
  wsend_.Clear();
  return e;
}

// The caller holds readMu_. One socket read is made, and only the bytes it returned are committed;
// after an error the queue still holds what it had, so a read that hit a deadline can be repeated.
Error Conn::FillLocked() {
  std::span<uint8_t> room;
  {
    MutexLock sl(sslMu_);
    room = rq_.Room(kReadChunk);
  }
  // Outside sslMu_: only this reader moves the queue's storage, and others only consume.
  auto n = conn_->Read(room);
  if (!n.ok()) return n.err();
  MutexLock sl(sslMu_);
  rq_.Commit(*n);
  return {};
}

// Looks for the most precise cause first: our own callback's error, then the peer's alert, then
// OpenSSL's text, and a general phrase if there is none. OpenSSL's errors are fetched in every
// case.
Error Conn::HandshakeError(int sslErr) {
  std::string detail = OpenSSLErrors();
  if (verifyErr_) return verifyErr_;
  if (alertReceived_ >= 0) return NewError("remote error: tls: " + AlertText(alertReceived_));
  if (detail.empty()) {
    detail = sslErr == SSL_ERROR_ZERO_RETURN ? "connection closed during handshake" : "handshake failure";
  }
  return NewError("tls: " + detail);
}

// Concurrent callers wait on handshakeMu_ and then get the stored result. A failed handshake is
// not tried again, even with another context.
Error Conn::Handshake(const Context& ctx) {
  MutexLock hl(handshakeMu_);
  if (handshakeDone_) return handshakeErr_;
  std::function<bool()> stop;
  if (!ctx.Done().IsNever()) {
    net::ConnPtr c = conn_;
    // The socket calls below do not know the context, so its end closes the connection to wake
    // them. The callback holds its own reference to the connection.
    stop = AfterFunc(ctx, [c] { (void)c->Close(); });
  }
  Error e = HandshakeLocked(ctx);
  // A false stop() means the callback has already started to close the connection, so even a
  // completed handshake is reported as the context's error.
  if (stop && !stop()) {
    // The context ended while we were at it and the connection is gone.
    e = ctx.Err() ? ctx.Err() : e;
  }
  if (e) {
    // Best effort: let the peer see why (the alert OpenSSL queued), then give up on it.
    if (writeMu_.TryLock()) {
      (void)FlushLocked();
      writeMu_.Unlock();
    }
  }
  handshakeDone_ = true;
  handshakeErr_ = e;
  // Atomic because Close, CloseWrite and State read it without handshakeMu_.
  handshakeComplete_.store(!e);
  return e;
}

Error Conn::HandshakeLocked(const Context& ctx) {
  (void)ctx;
  // Both directions stay locked for the whole handshake, since it reads and writes in turns.
  MutexLock rl(readMu_);
  MutexLock wl(writeMu_);
  for (;;) {
    int rc, err;
    {
      MutexLock sl(sslMu_);
      ERR_clear_error();
      rc = SSL_do_handshake(ssl_);
      err = SSL_get_error(ssl_, rc);
    }
    if (rc == 1) {
      // The last handshake message may still be in wq_ when OpenSSL reports success, and the peer
      // may be waiting for it.
      if (Error fe = FlushLocked()) return fe;
      // VerifyCallback does not run when the client sent no certificate, so the hook is called
      // here instead, with the state copied out and sslMu_ released.
      if (config_->VerifyConnection && !verifyConnectionRan_) {
        ConnectionState st;
        {
          MutexLock sl(sslMu_);
          st = StateLocked();
        }
        if (Error ve = config_->VerifyConnection(st)) return ve;
      }
      return {};
    }
    if (err == SSL_ERROR_WANT_READ) {
      // Flushing comes before reading: the peer answers only what it has received, so the other
      // order could leave both sides waiting.
      if (Error fe = FlushLocked()) return fe;
      if (Error re = FillLocked()) return re;
      continue;
    }
    Error he = HandshakeError(err);
    (void)FlushLocked();  // the alert, if any
    return he;
  }
}

// The caller holds sslMu_. Called from VerifyCallback, it describes a handshake still under way,
// so HandshakeComplete may be false.
ConnectionState Conn::StateLocked() const {
  ConnectionState st;
  st.Version = uint16_t(SSL_version(ssl_));
  st.HandshakeComplete = SSL_is_init_finished(ssl_) == 1;
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl_)) st.CipherSuite = SSL_CIPHER_standard_name(c);
  const unsigned char* alpn = nullptr;
  unsigned alpnLen = 0;
  SSL_get0_alpn_selected(ssl_, &alpn, &alpnLen);
  if (alpn) st.NegotiatedProtocol.assign(reinterpret_cast<const char*>(alpn), alpnLen);
  st.ServerName = server_ ? sniName_ : config_->ServerName;
  st.PeerCertificates = peerCerts_;
  st.VerifiedChains = verifiedChains_;
  return st;
}

ConnectionState Conn::State() const {
  MutexLock sl(sslMu_);
  ConnectionState st = StateLocked();
  // OpenSSL may call the handshake finished before the last flush and the VerifyConnection hook
  // are done; our own flag is set only after both.
  st.HandshakeComplete = handshakeComplete_.load();
  return st;
}

// Encrypted bytes count as well, so true does not promise a whole record: a Read may still wait
// for the socket.
bool Conn::ReadPending() const {
  MutexLock sl(sslMu_);
  return ssl_ != nullptr && ReadAhead(ssl_, rbio_);
}

Result<size_t> Conn::Read(std::span<uint8_t> p) {
  if (Error e = Handshake()) return e;
  if (p.empty()) return size_t(0);
  MutexLock rl(readMu_);
  // A failure of the stream is permanent. Deadline errors from the socket are not stored here, so
  // reading can go on after them.
  if (readErr_) return readErr_;
  size_t got = 0;
  for (;;) {
    int rc, err;
    bool pendingOut, more = false;
    {
      MutexLock sl(sslMu_);
      ERR_clear_error();
      // SSL_read takes an int length, so a larger span is filled in steps. Writing at p.data() +
      // got puts data gathered in this call end to end.
      rc = SSL_read(ssl_, p.data() + got, int(std::min<size_t>(p.size() - got, INT_MAX)));
      err = SSL_get_error(ssl_, rc);
      pendingOut = BIO_ctrl_pending(wbio_) > 0;
      if (rc > 0) more = ReadAhead(ssl_, rbio_);
    }
    if (pendingOut && writeMu_.TryLock()) {
      // Post-handshake messages can need an answer; a busy writer sends it with its next write.
      (void)FlushLocked();
      writeMu_.Unlock();
    }
    if (rc > 0) {
      // With three 16 KiB records already read from the socket and a 64 KiB buffer, the loop runs
      // three times and returns 48 KiB; a 1 KiB record is returned at once.
      got += size_t(rc);
      // The large records one socket read brought go to the caller in one call, so a reader
      // that handles a bulk stream as batches sees them together. Small records keep their turn:
      // a reader answering them sends its replies as they come.
      if (more && got < p.size() && size_t(rc) >= kGatherFrom) continue;
      return got;
    }
    // Data already decrypted is returned before any error; an error found after it is kept in
    // readErr_ for the next call.
    if (got > 0) {
      // A partial record waits for the socket; anything else is the next call's to report.
      if (err != SSL_ERROR_WANT_READ) readErr_ = ReadFailure(err, alertReceived_);
      return got;
    }
    if (err == SSL_ERROR_WANT_READ) {
      // The hook runs just before a socket read that may block and is told whether bytes already
      // wait there; on a connection that is not TCP it gets false.
      if (beforeFill_) beforeFill_(tcp_ != nullptr && tcp_->Readable() > 0);
      Error re = FillLocked();
      if (!re) continue;
      if (re == net::ErrEOF()) {
        bool partial;
        {
          MutexLock sl(sslMu_);
          partial = BIO_ctrl_pending(rbio_) > 0;
        }
        readErr_ = partial ? net::ErrUnexpectedEOF() : net::ErrEOF();
        return readErr_;
      }
      // Deadlines and closes are the caller's to handle; the record state stays intact.
      return re;
    }
    readErr_ = ReadFailure(err, alertReceived_);
    return readErr_;
  }
}

Result<size_t> Conn::Write(std::span<const uint8_t> p) {
  if (Error e = Handshake()) return e;
  // Counted before writeMu_ is taken, so Close also sees writers that still wait for the lock.
  activeWrites_.fetch_add(1);
  // The destructor lowers the count on each return path, including the early errors.
  struct Done {
    std::atomic<int>& n;
    ~Done() { n.fetch_sub(1); }
  } done{activeWrites_};
  MutexLock wl(writeMu_);
  if (writeErr_) return writeErr_;
  if (closeNotifySent_) return NewError("tls: protocol is shutdown");
  size_t sent = 0;
  // 150 KiB goes out as 64, 64 and 22 KiB, each encrypted and flushed before the next. An empty p
  // sends nothing and returns 0.
  while (sent < p.size()) {
    size_t chunk = std::min(p.size() - sent, kWriteChunk);
    int rc;
    {
      MutexLock sl(sslMu_);
      ERR_clear_error();
      rc = SSL_write(ssl_, p.data() + sent, int(chunk));
    }
    if (rc <= 0) {
      // Stored so that later writes fail as well. PartialWrite reports only the bytes of chunks
      // that were flushed before this one.
      writeErr_ = NewError("tls: " + OpenSSLErrors());
      return net::PartialWrite(sent, writeErr_);
    }
    // Once part of a record is out, the stream cannot be resumed: failures stick.
    if (Error fe = FlushLocked()) {
      writeErr_ = fe;
      return net::PartialWrite(sent, fe);
    }
    sent += size_t(rc);
  }
  return sent;
}

// Ends our sending direction only; Read goes on working. A repeated call does nothing and
// succeeds.
Error Conn::CloseWrite() {
  if (!handshakeComplete_.load()) return NewError("tls: CloseWrite called before handshake complete");
  MutexLock wl(writeMu_);
  if (closeNotifySent_) return {};
  // Set before the alert is sent, so Write refuses further data even if the flush fails.
  closeNotifySent_ = true;
  {
    MutexLock sl(sslMu_);
    // Only queues the close notify in wq_; the flush below sends it. The errors are cleared so
    // that they do not show up in a later call on this thread.
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  return FlushLocked();
}

Error Conn::Close() {
  // The exchange lets exactly one caller close the connection; the others get ErrClosed.
  if (closed_.exchange(true)) return net::ErrClosed();
  // A Close during a Write is there to break it: skip the alert, which would wait for it.
  if (activeWrites_.load() > 0 || !handshakeComplete_.load()) return conn_->Close();
  Error alertErr;
  // A lock held elsewhere means the alert is skipped, so Close does not wait for a writer. The
  // deadline below bounds the alert itself to five seconds when the peer has stopped reading.
  if (writeMu_.TryLock()) {
    if (!closeNotifySent_ && !writeErr_) {
      closeNotifySent_ = true;
      {
        MutexLock sl(sslMu_);
        SSL_shutdown(ssl_);
        ERR_clear_error();
      }
      (void)conn_->SetWriteDeadline(Now().Add(std::chrono::seconds(5)));
      alertErr = FlushLocked();
    }
    writeMu_.Unlock();
  }
  // The socket is closed whether or not the alert went out, and an error from that close takes
  // precedence over the alert's.
  if (Error ce = conn_->Close()) return ce;
  if (alertErr) {
    return WrapError("tls: failed to send closeNotify alert (but connection was closed anyway): " +
                         alertErr.Message(),
                     alertErr);
  }
  return {};
}

// Returns before the handshake, so a slow client delays its own first Read or Write and not the
// accept loop.
Result<net::ConnPtr> Listener::Accept() {
  auto c = inner_->Accept();
  if (!c.ok()) return c.err();
  return net::ConnPtr(Conn::Server(*c, config_));
}

net::ListenerPtr NewListener(net::ListenerPtr inner, ConfigPtr config) {
  return std::make_shared<Listener>(std::move(inner), std::move(config));
}

Result<std::shared_ptr<Conn>> DialWith(const Context& ctx, const DialFunc& dial, std::string_view network,
                                       std::string_view addr, const Config& config) {
  auto raw = dial(ctx, network, addr);
  if (!raw.ok()) return raw.err();
  // Works on a copy, since ServerName may be filled in below and the caller's config must stay as
  // it is.
  auto cfg = std::make_shared<Config>(config);
  if (cfg->ServerName.empty()) {
    // "example.com:443" gives "example.com"; an address that cannot be split is used whole. The
    // name then serves for both the server name extension and the certificate check.
    auto hp = net::SplitHostPort(addr);
    cfg->ServerName = hp.ok() ? hp->host : std::string(addr);
  }
  auto conn = Conn::Client(*raw, cfg);
  // The handshake is done here under ctx, so a returned connection is ready for use and
  // certificate errors surface from the dial. On failure the raw connection is closed, as the
  // caller never receives it.
  if (Error e = conn->Handshake(ctx)) {
    (void)(*raw)->Close();
    return e;
  }
  return conn;
}

namespace detail {

// Makes n free bytes after the pending ones, which lie in [head_, tail_). It may move or replace
// the storage, so pointers into the queue from before the call are no longer valid. The bytes
// count as pending only after Commit.
std::span<uint8_t> ByteQueue::Room(size_t n) {
  const size_t pending = Pending();
  if (cap_ - tail_ < n) {
    // With cap_ 100, head_ 60 and tail_ 90, asking for 40 finds 10 free at the end but 70 in all,
    // so the 30 pending bytes move to the front; memmove allows for overlap. Asking for 80 does
    // not fit and allocates max(200, 110) = 200.
    if (cap_ - pending >= n) {
      std::memmove(buf_.get(), buf_.get() + head_, pending);
    } else {
      // At least doubling keeps the total cost of copying proportional to the bytes added when the
      // queue grows in small steps.
      const size_t cap = std::max(cap_ * 2, pending + n);
      std::unique_ptr<uint8_t[]> grown(new uint8_t[cap]);
      if (pending > 0) std::memcpy(grown.get(), buf_.get() + head_, pending);
      buf_ = std::move(grown);
      cap_ = cap;
    }
    head_ = 0;
    tail_ = pending;
  } else if (pending == 0) {
    // An empty queue starts again at the front, which puts off the next move or growth at no cost.
    head_ = tail_ = 0;
  }
  // Exactly n: a socket read larger than the one asked for costs a stream more than it saves.
  return {buf_.get() + tail_, n};
}

// p must not point into this queue, because Room may move or free the storage before the copy.
void ByteQueue::Append(const uint8_t* p, size_t n) {
  std::memcpy(Room(n).data(), p, n);
  Commit(n);
}

}  // namespace detail

}  // namespace hollin::tls
