/*
 * Counts packets and bytes per connection and uploads them as JSON records. Counter callbacks
 * installed on two devices add to one open record, guarded by a single lock; the record is closed
 * by a timer or by its estimated size and put on a bounded queue. One upload task turns queued
 * records into messages and writes them through the uploader without taking that lock. Startup
 * must succeed before anything is counted, and Shutdown detaches the counters, flushes, closes the
 * queue and waits for the task before it ends the uploader. The callbacks share ownership of the
 * state, so it can outlive the logger object.
 */
#include "wgengine/netlog/netlog.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "base/chan.h"
#include "base/json/json.h"
#include "base/strconv.h"
#include "base/sync.h"
#include "base/task.h"
#include "logpolicy/logpolicy.h"
#include "logvell/build_settings.h"
#include "logvell/logvell.h"
#include "net/cvaddr/cvaddr.h"

namespace hollin::netlog {

namespace {

// The limit, 262144 bytes, is held against the estimate and not against real output. At 247 bytes
// an entry, a record with no other nodes takes about 1060 connections.
constexpr size_t kMaxRecordLen = 256 << 10;
// Estimated JSON length of one connection entry, and of a message without nodes or entries.
constexpr size_t kConnLen = 247;
constexpr size_t kMessageLen = 219;
constexpr Duration kRecordPeriod = std::chrono::seconds(5);
// When only the timer closes records, 100 of them cover about 500 s of stalled uploads; busy
// traffic fills records sooner and shortens that.
constexpr size_t kQueueLen = 100;
// Limits the log line about drops, not the drops themselves.
constexpr Duration kDropLogEvery = std::chrono::seconds(30);

// Without the monotonic reading, record times compare and print as plain wall times in UTC.
Time now(Clock* c) { return c->Now().UTC().StripMono(); }

// Compares ids, not contents, so two snapshots of one node match. Two invalid views do not match,
// so while the self node is unknown no source counts as self.
bool sameNode(const vellcfg::NodeView& a, const vellcfg::NodeView& b) {
  return a.Valid() && b.Valid() && a.ID() == b.ID();
}

// Owns the log client and passes on only the error of a write.
class LogvellUploader final : public Uploader {
 public:
  explicit LogvellUploader(std::unique_ptr<logvell::Logger> lg) : lg_(std::move(lg)) {}
  Error Write(std::string_view entry) override { return lg_->Write(entry).err(); }
  Error Shutdown(const Context& ctx) override { return lg_->Shutdown(ctx); }

 private:
  std::unique_ptr<logvell::Logger> lg_;
};

}  // namespace

// The factory used when the logger's options name none. It fails, and so makes Startup fail, when
// the build has no log server set.
Result<std::unique_ptr<Uploader>> NewLogvellUploader(const UploaderOptions& opts) {
  if (logvell::settings::DefaultBaseURL.empty() || logvell::settings::DefaultHost.empty()) {
    return NewError("netlog: no log server configured");
  }
  Logf logf = opts.logf ? opts.logf : Logf(StderrLogf());
  health::Tracker ht = opts.Health;
  auto tr = logpolicy::NewLogvellTransport(std::string(logvell::settings::DefaultHost), opts.NetMon,
                                           ht ? &ht : nullptr, logf);
  logvell::LoggerConfig cfg;
  cfg.Collection = std::string(kCollection);
  cfg.PrivateID = opts.NodeID;
  cfg.CopyPrivateID = opts.DomainID;
  auto hc = std::make_shared<http::Client>();
  hc->Transport = std::move(tr);
  cfg.HTTPC = std::move(hc);
  cfg.Bus = opts.Bus;
  // Keeps the records out of the process's stderr.
  cfg.Stderr = logvell::DiscardWriter();
  cfg.CompressLogs = true;
  cfg.IncludeProcID = true;
  cfg.IncludeProcSequence = true;
  auto lg = logvell::NewLogger(std::move(cfg));
  lg->SetSockstatsLabel(logvell::NetlogLogger);
  return std::unique_ptr<Uploader>(std::make_unique<LogvellUploader>(std::move(lg)));
}

// The shifts make the order of the two ends matter, so a flow and its reverse normally hash apart.
size_t ConnHash::operator()(const netlogtype::Connection& c) const noexcept {
  size_t h = c.Src.Hash();
  h ^= c.Dst.Hash() + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h ^ static_cast<uint8_t>(c.Proto);
}

// Length of s as a JSON string, without building it. It starts from the bytes plus two quotes and
// adds what escaping costs: a"b is 3 + 2 + 1 = 6.
size_t jsonQuotedLen(std::string_view s) {
  size_t n = s.size() + 2;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\b': case '\t': case '\n': case '\f': case '\r': case '"': case '\\':
          n += 1;
          break;
        default:
          if (c < 0x20) n += 5;
      }
      ++i;
      continue;
    }
    const Rune r = DecodeRune(s.substr(i));
    // A broken byte is replaced by U+FFFD, three bytes long. The size test tells it from a real
    // U+FFFD in the input, which decodes with size 3.
    if (r.r == RuneError && r.size == 1) n += 2;
    i += static_cast<size_t>(r.size);
  }
  return n;
}

