#include "support/derpserver/derpserver.h"

#include <algorithm>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/chan.h"
#include "base/clock.h"
#include "base/crypto/openssl_init.h"
#include "base/fmt.h"
#include "base/http/header.h"
#include "base/http/wire.h"
#include "base/io/io.h"
#include "base/strconv.h"
#include "base/tls/pem.h"
#include "base/tls/x509.h"

namespace hollin::derpserver {

namespace {

constexpr uint8_t kServerKey = 1, kClientInfo = 2, kServerInfo = 3, kSendPacket = 4, kRecvPacket = 5,
                  kNotePreferred = 7, kPeerGone = 8, kPing = 18, kPong = 19;
const char kMagic[] = "DERP\xF0\x9F\x94\x91";

void must(bool ok, const char* what) {
  if (!ok) Fatal(std::string("derpserver: ") + what);
}

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

std::string rawKey(const key::NodePublic& k) { return std::string(k.Raw32().begin(), k.Raw32().end()); }

// One frame from br: type and payload; false at the end of the stream.
bool readFrame(io::BufferedReader& br, uint8_t& type, std::string& payload) {
  uint8_t h[5];
  if (io::ReadFull(br, h)) return false;
  type = h[0];
  uint32_t n = be32(h + 1);
  if (n > (1u << 20) + 64) return false;
  payload.resize(n);
  return !io::ReadFull(br, io::AsMutableBytes(payload));
}

// The metadata certificate: common name "derpkey" + the server key's 64 hex digits (71
// characters, past the 64 that name-building helpers allow), so it is made with OpenSSL directly.
std::string metaCertDER(const std::string& cn, int serial, const tls::PrivateKey& k) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                             reinterpret_cast<const unsigned char*>(cn.data()), int(cn.size()), -1, 0);
  X509_set_subject_name(x, name);
  X509_set_issuer_name(x, name);
  X509_NAME_free(name);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, k.get());
  must(X509_sign(x, k.get(), EVP_sha256()) > 0, "meta sign");
  int n = i2d_X509(x, nullptr);
  std::string der(size_t(n), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(x, &p);
  X509_free(x);
  return der;
}

}  // namespace

// Frames for a connection queue, and one writer at a time writes everything queued in one write
// (many frames to one TLS record). A reader that has more frames read ahead leaves what it
// forwarded queued and writes it once its read-ahead runs dry; nothing waits for more. A reader
// that has more records read ahead hands the write to the connection's writer task instead, so
// that reading and writing a bulk stream overlap, as a relay with a send loop per client does.
struct Server::conn {
  static constexpr size_t kMaxQueued = 256 << 10;
  static constexpr size_t kHandOverMin = 8 << 10;
  net::ConnPtr c;
  Mutex mu;
  CondVar cv;   // room in the queue, a write ended
  CondVar wcv;  // the writer task's turn
  size_t written HOLLIN_GUARDED_BY(mu) = 0;
  bool writing HOLLIN_GUARDED_BY(mu) = false;
  bool broken HOLLIN_GUARDED_BY(mu) = false;  // a write failed: frames are dropped
  bool handOff HOLLIN_GUARDED_BY(mu) = false;  // the writer task is asked to write
  bool done HOLLIN_GUARDED_BY(mu) = false;     // the writer task ends
  std::string queued HOLLIN_GUARDED_BY(mu);

  void write(std::string_view b) {
    enqueue(b, {}, {});
    flush();
  }
  // One frame (or raw bytes) in up to three pieces, queued whole.
  void enqueue(std::string_view a, std::string_view b, std::string_view d) {
    MutexLock l(mu);
    written += a.size() + b.size() + d.size();
    while (writing && !broken && queued.size() > kMaxQueued) cv.Wait(mu);
    if (broken) return;
    queued.append(a).append(b).append(d);
  }
  // Writes what is queued unless another writer is at it (it takes this too).
  void flush() {
    MutexLock l(mu);
    if (!writing) writeQueuedLocked(l);
  }
  // Leaves a bulk of queued frames to the writer task; writes fewer itself. Nothing when a write is
  // in progress (it takes these too).
  void handOver() {
    MutexLock l(mu);
    if (writing || queued.empty()) return;
    if (queued.size() < kHandOverMin) return writeQueuedLocked(l);
    handOff = true;
    wcv.Signal();
  }
  void writeLoop() {
    MutexLock l(mu);
    for (;;) {
      while (!done && !(handOff && !writing)) wcv.Wait(mu);
      if (done) return;
      handOff = false;
      writeQueuedLocked(l);
    }
  }
  void stopWriter() {
    MutexLock l(mu);
    done = true;
    wcv.Signal();
  }

