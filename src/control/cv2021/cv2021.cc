/*
 * Sends HTTP/2 requests over Noise connections by putting Client::dial in the place of the
 * transport's TLS dial. That dial runs controlhttp::Dialer and wraps the result in a Conn, whose
 * first Read takes an optional early payload off the front of the stream before HTTP/2 sees it.
 * The client tracks open Conns in connPool_ under mu_, and a Conn removes itself by handle when
 * closed. Once the client is closed, a dial that still completes closes its connection and fails.
 */
#include "control/cv2021/cv2021.h"

#include <algorithm>
#include <cstring>

#include "base/net/io.h"
#include "base/netip/netip.h"
#include "types/logger/stdlog/stdlog.h"
#include "util/httpbody/httpbody.h"
#include "vellcfg/ids.h"

namespace hollin::cv2021 {

namespace {

constexpr uint8_t earlyPayloadMagic[5] = {0xff, 0xff, 0xff, 'C', 'V'};

bool isPrivateHost(const std::string& host) {
  if (host == "localhost") return true;
  auto ip = netip::ParseAddr(host);
  return ip.ok() && (ip->IsPrivate() || ip->IsLoopback());
}

}  // namespace

// Takes the latest candidate finish, at least 5 s, adds 5 s that leave room for the DNS fallback,
// and caps the sum at 60. A candidate with delay 2 and timeout 10 gives 12 + 5 = 17 s; a plan
// without candidates gives 10.
Duration dialBudget(const std::optional<vellcfg::ControlDialPlan>& plan) {
  if (!plan) return std::chrono::seconds(10);
  double sec = 5;
  if (plan->Candidates) {
    for (const auto& c : *plan->Candidates) sec = std::max(sec, c.DialStartDelaySec + c.DialTimeoutSec);
  }
  sec = std::clamp(sec + 5, 5.0, 60.0);
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(sec));
}

Conn::Conn(controlhttp::ClientConnPtr c, std::function<void()> onClose)
    : c_(std::move(c)), onClose_(std::move(onClose)) {}

void Conn::readHeader() {
  // Five magic bytes and a four-byte length. An HTTP/2 frame header is also nine bytes, so this
  // read completes even when the server sends no early payload.
  std::array<uint8_t, 9> hdr;
  Error err = net::ReadFull(*c_, hdr);
  std::optional<vellcfg::EarlyNoise> payload;
  std::string replay;
  if (!err) {
    if (std::memcmp(hdr.data(), earlyPayloadMagic, 5) != 0) {
      // These bytes already belong to the HTTP/2 stream and are kept for Read to return first.
      replay.assign(reinterpret_cast<const char*>(hdr.data()), hdr.size());
    } else {
      // Big-endian: bytes 00 00 01 2c give 300.
      uint32_t n = uint32_t(hdr[5]) << 24 | uint32_t(hdr[6]) << 16 | uint32_t(hdr[7]) << 8 | hdr[8];
      // Checked before the buffer is allocated, since the length comes from the peer.
      if (n > maxEarlyPayloadSize) {
        err = NewError("invalid early payload length");
      } else {
        std::string body(n, '\0');
        err = net::ReadFull(*c_, net::AsMutableBytes(body));
        if (!err) {
          vellcfg::EarlyNoise en;
          err = json::Unmarshal(body, en);
          if (!err) payload = en;
        }
      }
    }
  }
  {
    MutexLock l(mu_);
    replay_ = std::move(replay);
    readerErr_ = err;
    earlyPayload_ = payload;
  }
  // Closed after the fields are stored, and on failure too, so a waiter wakes to a final payload
  // or error.
  earlyPayloadReady_.Close();
}

Result<size_t> Conn::Read(std::span<uint8_t> p) {
  // Concurrent first readers wait here until the header is dealt with, so none can take stream
  // bytes out of order.
  readHeaderOnce_.Do([this] { readHeader(); });
  {
    MutexLock l(mu_);
    // A header error is permanent: every later Read returns it.
    if (readerErr_) return readerErr_;
    if (!replay_.empty()) {
      // Short reads are fine: with a 4-byte buffer the nine bytes come out as 4, 4 and 1.
      size_t n = std::min(p.size(), replay_.size());
      std::memcpy(p.data(), replay_.data(), n);
      replay_.erase(0, n);
      return n;
    }
  }
  // Reads without the lock, so the early payload accessors do not block while the network is
  // silent.
  return c_->Read(p);
}

Error Conn::Close() {
  Error e = c_->Close();
  // Repeated closes reach the inner connection again, but the callback runs once.
  closeOnce_.Do([this] {
    if (onClose_) onClose_();
  });
  return e;
}

std::optional<vellcfg::EarlyNoise> Conn::earlyPayload() const {
  MutexLock l(mu_);
  return earlyPayload_;
}

Error Conn::earlyPayloadErr() const {
  MutexLock l(mu_);
  return readerErr_;
}