// Estimates what toNode's result takes in JSON and must follow its choice of fields, or the size
// limit drifts from what is sent. A node with a four-letter id and nothing else counts 12 + 6 =
// 18.
size_t jsonLen(const NodeUser& nu) {
  if (!nu.node.Valid()) return 13;
  const auto& n = nu.node;
  size_t l = 12 + jsonQuotedLen(n.StableID().String());
  if (!n.Name().empty()) l += 8 + jsonQuotedLen(n.Name());
  if (n.Addresses().Len() > 0) {
    l += 14;
    // A flat figure per address family, so no address has to be formatted while packets are being
    // counted.
    for (const auto& p : n.Addresses()) l += p.Addr().Is4() ? 18 : 42;
  }
  if (n.Hostinfo().Valid() && !n.Hostinfo().OS().empty()) l += 6 + jsonQuotedLen(n.Hostinfo().OS());
  if (n.Tags().Len() > 0) {
    l += 9;
    for (const auto& t : n.Tags()) l += jsonQuotedLen(t) + 1;
  } else if (nu.user.Valid() && nu.user.ID() == n.User() && !nu.user.LoginName().empty()) {
    l += 8 + jsonQuotedLen(nu.user.LoginName());
  }
  return l;
}

// Reduces a node to what is reported; an invalid node gives an empty result.
netlogtype::Node toNode(const NodeUser& nu) {
  netlogtype::Node out;
  if (!nu.node.Valid()) return out;
  const auto& n = nu.node;
  out.NodeID = n.StableID();
  out.Name = n.Name();
  // Removes one trailing dot, the mark of a fully qualified name.
  if (!out.Name.empty() && out.Name.back() == '.') out.Name.pop_back();
  std::optional<netip::Addr> v4, v6;
  for (const auto& p : n.Addresses()) {
    // Ranges are skipped. Of several single addresses in one family the last wins, and the IPv4
    // address is listed first.
    if (!p.IsSingleIP()) continue;
    (p.Addr().Is4() ? v4 : v6) = p.Addr();
  }
  if (v4) out.Addresses.push_back(*v4);
  if (v6) out.Addresses.push_back(*v6);
  if (n.Hostinfo().Valid()) out.OS = n.Hostinfo().OS();
  if (n.Tags().Len() > 0) {
    // The set both sorts the tags and drops repeats.
    std::set<std::string> tags(n.Tags().begin(), n.Tags().end());
    // A user is named only for an untagged node, and only when the user record belongs to that
    // node's user id.
    out.Tags.assign(tags.begin(), tags.end());
  } else if (nu.user.Valid() && nu.user.ID() == n.User()) {
    out.User = nu.user.LoginName();
  }
  return out;
}

namespace {

// Connections within one traffic list are distinct, so this order has no ties and equal records
// give equal messages.
bool lessConnCnts(const netlogtype::ConnectionCounts& a, const netlogtype::ConnectionCounts& b) {
  const auto& x = a.Connection;
  const auto& y = b.Connection;
  if (int c = x.Src.Compare(y.Src); c != 0) return c < 0;
  if (int c = x.Dst.Compare(y.Dst); c != 0) return c < 0;
  return static_cast<uint8_t>(x.Proto) < static_cast<uint8_t>(y.Proto);
}

void addCounts(netlogtype::Counts& a, const netlogtype::Counts& b) {
  a.TxPackets += b.TxPackets;
  a.TxBytes += b.TxBytes;
  a.RxPackets += b.RxPackets;
  a.RxBytes += b.RxBytes;
}

}  // namespace

