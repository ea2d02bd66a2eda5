/*
 * Keeps one relay connection alive on demand: a send or receive that finds none dials a relay
 * node, does TLS when the target calls for it, asks over HTTP for the upgrade and hands the stream
 * to a derp::Client. A failed send or receive drops that client, and the next such call dials
 * again, so callers see an error rather than a retry. mu_ is held through a whole connect and
 * guards the current client; stateMu_ guards what must stay readable meanwhile, and current_ is a
 * copy of the client that TrySend reads without mu_. Close cancels the client's context before it
 * asks for mu_, which ends a dial in progress. Dials race IPv4 against IPv6 in tasks counted by
 * wg_, for which the destructor waits.
 */
#include "derp/derphttp/derphttp.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <poll.h>

#include "base/chan.h"
#include "base/crypto/random.h"
#include "base/http/request.h"
#include "base/http/wire.h"
#include "base/net/addr.h"
#include "base/net/sock.h"
#include "base/select.h"
#include "base/strconv.h"
#include "envknob/envknob.h"
#include "feature/feature.h"
#include "net/netns/netns.h"

namespace hollin::derphttp {

namespace {

constinit envknob::StringKnob knobHostMap("QXLINK_DERP_HOSTMAP");
// Tested for being non-empty, so the text "false" turns it on as well.
constinit envknob::StringKnob knobPlainDial("CVNET_PLAIN_SYSTEM_DIAL");
constinit envknob::StringKnob knobInsecureTLS("QXLINK_DERP_INSECURE_TLS");
constinit envknob::BoolKnob knobUseHTTP("CV_DEBUG_USE_DERP_HTTP");

constexpr Duration kConnectTimeout = std::chrono::seconds(10);
// Bounds one node's direct dial inside the 10 seconds of the whole connect: a first node that uses
// up its 8 seconds leaves 2 for the remaining nodes, the TLS handshake and the upgrade.
constexpr Duration kNodeDialTimeout = std::chrono::seconds(8);
constexpr Duration kIPv4Delay = std::chrono::milliseconds(200);
constexpr Duration kPingTimeout = std::chrono::seconds(5);
constexpr size_t kBufSize = 4096;
// The relay's reads: a whole TLS record of coalesced frames per read.
constexpr size_t kReadBufSize = 64 << 10;
constexpr size_t kMaxHeadBytes = 64 << 10;

std::string regionTarget(const vellcfg::DERPRegion& r) {
  return Sprintf("region %d (%v)", r.RegionID, r.RegionCode);
}

// The casts matter: std::isspace is undefined for a negative char, which a byte above 127 can be.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool is4(const netip::Addr& a) { return a.Is4(); }
// An IPv4-mapped address does not count as IPv6, so a node whose IPv6 field holds one gets no tcp6
// attempt.
bool is6(const netip::Addr& a) { return a.Is6() && !a.Is4In6(); }

// The characters of a valid HTTP Host header.
bool validHostName(std::string_view h) {
  if (h.empty()) return false;
  for (unsigned char c : h) {
    if (std::isalnum(c)) continue;
    // strchr also finds the terminating zero of its string, so a zero byte would pass without the
    // test for c == 0.
    if (std::strchr("!$%&'()*+,-.:;=[]_~", c) == nullptr || c == 0) return false;
  }
  return true;
}


// A write of n bytes (TLS adds a few dozen) does not wait while the socket reports room
// (POLLOUT: free space at least half of what is queued) and n is small beside the smallest send
// buffer. The derp client asks only with no write of its own in progress, and the TCP
// connection has no other writer.
std::function<bool(size_t)> writableNow(net::Conn* c) {
  constexpr size_t kMaxNoWait = 2048;
  auto* tc = dynamic_cast<net::TCPConn*>(c);
  // Any other kind of connection yields a null function, and with that the derp client's TrySend
  // sends nothing; packets then go through Send and SendBatch.
  if (tc == nullptr) return nullptr;
  // The function holds a bare pointer, so the connection must outlive it.
  return [tc](size_t n) {
    if (n > kMaxNoWait) return false;
    bool room = false;
    (void)tc->Control([&](int fd) {
      pollfd p{fd, POLLOUT, 0};
      // A zero timeout makes this a pure query. A broken socket can report POLLOUT together with
      // POLLERR or POLLHUP; requiring POLLOUT alone turns that into "no room". If Control fails,
      // room stays false too.
      room = ::poll(&p, 1, 0) == 1 && (p.revents & (POLLOUT | POLLERR | POLLHUP)) == POLLOUT;
    });
    return room;
  };
}
}  // namespace

const Error& ErrClientClosed() {
  // Allocated and never freed, so the reference stays valid even while static objects are being
  // destroyed at exit.
  static const Error& e = *new Error(NewError("derphttp.Client closed"));
  return e;
}

// An empty field means "not configured", and the family is dialed by host name. Text that is not
// an address, such as "none", switches the family off, as does an address of the wrong family.
bool ShouldDialProto(std::string_view addr, bool (*is)(const netip::Addr&)) {
  if (addr.empty()) return true;
  auto a = netip::ParseAddr(addr);
  return a.ok() && is(*a);
}

// Looks host up in a list like "a=x, b=y". For "b" the first pass takes "a=x" and leaves " b=y";
// the second trims that to "b=y" and returns "y". Spaces are trimmed around an entry but not
// around its '=', so "b = y" has the key "b " and does not match. The first match with a value
// wins, and an entry with an empty value is passed over.
std::string HostMapLookup(std::string_view hostMap, std::string_view host) {
  while (!hostMap.empty()) {
    size_t comma = hostMap.find(',');
    std::string_view entry = trimSpace(hostMap.substr(0, comma));
    // Without another comma the entry was the rest of the list; emptying hostMap ends the loop.
    hostMap = comma == std::string_view::npos ? std::string_view() : hostMap.substr(comma + 1);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    if (entry.substr(0, eq) == host && eq + 1 < entry.size()) return std::string(entry.substr(eq + 1));
  }
  return "";
}

// Finds the relay's public key and protocol version in a certificate whose common name is
// "derpkey" followed by the key; the serial number carries the version, so a serial byte of 2
// means version 2. Certificates that do not parse this way, or whose serial is negative or longer
// than one byte, are skipped. An empty serial gives 0, which connectLocked takes as no fast start.
std::optional<std::pair<key::NodePublic, int>> ParseMetaCert(const std::vector<tls::CertPtr>& certs) {
  for (const tls::CertPtr& c : certs) {
    std::string_view cn = c->Subject().CommonName;
    if (cn.rfind("derpkey", 0) != 0) continue;
    auto k = key::ParseNodePublicUntyped(cn.substr(7));
    if (!k.ok()) continue;
    const std::string& serial = c->SerialBytes();
    if (c->SerialNegative() || serial.size() > 1) continue;
    return std::make_pair(*k, serial.empty() ? 0 : int(uint8_t(serial[0])));
  }
  return std::nullopt;
}

Client::Client(Logf logf, netmon::Monitor* netMon) : logf_(std::move(logf)), netMon_(netMon) {
  auto cc = WithCancel(Background());
  ctx_ = cc.ctx;
  cancelCtx_ = cc.cancel;
}

// getRegion runs at each new connect, with mu_ held, so a changed region takes effect at the next
// connection and the function must not call back into methods that take mu_.
std::unique_ptr<Client> Client::NewRegionClient(const key::NodePrivate& priv, Logf logf,
                                                netmon::Monitor* netMon, RegionFunc getRegion) {
  if (netMon == nullptr) Fatal("nil netMon");
  std::unique_ptr<Client> c(new Client(std::move(logf), netMon));
  c->privateKey_ = priv;
  c->getRegion_ = std::move(getRegion);
  return c;
}

Result<std::unique_ptr<Client>> Client::NewClient(const key::NodePrivate& priv, std::string_view serverURL,
                                                  Logf logf, netmon::Monitor* netMon) {
  if (netMon == nullptr) Fatal("nil netMon");
  auto u = http::URL::Parse(serverURL);
  if (!u.ok()) return u.err();
  if (u->Hostname().empty()) return Errorf("derphttp: no host in URL %q", serverURL);
  std::unique_ptr<Client> c(new Client(std::move(logf), netMon));
  c->privateKey_ = priv;
  c->url_ = std::move(*u);
  return c;
}

// Has neither URL nor region function, so a connect fails with "DERP region not available";
// DialRegionTLS works because it is given its region. netMon is not checked here, but dialContext
// stops the program on a null one when it needs the netns dialer.
std::unique_ptr<Client> Client::NewNetcheckClient(Logf logf, netmon::Monitor* netMon) {
  return std::unique_ptr<Client>(new Client(std::move(logf), netMon));
}

Client::~Client() {
  (void)Close();
  // Dial tasks use this object, so its members must not go away before they end. Close comes first
  // because it cancels a connect still in progress.
  wg_.Wait();
}

void Client::SetAddressFamilySelector(std::shared_ptr<const AddressFamilySelector> s) {
  MutexLock l(stateMu_);
  addrFamSel_ = std::move(s);
}

// connectLocked reads the value when it builds the derp client's options, so a change does not
// reach a connection that is already up.
void Client::SetCanAckPings(bool v) {
  MutexLock l(mu_);
  canAckPings_ = v;
}

// Called with mu_ held in the connect and close paths, so the lock order is mu_ before stateMu_.
// The separate lock lets State answer while a dial holds mu_.
void Client::setState(ConnectedState s) {
  MutexLock l(stateMu_);
  state_ = s;
}

ConnectedState Client::State() const {
  MutexLock l(stateMu_);
  return state_;
}

// A failing connect still holds mu_, so the close runs in a task and its duration does not hold up
// other callers. A null connection is allowed: a connect can fail before it has one.
void Client::closeInBackground(net::ConnPtr c) {
  if (!c) return;
  wg_.Go("derphttp.close", [c] { (void)c->Close(); });
}

Context Client::newContext() {
  if (!BaseContext) return Background();
  return BaseContext();
}

// Takes mu_, so it waits out a connect in progress and must not be called with mu_ held.
std::string Client::String() const {
  key::NodePublic k;
  {
    MutexLock l(mu_);
    k = serverPubKey_;
  }
  return Sprintf("<derphttp_client.Client %s url=%s>", k.ShortString(), url_ ? url_->String() : "");
}

bool Client::useHTTPS() const { return !(url_ && url_->Scheme == "http") && !knobUseHTTP(); }

std::string Client::nodePort(const vellcfg::DERPNode& n) const {
  if (n.DERPPort != 0) return std::to_string(n.DERPPort);
  return useHTTPS() ? "443" : "3340";
}

std::string Client::urlString(const vellcfg::DERPNode& node) const {
  if (url_) return url_->String();
  const bool https = useHTTPS();
  std::string host = node.HostName;
  // A colon in the name means an IPv6 literal, which a URL needs in brackets, or the port could
  // not be told from the address.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  // The scheme's own port is left out: over https, 443 adds nothing while 8443 adds ":8443".
  if (node.DERPPort != 0 && node.DERPPort != (https ? 443 : 80)) host += ":" + std::to_string(node.DERPPort);
  return Sprintf("%s://%s/derp", https ? "https" : "http", host);
}

Result<Client::live> Client::connect(const Context& ctx, std::string_view caller) {
  MutexLock l(mu_);
  return connectLocked(ctx, caller);
}

// Returns the current connection with its generation, or makes one. Because mu_ is held to the
// end, callers that arrive during a dial wait and then share its result instead of dialing
// themselves. closed_ is tested before client_, since Close leaves client_ set.
Result<Client::live> Client::connectLocked(const Context& ctx, std::string_view caller) {
  started_ = true;
  if (closed_) return ErrClientClosed();
  if (client_) return live{client_, connGen_};
  ConnectedState connecting;
  connecting.Connecting = true;
  setState(connecting);

  CancelContext dc = WithTimeout(ctx, kConnectTimeout, &clk());
  const Context& dialCtx = dc.ctx;
  const CancelFunc& cancelDial = dc.cancel;
  // Close cancels the client's context before it takes mu_: that must end the dial.
  auto stopForward = AfterFunc(ctx_, [cancel = cancelDial] { cancel(); });
  // Runs on each way out, success included, so by then nothing that should live on may still
  // depend on dialCtx; see the stopWatch call near the end.
  struct cleanup {
    std::function<bool()> stop;
    CancelFunc cancel;
    ~cleanup() {
      stop();
      cancel();
    }
  } guard{stopForward, cancelDial};

  std::optional<vellcfg::DERPRegion> reg;
  if (getRegion_) reg = getRegion_();
  if (!reg && !url_) {
    setState({});
    return NewError("DERP region not available");
  }
  const std::string target = url_ ? url_->String() : regionTarget(*reg);

  net::ConnPtr tcpConn;
  // A no-op until there is a connection to watch, so fail can call it at any point.
  std::function<bool()> stopWatch = [] { return true; };
  // The common way out once dialing has begun. When the context ends, the watch closes the socket
  // and the step in progress reports some read or write error; putting the context's error in
  // front shows the real cause. It also clears the Connecting state.
  auto fail = [&](Error e) -> Error {
    stopWatch();
    if (Error ce = dialCtx.Err()) e = Errorf("%v: %v", ce, e);
    closeInBackground(tcpConn);
    setState({});
    return Errorf("%s connect to %v: %v", caller, target, e);
  };

  Result<std::pair<dialed, vellcfg::DERPNode>> d = NewError("not dialed");
  if (url_) {
    logf_("%s: connecting to %v", caller, url_->String());
    auto c = dialURL(dialCtx);
    if (!c.ok()) return fail(c.err());
    d = std::make_pair(dialed{*c, false}, vellcfg::DERPNode{});
  } else {
    logf_("%s: connecting to derp-%d (%v)", caller, reg->RegionID, reg->RegionCode);
    d = dialRegion(dialCtx, *reg);
    if (!d.ok()) return fail(d.err());
  }
  tcpConn = d->first.conn;
  // The pointer leads into d, which must stay unchanged from here on.
  const vellcfg::DERPNode* node = url_ ? nullptr : &d->second;
  const vellcfg::DERPNode* first = nullptr;
  if (reg && !url_ && reg->Nodes) {
    for (const auto& n : *reg->Nodes) {
      if (n) {
        first = &*n;
        break;
      }
    }
  }
  // The first non-null node in the list is the preferred one. When the dial ended at another, the
  // Ideal-Node header below names the preferred one to the server. URL clients have no node list
  // and count as being on the first.
  const bool firstNode = first == nullptr || node == nullptr || first->Name == node->Name;
  // The TLS handshake, the HTTP exchange and the derp handshake take no context. Closing the
  // socket under them is what makes them return when dialCtx ends.
  stopWatch = AfterFunc(dialCtx, [c = tcpConn] { (void)c->Close(); });

  net::ConnPtr conn = tcpConn;
  std::shared_ptr<tls::Conn> tlsConn;
  std::optional<tls::ConnectionState> tlsState;
  key::NodePublic metaKey;
  int metaVersion = 0;
  if (useHTTPS()) {
    auto t = tls::Conn::Client(tcpConn, TLSConfigFor(node, d->first.viaProxy, tcpConn.get()));
    if (Error e = t->Handshake()) return fail(e);
    tlsState = t->State();
    // With an older TLS version metaKey stays zero, and the connect takes the full upgrade with a
    // reply to wait for.
    if (tlsState->Version >= tls::VersionTLS13) {
      if (auto m = ParseMetaCert(tlsState->PeerCertificates)) {
        metaKey = m->first;
        metaVersion = m->second;
      }
    }
    conn = t;
    tlsConn = t;
  }

  // This one reader serves the HTTP reply and then the derp client. It may already hold frames
  // that came right behind the reply's head; a fresh reader would lose them.
  auto br = std::make_unique<io::BufferedReader>(conn.get(), kReadBufSize);
  auto bw = std::make_unique<io::BufferedWriter>(conn.get(), kBufSize);
  auto u = http::URL::Parse(urlString(d->second));
  if (!u.ok()) return fail(u.err());
  http::Header h;
  h.Set("Host", u->Host);
  h.Set("Upgrade", "DERP");
  h.Set("Connection", "Upgrade");
  if (!firstNode) h.Set("Ideal-Node", first->Name);
  // With the server's key and version known from the certificate there is no need to wait for the
  // 101 reply. The request is not flushed here, so it can leave together with the derp client's
  // first bytes, saving a round trip.
  const bool fastStart = !metaKey.IsZero() && metaVersion != 0;
  if (fastStart) h.Set("Derp-Fast-Start", "1");
  if (Error e = bw->WriteStr(http::wire::SerializeRequestHead("GET", u->RequestURI(), h))) return fail(e);
  if (!fastStart) {
    if (Error e = bw->Flush()) return fail(e);
    http::wire::Parser p(false);
    if (Error e = p.ReadHead(*br, kMaxHeadBytes)) return fail(e);
    if (p.head().status != 101) {
      std::string body;
      uint8_t buf[1024];
      // Keeps at most 1024 bytes of the body for the error text: with 1000 in hand the next read
      // asks for no more than 24. A failed read just ends the loop, and the status is still
      // reported.
      while (body.size() < sizeof buf) {
        auto n = p.ReadBody(*br, std::span(buf, sizeof buf - body.size()));
        if (!n.ok()) break;
        body.append(reinterpret_cast<const char*>(buf), *n);
      }
      return fail(Errorf("GET failed: status %v: %q", Sprintf("%d %s", p.head().status, p.head().reason), body));
    }
  }

  derp::ClientOptions o;
  o.MeshKey = MeshKey;
  o.ServerPub = metaKey;
  o.CanAckPings = canAckPings_;
  o.IsProber = IsProber;
  o.AppName = AppName;
  o.clock = &clk();
  // Asks the TCP connection, not the TLS one on top of it: the socket's send buffer decides
  // whether a write would wait.
  o.WritableNow = writableNow(tcpConn.get());
  o.OnBusy = OnBusy;
  auto nc = derp::Client::New(privateKey_, conn, std::move(br), std::move(bw), logf_, std::move(o));
  if (!nc.ok()) return fail(nc.err());
  std::shared_ptr<derp::Client> fc = std::move(*nc);
  // Several records arrive per read of the socket: the replies to all of them go out together.
  if (tlsConn) tlsConn->SetBeforeFill(fc->ReleaseBeforeFill());
  // The server learns this per connection, so a preference noted earlier, or while disconnected,
  // is repeated on each new one. False need not be sent.
  if (preferred_) {
    if (Error e = fc->NotePreferred(true)) return fail(e);
  }
  if (WatchConnectionChanges) {
    if (Error e = fc->WatchConnectionChanges()) return fail(e);
  }
  // Must come before the guard cancels dialCtx on return, or that cancel would close the
  // connection just made. A false result means the watch has already fired and the socket is
  // closed or about to be, so the connect counts as failed although each step succeeded.
  if (!stopWatch()) return fail(dialCtx.Err() ? dialCtx.Err() : ErrClientClosed());

  // Published only after every step has succeeded, and under mu_, so client_, current_ and
  // netConn_ belong to the same connection.
  serverPubKey_ = fc->ServerPublicKey();
  client_ = fc;
  current_.Store(std::make_shared<const liveClient>(liveClient{fc}));
  netConn_ = tcpConn;
  tlsState_ = std::move(tlsState);
  // Goes up by one per connection; RecvDetail reports it, so its caller can tell that a message
  // came over a new connection.
  connGen_++;
  ConnectedState st;
  st.Connected = true;
  if (auto la = fc->LocalAddr(); la.ok()) st.LocalAddr = *la;
  setState(st);
  return live{fc, connGen_};
}

Error Client::Connect(const Context& ctx) {
  auto r = connect(ctx, "derphttp.Client.Connect");
  return r.ok() ? Error() : r.err();
}

// Drops c if it is still the current client. When several callers fail on one broken stream, the
// first tears it down and the others find client_ changed; without the comparison a late one would
// close the replacement. It does not dial: the next call that connects does. A caller's own shared
// pointer keeps c alive.
void Client::closeForReconnect(const std::shared_ptr<derp::Client>& c) {
  MutexLock l(mu_);
  if (client_ != c) return;
  if (netConn_) (void)netConn_->Close();
  netConn_.reset();
  client_.reset();
  current_.Store(nullptr);
}

// Connects if necessary, so it can block for as long as a dial takes. After an error the packet is
// not sent again.
Error Client::Send(const key::NodePublic& dst, std::span<const uint8_t> pkt) {
  auto l = connect(newContext(), "derphttp.Client.Send");
  if (!l.ok()) return l.err();
  if (Error e = l->client->Send(dst, pkt)) {
    closeForReconnect(l->client);
    return e;
  }
  return Error();
}

bool Client::TrySend(const key::NodePublic& dst, std::span<const uint8_t> pkt, Error* err) {
  // A failed write sticks to the stream: the writer's next Send or the reader closes it for
  // reconnect, which this caller must not wait for.
  auto live = current_.Read();
  // Does not dial: with no connection it returns false and leaves *err untouched. The copy in live
  // keeps the derp client alive during the call even if another thread drops it.
  return live && live->c->TrySend(dst, pkt, err);
}

Error Client::SendBatch(std::span<const derp::OutPacket> pkts) {
  auto l = connect(newContext(), "derphttp.Client.Send");
  if (!l.ok()) return l.err();
  if (Error e = l->client->SendBatch(pkts)) {
    closeForReconnect(l->client);
    return e;
  }
  return Error();
}

// Matches a pong to a waiting Ping by its 8 bytes and wakes it. Erasing the entry makes a repeated
// pong unknown, and an unknown one goes to RecvDetail's caller as an ordinary message.
bool Client::handledPong(const std::array<uint8_t, 8>& data) {
  MutexLock l(mu_);
  auto it = pingOut_.find(data);
  if (it == pingOut_.end()) return false;
  it->second.Close();
  pingOut_.erase(it);
  return true;
}

Result<derp::ReceivedMessage> Client::RecvDetail(int* connGen) {
  if (connGen) *connGen = 0;
  // Ends the previous batch before anything can fail, so TryRecvBufferedPacket cannot go on with
  // an old client after an error.
  recvFrom_.reset();
  auto l = connect(newContext(), "derphttp.Client.Recv");
  if (!l.ok()) return l.err();
  if (connGen) *connGen = l->gen;
  for (;;) {
    auto m = l->client->Recv();
    if (!m.ok()) {
      // Takes mu_ itself, so it must come before the lock on the next line.
      closeForReconnect(l->client);
      MutexLock lk(mu_);
      // Close makes a pending read fail with whatever the stream reports; the caller gets the
      // closed error instead and can tell the end from a lost connection.
      if (closed_) return ErrClientClosed();
      return m.err();
    }
    if (auto* p = std::get_if<derp::PongMessage>(&*m); p && handledPong(p->Data)) continue;
    // Besides naming the client for TryRecvBufferedPacket, this reference keeps its read buffer
    // alive. A packet's data points into that buffer and stays valid until the next RecvDetail,
    // even if a sender drops the connection meanwhile.
    recvFrom_ = std::move(l->client);
    return m;
  }
}

// For the thread that calls RecvDetail: recvFrom_ is used without a lock.
std::optional<derp::ReceivedPacket> Client::TryRecvBufferedPacket() {
  if (!recvFrom_) return std::nullopt;
  // A connection closed for a reconnect, or the client's close, ends the batch: the next
  // RecvDetail reports it.
  auto live = current_.Read();
  if (!live || live->c != recvFrom_) return std::nullopt;
  return recvFrom_->TryRecvBufferedPacket();
}

// The pong is picked up inside RecvDetail, so another thread must be receiving; otherwise this
// waits until ctx ends or 5 seconds have passed. The result is empty when the pong came.
Error Client::Ping(const Context& ctx) {
  CancelContext pc = WithTimeout(ctx, kPingTimeout, &clk());
  const Context& pctx = pc.ctx;
  const CancelFunc& cancel = pc.cancel;
  std::array<uint8_t, 8> data;
  crypto::RandomBytes(data);
  Signal got;
  {
    MutexLock l(mu_);
    // Registered before the ping is sent, because the pong may arrive before SendPing returns.
    pingOut_[data] = got;
  }
  auto unregister = [&] {
    MutexLock l(mu_);
    pingOut_.erase(data);
  };
  if (Error e = SendPing(data)) {
    unregister();
    cancel();
    return e;
  }
  Error err;
  Select({OnSignal(got), OnDone(pctx, [&] { err = pctx.Err(); })});
  unregister();
  cancel();
  return err;
}

// Does not connect. The write happens after mu_ is released, so a slow stream does not hold up
// Close or other callers; the copied pointer keeps the client alive.
Error Client::SendPing(std::span<const uint8_t, 8> data) {
  std::shared_ptr<derp::Client> c;
  {
    MutexLock l(mu_);
    if (closed_) return ErrClientClosed();
    if (!client_) return NewError("client not connected");
    c = client_;
  }
  return c->SendPing(data);
}

Error Client::SendPong(std::span<const uint8_t, 8> data) {
  std::shared_ptr<derp::Client> c;
  {
    MutexLock l(mu_);
    if (closed_) return ErrClientClosed();
    if (!client_) return NewError("not connected");
    c = client_;
  }
  return c->SendPong(data);
}

// Remembers the value even while disconnected, for connectLocked to send later. A repeated value
// sends nothing. The frame is written outside mu_, which closeForReconnect needs if the write
// fails.
void Client::NotePreferred(bool v) {
  std::shared_ptr<derp::Client> c;
  {
    MutexLock l(mu_);
    if (preferred_ == v) return;
    preferred_ = v;
    c = client_;
  }
  if (c && c->NotePreferred(v)) closeForReconnect(c);
}

// Reads the state alone, so it does not wait for a dial. closeForReconnect leaves the state as it
// was, so the last address is still given until the next connect starts.
Result<netip::AddrPort> Client::LocalAddr() const {
  ConnectedState s = State();
  if (s.Closed) return ErrClientClosed();
  if (s.Connected || s.LocalAddr.IsValid()) return s.LocalAddr;
  return NewError("client not connected");
}

key::NodePublic Client::ServerPublicKey() {
  MutexLock l(mu_);
  return serverPubKey_;
}

// The cancel must come before the lock: a connect holds mu_ throughout, and Close would otherwise
// wait for it, up to 10 seconds. Closing the socket then wakes a receiver blocked on it. A second
// call returns ErrClientClosed.
Error Client::Close() {
  cancelCtx_();
  MutexLock l(mu_);
  if (closed_) return ErrClientClosed();
  closed_ = true;
  // TrySend looks at current_ and not at closed_, so clearing it is what stops further sends
  // there.
  current_.Store(nullptr);
  if (netConn_) (void)netConn_->Close();
  ConnectedState st;
  st.Closed = true;
  setState(st);
  return Error();
}

// ---- dialing ----

Result<std::pair<Client::dialed, vellcfg::DERPNode>> Client::dialRegion(const Context& ctx,
                                                                        const vellcfg::DERPRegion& r) {
  if (!r.Nodes || r.Nodes->empty()) return Errorf("no nodes for %s", regionTarget(r));
  // Nodes are tried one at a time in list order, and the first to connect wins. If none does, the
  // first reason recorded is returned, not the last.
  Error first;
  for (const auto& n : *r.Nodes) {
    if (!n) continue;
    if (n->STUNOnly) {
      if (!first) first = Errorf("no non-STUNOnly nodes for %s", regionTarget(r));
      continue;
    }
    auto c = dialNode(ctx, *n);
    if (c.ok()) return std::make_pair(std::move(*c), *n);
    if (!first) first = c.err();
  }
  if (!first) return Errorf("no nodes for %s", regionTarget(r));
  return first;
}

Result<Client::dialed> Client::dialNode(const Context& ctx, const vellcfg::DERPNode& n) {
  if (auto proxyFn = feature::HookProxyFromEnvironment.GetOrNil()) {
    http::Request req;
    req.Method = "GET";
    req.URL.Scheme = "https";
    req.URL.Host = n.HostName;
    req.URL.Path = "/";
    auto p = proxyFn(req);
    // A configured proxy is the sole way to the node: if it fails there is no direct attempt. If
    // the lookup of the proxy itself fails, the dial goes on directly.
    if (p.ok() && p->has_value()) {
      auto c = dialNodeUsingProxy(ctx, n, **p);
      if (!c.ok()) return c.err();
      return dialed{*c, true};
    }
  }

  CancelContext dc = WithTimeout(ctx, kNodeDialTimeout, &clk());
  const Context& dctx = dc.ctx;
  const CancelFunc& cancel = dc.cancel;
  struct res {
    net::ConnPtr conn;
    Error err;
  };
  Chan<res> results;  // rendezvous: an attempt whose result is not taken closes its own connection
  bool preferV6 = false;
  {
    MutexLock l(stateMu_);
    preferV6 = addrFamSel_ && addrFamSel_->PreferIPv6();
  }
  const std::string hostMap = knobHostMap();
  const std::string port = nodePort(n);
  int started = 0;
  // Starts one attempt unless the target is a literal of the other family. With both address
  // fields empty and an IPv4 literal as host name, tcp4 starts, tcp6 is skipped and started ends
  // at 1. The host map applies only when the node gives no address for the family.
  auto start = [&](const char* network, const std::string& addrText, bool (*otherFam)(const netip::Addr&)) {
    std::string target = addrText.empty() ? n.HostName : addrText;
    if (addrText.empty()) {
      if (std::string m = HostMapLookup(hostMap, n.HostName); !m.empty()) target = m;
    }
    if (auto a = netip::ParseAddr(target); a.ok() && otherFam(*a)) return;
    started++;
    // IPv4 gives a preferred IPv6 a head start of 200 ms; an IPv6 connection made within it
    // cancels the IPv4 attempt before it dials.
    const bool delay = std::string_view(network) == "tcp4" && preferV6;
    std::string addr = net::JoinHostPort(target, port);
    std::string nw = network;
    Context actx = dctx;
    // The task can outlive this function, since the winner's return does not wait for the loser.
    // Everything but the client itself is therefore captured by value.
    wg_.Go("derphttp.dial", [this, delay, addr, nw, actx, results] {
      if (delay) {
        Timer t = clk().NewTimer(kIPv4Delay);
        bool timedOut = false;
        Select({OnTimer(t, [&] { timedOut = true; }), OnDone(actx)});
        if (!timedOut || actx.Err()) {  // both may be ready at once: the end of the dial wins
          t.Stop();
          // Leaves without a result. That is allowed because actx has ended, and the receiving
          // loop below wakes on the same context.
          return;
        }
      }
      auto c = dialContext(actx, nw, addr);
      res r{c.ok() ? *c : nullptr, c.ok() ? Error() : c.err()};
      // r is moved into the send, so a second reference is needed to close the connection when
      // nobody takes it.
      net::ConnPtr mine = r.conn;
      bool taken = false;
      Select({OnSend(results, std::move(r), [&] { taken = true; }), OnDone(actx)});
      if (!taken && mine) (void)mine->Close();
    });
  };
  if (ShouldDialProto(n.IPv4, is4)) start("tcp4", n.IPv4, is6);
  if (ShouldDialProto(n.IPv6, is6)) start("tcp6", n.IPv6, is4);
  if (started == 0) {
    cancel();
    return NewError("both IPv4 and IPv6 are explicitly disabled for node");
  }
  Error firstErr;
  // Expects exactly one result per started attempt. A failed attempt does not end the race; the
  // first error is returned only after all have failed.
  for (int i = 0; i < started; i++) {
    std::optional<res> got;
    Select({OnRecv(results, [&](std::optional<res> r) { got = std::move(r); }), OnDone(dctx)});
    if (!got) {
      Error e = dctx.Err();
      cancel();
      return e;
    }
    if (got->conn) {
      // Ends the slower attempt, which then closes whatever connection it got.
      cancel();
      return dialed{got->conn, false};
    }
    if (!firstErr) firstErr = got->err;
  }
  cancel();
  return firstErr;
}

Result<net::ConnPtr> Client::dialURL(const Context& ctx) {
  const std::string host = url_->Hostname();
  std::string port = url_->Port();
  if (port.empty()) port = url_->Scheme == "http" ? "80" : "443";
  Result<net::ConnPtr> c = NewError("not dialed");
  if (DialForTest) {
    c = DialForTest(ctx, "tcp", net::JoinHostPort(host, port));
  } else {
    netns::DialerPtr d = netns::NewDialer(logf_, netMon_);
    std::string target = host;
    if (DNSCache) {
      auto r = DNSCache->LookupIP(ctx, host);
      // A failed cache lookup is not final in general: target keeps the host name for the dialer
      // to resolve.
      if (r.ok()) {
        target = r->ip.String();
      } else if (netns::IsSOCKSDialer(*d)) {
        return r.err();
      }
    }
    c = d->DialContext(ctx, "tcp", net::JoinHostPort(target, port));
  }
  if (!c.ok()) return Errorf("dial of %v: %v", host, c.err());
  return c;
}

// The test hook goes first, then the plain system dialer if its knob is set, then the netns
// dialer, the one that needs a network monitor.
Result<net::ConnPtr> Client::dialContext(const Context& ctx, std::string_view network, std::string_view addr) {
  if (DialForTest) return DialForTest(ctx, network, addr);
  if (!knobPlainDial().empty()) return net::Dialer{}.DialContext(ctx, network, addr);
  if (netMon_ == nullptr) Fatal("netns.NewDialer called with nil netMon");
  return netns::NewDialer(logf_, netMon_)->DialContext(ctx, network, addr);
}

Result<net::ConnPtr> Client::dialNodeUsingProxy(const Context& ctx, const vellcfg::DERPNode& n,
                                                const http::URL& proxy) {
  // The name goes verbatim into the request line and the Host header, where a space or a line
  // break would change the request.
  if (!validHostName(n.HostName)) return Errorf("derphttp: invalid DERP node hostname %q", n.HostName);
  std::string pport = proxy.Port();
  if (pport.empty()) pport = proxy.Scheme == "https" ? "443" : "80";
  const std::string paddr = net::JoinHostPort(proxy.Hostname(), pport);
  net::ConnPtr pc;
  if (proxy.Scheme == "https") {
    tls::Config cfg;
    cfg.ServerName = proxy.Hostname();
    cfg.RootCAs = TLSConfig ? TLSConfig->RootCAs : nullptr;
    auto t = tls::DialWith(ctx, [](const Context& c, std::string_view nw, std::string_view a) {
      return net::Dialer{}.DialContext(c, nw, a);
    }, "tcp", paddr, cfg);
    if (!t.ok()) return t.err();
    pc = *t;
  } else {
    auto c = net::Dialer{}.DialContext(ctx, "tcp", paddr);
    if (!c.ok()) return c.err();
    pc = *c;
  }
  // Covers the CONNECT exchange, whose reads and writes take no context.
  auto stopWatch = AfterFunc(ctx, [pc] { (void)pc->Close(); });
  auto fail = [&](Error e) -> Error {
    stopWatch();
    closeInBackground(pc);
    return e;
  };
  const std::string target = net::JoinHostPort(n.HostName, nodePort(n));
  std::string authLine;
  if (auto authFn = feature::HookProxyGetAuthHeader.GetOrNil()) {
    auto a = authFn(proxy);
    if (!a.ok()) {
      // Not fatal: the request goes out without the header, and the proxy decides.
      logf_("derphttp: error getting proxy auth header for %v: %v", proxy.Redacted(), a.err());
    } else if (!a->empty()) {
      authLine = Sprintf("Proxy-Authorization: %s\r\n", *a);
    }
  }
  // authLine is empty or ends in its own line break, so the last "\r\n" forms the blank line that
  // ends the head in both cases.
  std::string req = Sprintf("CONNECT %s HTTP/1.1\r\nHost: %s\r\n%s\r\n", target, target, authLine);
  if (Error e = io::WriteString(*pc, req)) return fail(ctx.Err() ? ctx.Err() : e);
  io::BufferedReader br(pc.get(), kBufSize);
  http::wire::Parser p(false);
  if (Error e = p.ReadHead(br, kMaxHeadBytes)) {
    if (ctx.Err()) return fail(ctx.Err());
    logf_("derphttp: CONNECT dial to %s: %v", target, e);
    return fail(e);
  }
  std::string status = Sprintf("%d %s", p.head().status, p.head().reason);
  logf_("derphttp: CONNECT dial to %s: %v", target, status);
  if (p.head().status != 200) {
    return fail(Errorf("invalid response status from HTTP proxy %s on CONNECT to %s: %v", proxy.Redacted(),
                       target, status));
  }
  // From here the caller guards the connection: connectLocked and DialRegionTLS each set up their
  // own watch on it.
  stopWatch();
  // The reader dies with this function, and bytes it read past the reply's head already belong to
  // the tunnel, so they are put back in front of the connection.
  if (br.Buffered() > 0) return net::WithPrefix(pc, br.TakeBuffered());
  return pc;
}

std::shared_ptr<tls::Config> Client::TLSConfigFor(const vellcfg::DERPNode* node, bool viaProxy,
                                                  const net::Conn* conn) {
  auto cfg = tlsdial::Config(HealthTracker, TLSConfig);
  // The library's own verification is off already: the insecure knob changes nothing more.
  if (!knobInsecureTLS().empty()) cfg->InsecureSkipVerify = true;
  cfg->ServerName = url_ ? url_->Hostname() : node ? node->HostName : "";
  if (!node) return cfg;
  if (node->InsecureForTests) {
    bool loopback = false;
    // Through a proxy the remote address is the proxy's, and a proxy on loopback says nothing
    // about where the node is.
    if (!viaProxy && conn != nullptr) {
      if (auto ra = conn->RemoteAddr()) {
        auto ap = netip::ParseAddrPort(ra->String());
        loopback = ap.ok() && ap->Addr().IsLoopback();
      }
    }
    if (loopback) {
      cfg->VerifyConnection = nullptr;
    } else if (!insecureLogged_.exchange(true)) {
      logf_("[unexpected] derphttp: ignoring InsecureForTests for non-loopback node %q", node->HostName);
    }
  }
  // CertName is either a certificate hash behind the prefix or a name to expect. A name equal to
  // ServerName needs nothing more; a different one is checked against the certificate while
  // ServerName stays the node's host name.
  if (!node->CertName.empty()) {
    constexpr std::string_view pin = "sha256-raw:";
    if (std::string_view(node->CertName).rfind(pin, 0) == 0) {
      tlsdial::SetConfigExpectedCertHash(*cfg, std::string_view(node->CertName).substr(pin.size()));
    } else if (cfg->ServerName.empty()) {
      // Nothing to send otherwise: the certificate's name is the one to ask for and verify.
      cfg->ServerName = node->CertName;
    } else if (node->CertName != cfg->ServerName) {
      // Config moved the base roots into its own check; this check takes them from RootCAs.
      if (TLSConfig) cfg->RootCAs = TLSConfig->RootCAs;
      tlsdial::SetConfigExpectedCert(*cfg, node->CertName);
    }
  }
  return cfg;
}

// Independent of the client's own connection: it takes no mu_ and leaves the state alone. The
// caller gets the TLS stream, the TCP connection under it and the node that answered.
Result<TLSDialResult> Client::DialRegionTLS(const Context& ctx, const vellcfg::DERPRegion& region) {
  auto d = dialRegion(ctx, region);
  if (!d.ok()) return Errorf("dialRegion(%d): %w", region.RegionID, d.err());
  net::ConnPtr tcp = d->first.conn;
  auto t = tls::Conn::Client(tcp, TLSConfigFor(&d->second, d->first.viaProxy, tcp.get()));
  auto stopWatch = AfterFunc(ctx, [tcp] { (void)tcp->Close(); });
  Error e = t->Handshake();
  // False means ctx ended and the watch closed the socket, perhaps just after a successful
  // handshake; that is reported as the context's error rather than returning a dead connection.
  // True means ctx no longer affects the result.
  const bool handedOver = stopWatch();
  if (!e && !handedOver) e = ctx.Err() ? ctx.Err() : ErrCanceled();
  if (e) {
    (void)tcp->Close();
    return e;
  }
  return TLSDialResult{t, tcp, d->second};
}

}  // namespace hollin::derphttp