Result<std::shared_ptr<Client>> Client::NewClient(ClientOpts opts) {
  if (opts.ServerURL.empty()) return NewError("ServerURL is required");
  if (opts.PrivKey.IsZero()) return NewError("PrivKey is required");
  if (opts.ServerPubKey.IsZero()) return NewError("ServerPubKey is required");
  if (!opts.Dialer) return NewError("Dialer is required");
  auto u = http::URL::Parse(opts.ServerURL);
  if (!u.ok()) return Errorf("invalid ClientOpts.ServerURL: %w", u.err());
  if (u->Scheme != "http" && u->Scheme != "https") {
    return NewError("invalid ServerURL scheme, must be http or https");
  }
  std::shared_ptr<Client> c(new Client);
  c->logf_ = opts.Logf ? opts.Logf : stdlog::Std();
  c->host_ = u->Hostname();
  std::string port = u->Port();
  if (!port.empty()) {
    if (u->Scheme == "https") {
      c->httpsPort_ = port;
    } else if (!isPrivateHost(c->host_)) {
      c->httpPort_ = port;
      c->httpsPort_ = "443";
    } else {
      c->httpPort_ = port;
      c->logf_("setting empty HTTPS port with http scheme and private host %s", c->host_);
    }
  } else if (u->Scheme == "http" && isPrivateHost(c->host_)) {
    c->httpPort_ = "80";
  } else {
    c->httpPort_ = "80";
    c->httpsPort_ = "443";
  }
  c->opts_ = std::move(opts);

  auto tr = std::make_shared<http::Transport>();
  // The Noise layer already encrypts and there is no TLS negotiation to select HTTP/2, so it is
  // spoken directly on the dialed connection.
  tr->Protocols.HTTP1 = false;
  tr->Protocols.HTTP2 = false;
  tr->Protocols.UnencryptedHTTP2 = true;
  tr->MaxConnsPerHost = 1;
  tr->IdleConnTimeout = Duration(0);
  Client* self = c.get();  // the transport lives and dies with its client
  // The address arguments are ignored: host, ports and keys come from the client.
  tr->DialTLSContext = [self](const Context& ctx, std::string_view, std::string_view) {
    return self->dial(ctx);
  };
  c->transport_ = tr;
  c->http_.Transport = tr;
  return c;
}

// Weak references have expired by now, so callbacks of the Conns closed here find no client and
// leave the pool alone.
Client::~Client() { (void)Close(); }

Result<net::ConnPtr> Client::dial(const Context& ctx) {
  std::optional<vellcfg::ControlDialPlan> plan;
  // Fetched once per dial, so the time budget and the dialer work from the same plan.
  if (opts_.DialPlan) plan = opts_.DialPlan();
  auto limit = WithTimeout(ctx, dialBudget(plan));
  controlhttp::Dialer d;
  d.Hostname = host_;
  d.HTTPPort = httpPort_;
  // The dialer reads an empty port as 443, so a disabled https port has to be spelled out.
  d.HTTPSPort = httpsPort_.empty() ? "none" : httpsPort_;
  d.MachineKey = opts_.PrivKey;
  d.ControlKey = opts_.ServerPubKey;
  d.ProtocolVersion = opts_.ProtocolVersion != 0 ? opts_.ProtocolVersion
                                                 : uint16_t(vellcfg::CurrentCapabilityVersion);
  d.Dialer = opts_.Dialer;
  d.DNSCache = opts_.DNSCache;
  d.DialPlan = plan;
  d.Logf = logf_;
  d.NetMon = opts_.NetMon;
  d.HealthTracker = opts_.HealthTracker;
  d.ExtraRootCAs = opts_.ExtraRootCAs;
  d.Clock = &RealClock::Get();
  auto cc = d.Dial(limit.ctx);
  limit.cancel();
  if (!cc.ok()) return cc.err();

  std::shared_ptr<Conn> conn;
  {
    MutexLock l(mu_);
    uint64_t h = ++nextHandle_;
    // The pool owns the Conn, so a strong reference in its callback would form a cycle and keep
    // the client alive.
    std::weak_ptr<Client> weak = weak_from_this();
    conn = std::make_shared<Conn>(*cc, [weak, h] {
      if (auto c = weak.lock()) {
        MutexLock l(c->mu_);
        c->connPool_.erase(h);
      }
    });
    // Tested under the lock that guards insertion: either Close finds this connection in the pool,
    // or this dial sees closed_. The refused one is closed after the lock is released, because its
    // callback takes mu_.
    if (!closed_) {
      connPool_[h] = conn;
      return net::ConnPtr(conn);
    }
  }
  (void)conn->Close();
  return NewError("noise client closed");
}

Result<http::ResponsePtr> Client::Do(http::RequestPtr req) {
  auto resp = http_.Do(std::move(req));
  if (!resp.ok()) return resp.err();
  httpbody::LimitSize(**resp);
  return resp;
}

Result<http::ResponsePtr> Client::doWithJSON(const Context& ctx, std::string_view method, std::string_view path,
                                             std::string body, const key::NodePublic& nodeKey) {
  // The scheme is https whatever ServerURL said, which routes the request through DialTLSContext
  // and thus the Noise dial.
  auto req = http::NewRequest(ctx, method, "https://" + host_ + std::string(path), std::move(body));
  if (!req.ok()) return req.err();
  AddLBHeader(**req, nodeKey);
  (*req)->Header.Set("Content-Type", "application/json");
  return Do(*req);
}

void Client::AddLBHeader(http::Request& req, const key::NodePublic& nodeKey) {
  // A zero key adds no header.
  if (!nodeKey.IsZero()) req.Header.Add("Cv-Lb", nodeKey.String());
}

Error Client::Close() {
  std::map<uint64_t, std::shared_ptr<Conn>> pool;
  {
    MutexLock l(mu_);
    closed_ = true;
    // Emptied under the lock and closed outside it: each close calls back into mu_ and would
    // otherwise deadlock. A second Close finds an empty pool.
    pool.swap(connPool_);
  }
  for (auto& [h, c] : pool) (void)c->Close();
  http_.CloseIdleConnections();
  return {};
}

void Client::CloseIdleConnections() { http_.CloseIdleConnections(); }

size_t Client::poolSize() {
  MutexLock l(mu_);
  return connPool_.size();
}

}  // namespace hollin::cv2021