// Turns a closed record into its upload form. It works on the record alone and needs no lock, so
// the upload task can call it.
netlogtype::Message toMessage(const Record& r, bool anonymizeExitTraffic) {
  netlogtype::Message m;
  if (!r.selfNode.node.Valid()) return m;
  const auto& self = r.selfNode.node;
  m.NodeID = self.StableID();
  m.Start = r.start;
  m.End = r.end;
  m.SrcNode = toNode(r.selfNode);

  std::unordered_set<vellcfg::NodeID> listed;
  for (const auto& [addr, nu] : r.seenNodes) {
    // Self is already the source node. A peer seen under several addresses has one entry for each,
    // so ids are used to list it once.
    if (!nu.node.Valid() || nu.node.ID() == self.ID()) continue;
    if (!listed.insert(nu.node.ID()).second) continue;
    m.DstNodes.push_back(toNode(nu));
  }
  std::sort(m.DstNodes.begin(), m.DstNodes.end(),
            [](const netlogtype::Node& a, const netlogtype::Node& b) {
              return a.NodeID.String() < b.NodeID.String();
            });

  // The anonymised exit entries, merged per reduced key, in a stable order.
  std::map<std::pair<netip::AddrPort, netip::AddrPort>, netlogtype::Counts> exits;
  auto known = [&](const netip::AddrPort& ap) {
    return r.seenNodes.count(ap.Addr()) ? netip::AddrPortFrom(ap.Addr(), 0) : netip::AddrPort();
  };
  for (const auto& [conn, kc] : r.virtConns) {
    netlogtype::ConnectionCounts cc{conn, kc.counts};
    switch (kc.kind) {
      case ConnType::Virtual: m.VirtualTraffic.push_back(cc); break;
      case ConnType::Subnet: m.SubnetTraffic.push_back(cc); break;
      // Takes exit flows and also those where neither end could be classified.
      default:
        if (anonymizeExitTraffic) {
          addCounts(exits[{known(conn.Src), known(conn.Dst)}], kc.counts);
        } else {
          m.ExitTraffic.push_back(cc);
        }
    }
  }
  for (const auto& [k, c] : exits) {
    // The protocol is left at zero because flows of different protocols may have been merged under
    // one key.
    m.ExitTraffic.push_back({netlogtype::Connection{ipproto::Proto(), k.first, k.second}, c});
  }
  for (const auto& [conn, c] : r.physConns) m.PhysicalTraffic.push_back({conn, c});
  for (auto* v : {&m.VirtualTraffic, &m.SubnetTraffic, &m.ExitTraffic, &m.PhysicalTraffic}) {
    std::sort(v->begin(), v->end(), lessConnCnts);
  }
  return m;
}

// Shared by the logger, the device callbacks and, weakly, the flush timer. The lock guards
// whatever changes after construction, apart from the atomic drop count and the wait group.
struct Logger::State : std::enable_shared_from_this<Logger::State> {
  UploaderFactory newUploader;
  Clock* clock = nullptr;

  Mutex mu;
  bool running HOLLIN_GUARDED_BY(mu) = false;
  Record record HOLLIN_GUARDED_BY(mu);
  // Zero doubles as the sign that no record is open; an open one is at least kMessageLen long.
  size_t recordLen HOLLIN_GUARDED_BY(mu) = 0;
  Chan<Record> records HOLLIN_GUARDED_BY(mu) = Chan<Record>::Nil();
  Timer flushTimer HOLLIN_GUARDED_BY(mu);
  std::shared_ptr<NodeSource> source HOLLIN_GUARDED_BY(mu);
  std::unordered_set<netip::Addr> routeAddrs HOLLIN_GUARDED_BY(mu);
  std::vector<netip::Prefix> routePrefixes HOLLIN_GUARDED_BY(mu);
  Device* tun HOLLIN_GUARDED_BY(mu) = nullptr;
  Device* sock HOLLIN_GUARDED_BY(mu) = nullptr;
  // The upload task holds a plain pointer to this object, so it may be reset only after that task
  // has ended.
  std::unique_ptr<Uploader> uploader HOLLIN_GUARDED_BY(mu);
  Logf logf HOLLIN_GUARDED_BY(mu);
  Time lastDropLog HOLLIN_GUARDED_BY(mu);
  // Starts again after each log line, while dropped keeps the running total.
  uint64_t droppedSinceLog HOLLIN_GUARDED_BY(mu) = 0;
  std::atomic<uint64_t> dropped{0};
  WaitGroup uploads;