 private:
  void writeQueuedLocked(MutexLock& l) HOLLIN_REQUIRES(mu) {
    std::string out;
    while (!queued.empty() && !broken) {
      writing = true;
      out.swap(queued);
      cv.Broadcast();
      l.Unlock();
      Error e = io::WriteString(*c, out);
      out.clear();
      l.Lock();
      writing = false;
      if (e) {
        broken = true;
        queued.clear();
      }
    }
    cv.Broadcast();
    if (handOff) wcv.Signal();  // asked while this write ran
  }
};

namespace {

// Whether a whole frame is read ahead in br.
bool wholeFrameReadAhead(const io::BufferedReader& br) {
  std::span<const uint8_t> v = br.BufferedView();
  return v.size() >= 5 && v.size() - 5 >= be32(v.data() + 1);
}

}  // namespace

std::string Server::Frame(uint8_t type, std::string_view payload) {
  std::string s(1, char(type));
  uint32_t n = uint32_t(payload.size());
  s += {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  s += payload;
  return s;
}

std::unique_ptr<Server> Server::Start(Options opts) {
  std::unique_ptr<Server> s(new Server());
  s->opts_ = opts;
  s->priv_ = key::NewNode();
  s->priv2_ = key::NewNode();

  auto caKey = tls::PrivateKey::GenerateECDSA();
  must(caKey.ok(), "CA key");
  tls::CertTemplate ca;
  ca.Subject.CommonName = "derpserver test CA";
  ca.NotBefore = RealClock::Get().Now().Add(-std::chrono::hours(1));
  ca.NotAfter = RealClock::Get().Now().Add(std::chrono::hours(24));
  ca.IsCA = true;
  auto caDER = tls::CreateCertificate(ca, nullptr, caKey->Public(), *caKey);
  must(caDER.ok(), "CA certificate");
  auto caCert = tls::Cert::ParseDER(*caDER);
  must(caCert.ok(), "CA parse");
  s->caPEM_ = tls::PemEncode("CERTIFICATE", *caDER);
  auto pool = std::make_shared<tls::CertPool>();
  pool->AddCert(*caCert);
  s->roots_ = pool;

  auto leafKey = tls::PrivateKey::GenerateECDSA();
  must(leafKey.ok(), "leaf key");
  tls::CertTemplate leaf;
  leaf.Subject.CommonName = "relay1";
  leaf.NotBefore = ca.NotBefore;
  leaf.NotAfter = ca.NotAfter;
  leaf.DNSNames = {"relay1", "localhost"};
  leaf.IPAddresses = {netip::MustParseAddr("127.0.0.1"), netip::MustParseAddr("::1")};
  leaf.ExtKeyUsages = {tls::ExtKeyUsage::kServerAuth};
  auto leafDER = tls::CreateCertificate(leaf, caCert->get(),
                                        leafKey->Public(), *caKey);
  must(leafDER.ok(), "leaf certificate");
  auto leafCert = tls::Cert::ParseDER(*leafDER);
  must(leafCert.ok(), "leaf parse");
  s->leaf_ = *leafCert;
  s->leafPEM_ = tls::PemEncode("CERTIFICATE", *leafDER);
  auto keyPEM = leafKey->MarshalPEM();
  must(keyPEM.ok(), "leaf key PEM");
  s->leafKeyPEM_ = *keyPEM;

  auto kp = std::make_shared<tls::KeyPair>();
  kp->Certificate.push_back(*leafCert);
  kp->Key = *leafKey;
  if (opts.MetaSerial >= 0) {
    std::string metaDER = metaCertDER("derpkey" + s->priv_.Public().UntypedHexString(), opts.MetaSerial, *leafKey);
    auto metaCert = tls::Cert::ParseDER(metaDER);
    must(metaCert.ok(), "meta parse");
    kp->Certificate.push_back(*metaCert);
  }
  auto cfg = std::make_shared<tls::Config>();
  cfg->Certificates.push_back(kp);
  cfg->MaxVersion = opts.MaxTLSVersion;
  s->tlsConfig_ = cfg;

  const std::string port = std::to_string(opts.Port);
  auto l4 = net::Listen("tcp4", "127.0.0.1:" + port);
  must(l4.ok(), "listen 127.0.0.1");
  s->port4_ = netip::MustParseAddrPort((*l4)->Addr()->String()).Port();
  s->listeners_.push_back(*l4);
  if (opts.IPv6) {
    auto l6 = net::Listen("tcp6", "[::1]:" + port);
    if (l6.ok()) {
      s->port6_ = netip::MustParseAddrPort((*l6)->Addr()->String()).Port();
      s->listeners_.push_back(*l6);
    }
  }
  for (auto& l : s->listeners_) {
    Server* sp = s.get();
    s->wg_.Go("derpserver.accept", [sp, l] { sp->acceptLoop(l); });
  }
  return s;
}

Server::~Server() {
  for (auto& l : listeners_) (void)l->Close();
  {
    MutexLock l(mu_);
    for (auto& c : all_) (void)c->Close();
  }
  wg_.Wait();
}

void Server::acceptLoop(net::ListenerPtr l) {
  for (;;) {
    auto c = l->Accept();
    if (!c.ok()) return;
    {
      MutexLock lk(mu_);
      accepted_++;
      all_.push_back(*c);
    }
    net::ConnPtr nc = *c;
    wg_.Go("derpserver.conn", [this, nc] { serve(nc); });
  }
}

int Server::LatencyChecks() {
  MutexLock l(mu_);
  return latencyChecks_;
}

std::string Server::LatencyCheckHost() {
  MutexLock l(mu_);
  return latencyHost_;
}

int Server::Accepted() {
  MutexLock l(mu_);
  return accepted_;
}

void Server::serve(net::ConnPtr raw) {
  net::ConnPtr c = raw;
  std::shared_ptr<tls::Conn> tc;
  if (opts_.TLS) {
    tc = tls::Conn::Server(raw, tlsConfig_);
    if (tc->Handshake()) {
      (void)raw->Close();
      return;
    }
    c = tc;
  }
  auto cn = std::make_shared<conn>();
  cn->c = c;
  // Room for a whole TLS record of frames: one read takes them all.
  io::BufferedReader br(c.get(), 64 << 10);
  http::wire::Parser p(true);
  if (p.ReadHead(br, 64 << 10)) {
    (void)c->Close();
    return;
  }
  const http::Header& h = p.head().header;
  Peer peer;
  peer.FastStart = h.Get("Derp-Fast-Start") == "1";
  peer.IdealNode = h.Get("Ideal-Node");
  peer.Host = h.Get("Host");
  if (p.head().method == "GET" && p.head().target == "/derp/latency-check") {
    {
      MutexLock l(mu_);
      latencyChecks_++;
      latencyHost_ = peer.Host;
    }
    http::Header rh;
    rh.Set("Content-Length", std::to_string(opts_.LatencyBodySize));
    rh.Set("Connection", "close");
    cn->write(http::wire::SerializeResponseHead(opts_.LatencyStatus, http::StatusText(opts_.LatencyStatus), rh) +
              std::string(opts_.LatencyBodySize, 'x'));
    (void)c->Close();
    return;
  }
  if (opts_.UpgradeStatus != 101) {
    http::Header rh;
    rh.Set("Content-Length", std::to_string(opts_.UpgradeBody.size()));
    cn->write(http::wire::SerializeResponseHead(opts_.UpgradeStatus, "Nope", rh) + opts_.UpgradeBody);
    (void)c->Close();
    return;
  }
  if (h.Get("Upgrade") != "DERP" || p.head().target != "/derp") {
    (void)c->Close();
    return;
  }
  // A server behind a balancer that spreads relay sessions over differently keyed relays. Counted per
  // upgrade, not per accepted connection: plain TLS probes and their serve order must not decide the key.
  key::NodePrivate priv = priv_;
  if (opts_.NewKeyPerConnection) {
    MutexLock l(mu_);
    if (serial_++ % 2 == 1) priv = priv2_;
  }
  if (!peer.FastStart) {
    cn->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: DERP\r\nConnection: Upgrade\r\n\r\n" +
              Frame(kServerKey, std::string(kMagic, 8) + rawKey(priv.Public())));
  }
  {
    MutexLock l(cn->mu);
    peer.WrittenBeforeInfo = cn->written;
  }
  uint8_t type;
  std::string payload;
  if (!readFrame(br, type, payload) || type != kClientInfo || payload.size() < 32) {
    (void)c->Close();
    return;
  }
  peer.Key = key::NodePublicFromRaw32(AsBytes(payload).first(32));
  auto info = priv.OpenFrom(peer.Key, AsBytes(payload).subspan(32));
  if (!info) {
    (void)c->Close();
    return;
  }
  peer.ClientInfoJSON.assign(info->begin(), info->end());
  std::string si = "{";
  if (opts_.BytesPerSecond) {
    si += Sprintf(R"("TokenBucketBytesPerSecond":%d,"TokenBucketBytesBurst":%d)", opts_.BytesPerSecond,
                  opts_.BytesBurst);
  }
  si += "}";
  auto sealed = priv.SealTo(peer.Key, AsBytes(si));
  {
    // The server info and the registration are one step for the other connections: a client that
    // has read its server info is a destination already, and nothing forwarded reaches it first.
    MutexLock l(mu_);
    cn->write(Frame(kServerInfo, std::string(sealed->begin(), sealed->end())));
    byKey_[peer.Key] = cn;
    peers_[peer.Key] = peer;
    auto [it, _] = arrived_.try_emplace(peer.Key);
    it->second.Close();
  }
  const std::string srcKey = rawKey(peer.Key);
  wg_.Go("derpserver.write", [cn] { cn->writeLoop(); });
  struct StopWriter {
    conn* c;
    ~StopWriter() { c->stopWriter(); }
  } stopWriter{cn.get()};
  std::vector<std::shared_ptr<conn>> touched;  // forwarded to, not yet written
  while (readFrame(br, type, payload)) {
    switch (type) {
      case kSendPacket: {
        if (payload.size() < 32) break;
        key::NodePublic dst = key::NodePublicFromRaw32(AsBytes(payload).first(32));
        std::shared_ptr<conn> to;
        {
          MutexLock l(mu_);
          if (auto it = byKey_.find(dst); it != byKey_.end()) to = it->second;
        }
        if (to) {
          // The forwarded frame: header, the source key, the packet.
          const uint32_t n = uint32_t(payload.size());
          const char h[5] = {char(kRecvPacket), char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
          to->enqueue(std::string_view(h, 5), srcKey, std::string_view(payload).substr(32));
          if (std::find(touched.begin(), touched.end(), to) == touched.end()) touched.push_back(to);
        } else {
          cn->write(Frame(kPeerGone, rawKey(dst) + "\x01"));
        }
        break;
      }
      case kPing:
        cn->write(Frame(kPong, payload.substr(0, 8)));
        break;
      case kNotePreferred: {
        std::shared_ptr<Chan<int>> ch;
        {
          MutexLock l(mu_);
          peers_[peer.Key].Preferred = payload.empty() ? -1 : uint8_t(payload[0]);
          auto& slot = preferred_[peer.Key];
          if (!slot) slot = std::make_shared<Chan<int>>(Chan<int>::Unbounded());
          ch = slot;
        }
        ch->Send(payload.empty() ? -1 : uint8_t(payload[0]));
        break;
      }
      default:
        break;
    }
    if (!touched.empty() && !wholeFrameReadAhead(br)) {
      // More records read ahead: this reader goes on, and the writer tasks write.
      const bool more = tc && tc->ReadPending();
      for (auto& t : touched) more ? t->handOver() : t->flush();
      touched.clear();
    }
  }
  for (auto& t : touched) t->flush();
  MutexLock l(mu_);
  if (auto it = byKey_.find(peer.Key); it != byKey_.end() && it->second == cn) byKey_.erase(it);
  arrived_.erase(peer.Key);
}

Peer Server::WaitPeer(const key::NodePublic& k) {
  Signal s;
  {
    MutexLock l(mu_);
    auto [it, _] = arrived_.try_emplace(k);
    s = it->second;
  }
  s.Wait();
  MutexLock l(mu_);
  return peers_[k];
}

int Server::WaitPreferred(const key::NodePublic& k) {
  std::shared_ptr<Chan<int>> ch;
  {
    MutexLock l(mu_);
    auto& slot = preferred_[k];
    if (!slot) slot = std::make_shared<Chan<int>>(Chan<int>::Unbounded());
    ch = slot;
  }
  return ch->Recv().value_or(-1);
}

void Server::SendRaw(const key::NodePublic& k, std::string_view bytes) {
  std::shared_ptr<conn> c;
  {
    MutexLock l(mu_);
    if (auto it = byKey_.find(k); it != byKey_.end()) c = it->second;
  }
  if (c) c->write(bytes);
}

void Server::Kill(const key::NodePublic& k) {
  std::shared_ptr<conn> c;
  {
    MutexLock l(mu_);
    if (auto it = byKey_.find(k); it != byKey_.end()) {
      c = it->second;
      byKey_.erase(it);
    }
    arrived_.erase(k);
  }
  if (c) (void)c->c->Close();
}

}  // namespace hollin::derpserver