  bool withinRoutesLocked(netip::Addr a) HOLLIN_REQUIRES(mu) {
    if (routeAddrs.count(a)) return true;
    for (const auto& p : routePrefixes) {
      if (p.Bits() > 0 && p.Contains(a)) return true;
    }
    return false;
  }

  // Opens a record if none is open, so each update can call it first. The source is asked with the
  // lock held and must not call back into the logger.
  void initRecordLocked() HOLLIN_REQUIRES(mu) {
    if (recordLen != 0) return;
    auto [n, u] = source->SelfNode();
    record = Record{};
    record.selfNode = {n, u};
    record.start = now(clock);
    recordLen = jsonLen(record.selfNode) + kMessageLen;
    // A weak pointer, so a pending timer does not keep the state alive.
    std::weak_ptr<State> weak = weak_from_this();
    flushTimer = clock->AfterFunc(kRecordPeriod, [weak] {
      auto s = weak.lock();
      if (!s) return;
      MutexLock l(s->mu);
      // Guards against a callback that was already waiting for the lock while its record was
      // flushed and replaced. If the new record began at 4.9 s and the callback runs at 5 s, the
      // start is not before 2.5 s and the record stays open.
      if (s->recordLen != 0 && s->record.start.Before(now(s->clock).Add(-kRecordPeriod / 2))) {
        s->flushRecordLocked();
      }
    });
  }

  // Closes the open record, if any, and always leaves none open, whether or not the queue took it.
  void flushRecordLocked() HOLLIN_REQUIRES(mu) {
    if (recordLen == 0) return;
    record.end = now(clock);
    // Must not block, since this can run inside a packet callback with the lock held. When the
    // queue is full the newest record is lost and the queued ones stay.
    if (!records.IsNil() && !records.TrySend(std::move(record))) {
      dropped.fetch_add(1, std::memory_order_relaxed);
      ++droppedSinceLog;
      const Time t = clock->Now();
      // The first drop is logged at once; later ones are summed up until 30 s have passed.
      if (lastDropLog.IsZero() || t.Sub(lastDropLog) >= kDropLogEvery) {
        logf("netlog: upload queue full; dropped %d records", droppedSinceLog);
        droppedSinceLog = 0;
        lastDropLog = t;
      }
    }
    flushTimer.Stop();
    flushTimer = Timer();
    record = Record{};
    recordLen = 0;
  }

  // The node at a, from this record or the source; isNew when it was looked up now.
  bool resolveLocked(netip::Addr a, NodeUser& out, bool& isNew) HOLLIN_REQUIRES(mu) {
    isNew = false;
    // A node already in the record is reused, so within one record an address keeps the node it
    // was first resolved to.
    if (auto it = record.seenNodes.find(a); it != record.seenNodes.end()) {
      out = it->second;
      return true;
    }
    auto [n, u, ok] = source->NodeByAddr(a);
    if (!ok || !n.Valid()) return false;
    out = {n, u};
    isNew = true;
    return true;
  }

  // Makes room for a connection whose new nodes add extra bytes, then adds the nodes.
  void admitLocked(std::initializer_list<std::pair<netip::Addr, const NodeUser*>> nodes)
      HOLLIN_REQUIRES(mu) {
    size_t extra = 0;
    for (const auto& [a, nu] : nodes) {
      // Nodes already in the record cost nothing more.
      if (nu && !record.seenNodes.count(a)) extra += jsonLen(*nu);
    }
    // Tested before anything is added: at 262000 bytes, one more entry of 247 makes 262247, over
    // 262144, so the record is flushed and a new one opened.
    if (recordLen + extra + kConnLen > kMaxRecordLen) {
      flushRecordLocked();
      initRecordLocked();
      // The new record has seen no nodes, so the cost is worked out again from nothing.
      extra = 0;
      for (const auto& [a, nu] : nodes) {
        if (nu && !record.seenNodes.count(a)) extra += jsonLen(*nu);
      }
    }
    for (const auto& [a, nu] : nodes) {
      if (nu) record.seenNodes.emplace(a, *nu);
    }
    recordLen += extra + kConnLen;
  }

  // Only a new connection changes the size estimate; a known one just has its counters raised.
  void updateVirtConn(ipproto::Proto proto, netip::AddrPort src, netip::AddrPort dst,
                      uint64_t packets, uint64_t bytes, bool recv) {
    const netip::Addr d = dst.Addr();
    // Traffic sent to the service's own addresses is not recorded, and is turned away before the
    // lock is taken.
    if (d == cvaddr::CorvaneServiceIP() || d == cvaddr::CorvaneServiceIPv6()) return;
    const netlogtype::Connection conn{proto, src, dst};
    MutexLock l(mu);
    if (!running) return;
    initRecordLocked();
    auto it = record.virtConns.find(conn);
    // Adding may flush and replace the record, so the iterator must be the one returned from here.
    if (it == record.virtConns.end()) it = addNewVirtConnLocked(conn);
    auto& c = it->second.counts;
    if (recv) {
      c.RxPackets += packets;
      c.RxBytes += bytes;
    } else {
      c.TxPackets += packets;
      c.TxBytes += bytes;
    }
  }

  using VirtIter = decltype(Record::virtConns)::iterator;
  VirtIter addNewVirtConnLocked(const netlogtype::Connection& conn) HOLLIN_REQUIRES(mu) {
    // Copies held here rather than references into the record, because the next step may replace
    // the record.
    NodeUser srcNU, dstNU;
    bool srcNew = false, dstNew = false;
    const bool srcFound = resolveLocked(conn.Src.Addr(), srcNU, srcNew);
    const bool dstFound = resolveLocked(conn.Dst.Addr(), dstNU, dstNew);
    admitLocked({{conn.Src.Addr(), srcFound ? &srcNU : nullptr},
                 {conn.Dst.Addr(), dstFound ? &dstNU : nullptr}});
    // Compared after room was made, since a reopened record carries a fresh self node.
    const bool srcIsSelf = srcFound && sameNode(srcNU.node, record.selfNode.node);
    ConnType kind = ConnType::Unclassified;
    if (srcIsSelf && dstFound) {
      kind = ConnType::Virtual;
    } else if (srcIsSelf != dstFound) {
      const netip::Addr other = srcIsSelf ? conn.Dst.Addr() : conn.Src.Addr();
      kind = withinRoutesLocked(other) ? ConnType::Subnet : ConnType::Exit;
    }
    return record.virtConns.emplace(conn, KindCounts{{}, kind}).first;
  }

  // Like updateVirtConn, but without kinds, and only the source address is looked up as a node.
  void updatePhysConn(ipproto::Proto proto, netip::AddrPort src, netip::AddrPort dst,
                      uint64_t packets, uint64_t bytes, bool recv) {
    const netlogtype::Connection conn{proto, src, dst};
    MutexLock l(mu);
    if (!running) return;
    initRecordLocked();
    auto it = record.physConns.find(conn);
    if (it == record.physConns.end()) {
      NodeUser srcNU;
      bool isNew = false;
      const bool found = resolveLocked(src.Addr(), srcNU, isNew);
      admitLocked({{src.Addr(), found ? &srcNU : nullptr}});
      // Inserted only after admitLocked, which may have swapped in a new record.
      it = record.physConns.emplace(conn, netlogtype::Counts{}).first;
    }
    auto& c = it->second;
    if (recv) {
      c.RxPackets += packets;
      c.RxBytes += bytes;
    } else {
      c.TxPackets += packets;
      c.TxBytes += bytes;
    }
  }
};

Logger::Logger(LoggerOptions opts) : s_(std::make_shared<State>()) {
  s_->newUploader = opts.NewUploader ? std::move(opts.NewUploader) : NewLogvellUploader;
  s_->clock = opts.clock ? opts.clock : &DefaultClock();
}

// Waits without a deadline and ignores the error; does nothing if the logger is not running.
Logger::~Logger() { (void)Shutdown(Background()); }

// Holds the lock to the end, so a counter callback arriving on another thread meanwhile waits and
// then finds everything set.
Error Logger::Startup(StartupOptions opts) {
  State& s = *s_;
  MutexLock l(s.mu);
  if (s.running) return NewError("network logger already running");
  if (!opts.Source) return NewError("network logger requires a non-nil NodeSource");
  Logf logf = opts.logf ? opts.logf : Logf(StderrLogf());
  auto up = s.newUploader(UploaderOptions{logf, opts.NetMon, opts.Health, opts.Bus, opts.NodeID,
                                          opts.DomainID});
  // Nothing has been changed yet, so a failed start can simply be tried again.
  if (!up.ok()) return up.err();
  s.uploader = std::move(*up);
  s.source = std::move(opts.Source);
  s.logf = logf;
  s.tun = opts.Tun;
  s.sock = opts.Sock;
  // The callbacks own a share of the state, which keeps it alive for as long as a device holds
  // one.
  auto self = s_;
  if (s.tun) {
    s.tun->SetConnectionCounter([self](ipproto::Proto p, netip::AddrPort a, netip::AddrPort b,
                                       uint64_t n, uint64_t sz, bool r) {
      self->updateVirtConn(p, a, b, n, sz, r);
    });
  }
  if (s.sock) {
    s.sock->SetConnectionCounter([self](ipproto::Proto p, netip::AddrPort a, netip::AddrPort b,
                                        uint64_t n, uint64_t sz, bool r) {
      self->updatePhysConn(p, a, b, n, sz, r);
    });
  }
  s.record = Record{};
  s.recordLen = 0;
  // A new queue for each start, because Shutdown closes the old one.
  s.records = Chan<Record>(kQueueLen);
  s.running = true;
  const bool anonymize = !opts.LogExitFlows;
  s.uploads.Go("netlog-upload",
               [records = s.records, up = s.uploader.get(), anonymize] {
                 // Ends once the queue is closed and drained, so records queued before Shutdown
                 // are still written. The task uses only its captures and never the lock, which
                 // lets Shutdown wait for it while holding the lock.
                 while (auto r = records.Recv()) {
                   auto text = json::Marshal(toMessage(*r, anonymize));
                   // A record that cannot be encoded is skipped and the task goes on with the
                   // next.
                   if (!text.ok()) continue;
                   (void)up->Write(*text);
                 }
               });
  return {};
}

bool Logger::Running() {
  MutexLock l(s_->mu);
  return s_->running;
}

// May be called repeatedly; without a running logger it returns no error. The context reaches only
// the uploader's own shutdown.
Error Logger::Shutdown(const Context& ctx) {
  State& s = *s_;
  MutexLock l(s.mu);
  if (!s.running) return {};
  if (s.tun) s.tun->SetConnectionCounter(nullptr);
  if (s.sock) s.sock->SetConnectionCounter(nullptr);
  // Has to come before the queue is closed, or the last record could not be queued.
  s.flushRecordLocked();
  s.records.Close();
  s.uploads.Wait();
  Error err = s.uploader->Shutdown(ctx);
  s.running = false;
  s.records = Chan<Record>::Nil();
  s.uploader.reset();
  s.source.reset();
  s.tun = s.sock = nullptr;
  // Routes do not survive a shutdown, so they must be set again for the next run; those set before
  // Startup are kept.
  s.routeAddrs.clear();
  s.routePrefixes.clear();
  return err;
}

// Replaces the routes as a whole, building the new sets before taking the lock. Connections
// already in the open record keep the kind they were given.
void Logger::ReconfigRoutes(const router::Config& cfg) {
  std::unordered_set<netip::Addr> addrs;
  std::vector<netip::Prefix> prefixes;
  for (const auto* ps : {&cfg.LocalAddrs, &cfg.Routes, &cfg.SubnetRoutes}) {
    if (!*ps) continue;
    for (const auto& p : **ps) {
      if (p.IsSingleIP()) {
        addrs.insert(p.Addr());
      } else {
        prefixes.push_back(p);
      }
    }
  }
  MutexLock l(s_->mu);
  s_->routeAddrs = std::move(addrs);
  s_->routePrefixes = std::move(prefixes);
}

// The total over all runs of this logger, readable without the lock.
uint64_t Logger::DroppedRecords() const { return s_->dropped.load(std::memory_order_relaxed); }

}  // namespace hollin::netlog
