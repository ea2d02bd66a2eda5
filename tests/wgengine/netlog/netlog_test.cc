/*
 * Drives the network flow logger through fake devices and reads back the JSON messages it uploads.
 * A device's Count calls the counter that the logger installed, the logger sorts each connection
 * into a traffic list by looking up nodes and routes, and a record goes out on its 5 s timer, near
 * the size bound or at shutdown. Fixture ties the fakes to one logger and one fake clock; its
 * Start must come before counts, since without an installed counter they go nowhere.
 */
#include "wgengine/netlog/netlog.h"

#include <gtest/gtest.h>

#include "base/eventually.h"
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "base/json/json.h"
#include "base/signal.h"
#include "base/sync.h"

namespace hollin::netlog {
namespace {

using netip::Addr;
using netip::AddrPort;
using netip::MustParseAddr;
using netip::MustParseAddrPort;
using netip::MustParsePrefix;

// The id also gives the stable id, so id 2 becomes "n2" in messages. Tags stay unset when none are
// given.
vellcfg::NodeView makeNode(int64_t id, std::string name, std::vector<std::string> addrs,
                           std::vector<std::string> tags = {}, int64_t user = 7) {
  vellcfg::Node n;
  n.ID = vellcfg::NodeID(id);
  n.StableID = vellcfg::StableNodeID("n" + std::to_string(id));
  n.Name = std::move(name);
  n.User = vellcfg::UserID(user);
  std::vector<netip::Prefix> ps;
  for (const auto& a : addrs) ps.push_back(MustParsePrefix(a));
  n.Addresses = ps;
  if (!tags.empty()) n.Tags = tags;
  return vellcfg::NodeView(std::make_shared<const vellcfg::Node>(std::move(n)));
}

vellcfg::UserProfileView makeUser(int64_t id, std::string login) {
  vellcfg::UserProfile u;
  u.ID = vellcfg::UserID(id);
  u.LoginName = std::move(login);
  return vellcfg::UserProfileView(std::make_shared<const vellcfg::UserProfile>(std::move(u)));
}

// Finds a node by comparing the address with each node address exactly, ignoring prefix length,
// and returns the first match. The self node is found this way only because the fixture also lists
// it in nodes. An unknown address gives empty views and false.
class FakeSource final : public NodeSource {
 public:
  std::tuple<vellcfg::NodeView, vellcfg::UserProfileView, bool> NodeByAddr(Addr a) override {
    MutexLock l(mu);
    lookups++;
    for (const auto& nu : nodes) {
      for (const auto& p : nu.node.Addresses()) {
        if (p.Addr() == a) return {nu.node, nu.user, true};
      }
    }
    return {{}, {}, false};
  }
  std::pair<vellcfg::NodeView, vellcfg::UserProfileView> SelfNode() override {
    MutexLock l(mu);
    return {self.node, self.user};
  }
  Mutex mu;
  NodeUser self;
  std::vector<NodeUser> nodes;
  int lookups = 0;
};

class FakeDevice final : public Device {
 public:
  void SetConnectionCounter(ConnectionCounter c) override {
    MutexLock l(mu);
    counter = std::move(c);
  }
  void Count(const char* src, const char* dst, uint64_t pkts, uint64_t bytes, bool recv,
             uint8_t proto = 6) {
    // The counter is copied under the lock and called after it is released, so the callback does
    // not run with mu held. With no counter installed the call does nothing.
    ConnectionCounter c;
    {
      MutexLock l(mu);
      c = counter;
    }
    if (c) c(ipproto::Proto(proto), MustParseAddrPort(src), MustParseAddrPort(dst), pkts, bytes, recv);
  }
  bool Installed() {
    MutexLock l(mu);
    return counter != nullptr;
  }
  Mutex mu;
  ConnectionCounter counter;
};

// Collects uploaded entries; Write blocks while held.
struct Uploads {
  Mutex mu;
  std::vector<std::string> entries;
  bool shut = false;
  // Starts out closed, so writes pass straight through until a test puts in a signal that is still
  // open.
  Signal release = [] {
    Signal s;
    s.Close();
    return s;
  }();

  std::vector<std::string> All() {
    MutexLock l(mu);
    return entries;
  }
  // The uploader keeps a plain pointer to this object, so Uploads has to outlive the logger that
  // uses the factory.
  UploaderFactory Factory() {
    return [this](const UploaderOptions&) -> Result<std::unique_ptr<Uploader>> {
      struct U final : Uploader {
        Uploads* u;
        explicit U(Uploads* u) : u(u) {}
        Error Write(std::string_view e) override {
          // Waits before taking mu, so All() can still be called while a write is held.
          u->release.Wait();
          MutexLock l(u->mu);
          u->entries.emplace_back(e);
          return {};
        }
        Error Shutdown(const Context&) override {
          MutexLock l(u->mu);
          u->shut = true;
          return {};
        }
      };
      return std::unique_ptr<Uploader>(std::make_unique<U>(this));
    };
  }
};

// Gives 64 hex digits, all zero but the last. Only 0 to 9 work for b, since the digit is made by
// adding to '0'.
logid::PrivateID idOf(uint8_t b) {
  std::string hex(64, '0');
  hex[63] = static_cast<char>('0' + b);
  return *logid::ParsePrivateID(hex);
}

// A logger with everything it depends on. The logger is the last member, so it is destroyed first,
// while the clock, devices, source and line buffer it refers to still exist.
struct Fixture {
  FakeClock clock;
  Uploads up;
  std::shared_ptr<FakeSource> src = std::make_shared<FakeSource>();
  FakeDevice tun, sock;
  std::vector<std::string> lines;
  Mutex linesMu;
  std::unique_ptr<Logger> lg;

  Fixture() {
    src->self = {makeNode(1, "self.example.", {"100.64.0.1/32", "fd7a::1/128"}), makeUser(7, "me@x")};
    // The first entry is a copy of self, so a test that changes the self node has to change both.
    // The tagged node has no user and lists its tags unsorted with a repeat, to show what the
    // message makes of them.
    src->nodes = {src->self,
                  {makeNode(2, "peer.example.", {"100.64.0.2/32"}, {}, 8), makeUser(8, "them@x")},
                  {makeNode(3, "tagged.", {"100.64.0.3/32"}, {"tag:b", "tag:a", "tag:b"}), {}}};
    lg = std::make_unique<Logger>(LoggerOptions{up.Factory(), &clock});
  }
  Error Start(bool exitFlows = true) {
    StartupOptions o;
    o.logf = LineLogf([this](std::string_view l) {
      // Lines can come from the logger's own threads, so they are guarded by their own mutex.
      MutexLock g(linesMu);
      lines.emplace_back(l);
    });
    o.Source = src;
    o.Tun = &tun;
    o.Sock = &sock;
    o.LogExitFlows = exitFlows;
    o.NodeID = idOf(1);
    o.DomainID = idOf(2);
    Error err = lg->Startup(std::move(o));
    router::Config rc;
    rc.LocalAddrs = std::vector{MustParsePrefix("100.64.0.1/32")};
    rc.Routes = std::vector{MustParsePrefix("10.0.0.0/24"), MustParsePrefix("0.0.0.0/0")};
    rc.SubnetRoutes = std::vector{MustParsePrefix("192.168.7.9/32")};
    // Runs even when Startup has failed; the caller gets Startup's error either way.
    lg->ReconfigRoutes(rc);
    return err;
  }
  std::vector<netlogtype::Message> StopAndRead() {
    // Shutdown sends the record that is still open, so the uploads are read only after it. EXPECT
    // is used because an ASSERT cannot return from a function with a result.
    EXPECT_FALSE(lg->Shutdown(Background()));
    std::vector<netlogtype::Message> out;
    for (const auto& e : up.All()) {
      netlogtype::Message m;
      EXPECT_FALSE(json::Unmarshal(e, m)) << e;
      out.push_back(m);
    }
    return out;
  }
};

// Writes each connection as protocol, source, destination, then packets/bytes sent and received,
// as in "6 a>b t2/200 r1/50;". An empty list gives an empty string.
std::string conns(const std::vector<netlogtype::ConnectionCounts>& v) {
  std::string s;
  for (const auto& c : v) {
    s += Sprintf("%d %s>%s t%d/%d r%d/%d;", static_cast<int>(uint8_t(c.Connection.Proto)),
                 c.Connection.Src.String(), c.Connection.Dst.String(), c.Counts.TxPackets,
                 c.Counts.TxBytes, c.Counts.RxPackets, c.Counts.RxBytes);
  }
  return s;
}

TEST(NetlogTest, Classification) {
  struct Case {
    const char* name;
    const char* src;
    const char* dst;
    const char* list;  // virtual, subnet, exit
  };
  const Case cases[] = {
      {"self to peer", "100.64.0.1:1000", "100.64.0.2:80", "virtual"},
      {"self to own route", "100.64.0.1:1000", "10.0.0.5:80", "subnet"},
      {"self to subnet single address", "100.64.0.1:1000", "192.168.7.9:80", "subnet"},
      {"self to anything else (default route never counts)", "100.64.0.1:1000", "8.8.8.8:53",
       "exit"},
      {"routed source to a node", "10.0.0.9:5", "100.64.0.2:80", "subnet"},
      {"outside source to a node", "9.9.9.9:5", "100.64.0.2:80", "exit"},
      {"neither side a node", "9.9.9.9:5", "8.8.8.8:80", "exit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case, so each message holds a single connection.
    Fixture f;
    ASSERT_FALSE(f.Start());
    // The sent and the received count name the same source and destination and must merge into one
    // entry, with 2/200 under sent and 1/50 under received.
    f.tun.Count(c.src, c.dst, 2, 200, false);
    f.tun.Count(c.src, c.dst, 1, 50, true);
    auto ms = f.StopAndRead();
    ASSERT_EQ(ms.size(), 1u);
    const auto want = Sprintf("6 %s>%s t2/200 r1/50;", c.src, c.dst);
    const std::map<std::string, std::string> got{{"virtual", conns(ms[0].VirtualTraffic)},
                                                 {"subnet", conns(ms[0].SubnetTraffic)},
                                                 {"exit", conns(ms[0].ExitTraffic)}};
    // The other two lists must be empty, so a connection counted twice fails as well.
    for (const auto& [list, text] : got) EXPECT_EQ(text, list == c.list ? want : "") << list;
  }
}

TEST(NetlogTest, MessageContents) {
  Fixture f;
  ASSERT_FALSE(f.Start());
  // Service addresses are never counted and open no record.
  f.tun.Count("100.64.0.1:999", "100.100.100.100:53", 1, 60, false);
  f.tun.Count("[fd7a::1]:999", "[fd7a:115c:a1e0::53]:53", 1, 60, false);
  // This is longer than the 5 s flush, so a record opened by the service traffic would have been
  // uploaded by now.
  f.clock.Advance(std::chrono::seconds(6));
  EXPECT_TRUE(f.up.All().empty());

  // Node 3 is counted before node 2, yet the message lists node 2 first in both its nodes and its
  // connections.
  f.tun.Count("100.64.0.1:1", "100.64.0.3:2", 1, 10, false);
  f.tun.Count("100.64.0.1:1", "100.64.0.2:2", 1, 10, false);
  f.sock.Count("100.64.0.2:41641", "1.2.3.4:41641", 3, 300, true, 17);
  // The record's timer flushes it 5 s after it opened.
  f.clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(Eventually([&] { return f.up.All().size() == 1; }));
  // The timer has already sent the only record, so shutdown must not add a second message.
  auto ms = f.StopAndRead();
  ASSERT_EQ(ms.size(), 1u);
  const auto& m = ms[0];
  EXPECT_EQ(m.NodeID.String(), "n1");
  EXPECT_EQ(m.End.Sub(m.Start), std::chrono::seconds(5));
  // The node was made with the name "self.example."; the message drops the final dot.
  EXPECT_EQ(m.SrcNode.Name, "self.example");
  EXPECT_EQ(m.SrcNode.User, "me@x");
  ASSERT_EQ(m.SrcNode.Addresses.size(), 2u);
  // Nodes 2 and 3 only: the self node has its own field and is not repeated here.
  ASSERT_EQ(m.DstNodes.size(), 2u);
  EXPECT_EQ(m.DstNodes[0].NodeID.String(), "n2");
  EXPECT_EQ(m.DstNodes[0].User, "them@x");
  // The tags b, a, b come out sorted and without the repeat.
  EXPECT_EQ(m.DstNodes[1].Tags, (std::vector<std::string>{"tag:a", "tag:b"}));
  EXPECT_EQ(m.DstNodes[1].User, "");
  EXPECT_EQ(conns(m.VirtualTraffic), "6 100.64.0.1:1>100.64.0.2:2 t1/10 r0/0;6 100.64.0.1:1>100.64.0.3:2 t1/10 r0/0;");
  EXPECT_EQ(conns(m.PhysicalTraffic), "17 100.64.0.2:41641>1.2.3.4:41641 t0/0 r3/300;");
}

TEST(NetlogTest, AnonymisedExitTrafficMerges) {
  Fixture f;
  ASSERT_FALSE(f.Start(/*exitFlows=*/false));
  f.tun.Count("100.64.0.1:1000", "8.8.8.8:53", 1, 100, false);
  f.tun.Count("100.64.0.1:1001", "8.8.8.8:443", 2, 200, false, 17);
  f.tun.Count("100.64.0.1:1", "100.64.0.2:2", 1, 10, false);
  auto ms = f.StopAndRead();
  ASSERT_EQ(ms.size(), 1u);
  // With exit flows off, both exit connections fall into one entry with protocol, source port and
  // destination cleared. Their counts add up: 1 + 2 packets and 100 + 200 bytes. Traffic between
  // nodes keeps its detail, as the next check shows.
  EXPECT_EQ(conns(ms[0].ExitTraffic), "0 100.64.0.1:0>invalid AddrPort t3/300 r0/0;");
  EXPECT_EQ(conns(ms[0].VirtualTraffic), "6 100.64.0.1:1>100.64.0.2:2 t1/10 r0/0;");
}

TEST(NetlogTest, FlushesBeforeTheSizeBound) {
  Fixture f;
  ASSERT_FALSE(f.Start());
  constexpr int kConns = 1500;
  for (int i = 0; i < kConns; ++i) {
    f.tun.Count("100.64.0.1:1", Sprintf("8.8.%d.%d:443", i / 256, i % 256).c_str(), 1, 1, false);
  }
  const auto msgs = f.StopAndRead();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].ExitTraffic.size() + msgs[1].ExitTraffic.size(), size_t{kConns});
  // The first message must be well filled, so flushing far too early fails too.
  EXPECT_GT(msgs[0].ExitTraffic.size(), 1000u);
  for (const auto& e : f.up.All()) EXPECT_LE(e.size(), size_t{256 << 10});
  // The second record names its self node again.
  EXPECT_EQ(msgs[1].SrcNode.NodeID.String(), "n1");
}

TEST(NetlogTest, NoSelfNodeGivesAnEmptyMessage) {
  Fixture f;
  // Cleared before Start, so the logger never sees a self node. The connection counted below does
  // not show up in the message, and both times stay at their zero value.
  f.src->self = {};
  ASSERT_FALSE(f.Start());
  f.tun.Count("100.64.0.1:1", "100.64.0.2:2", 1, 10, false);
  ASSERT_FALSE(f.lg->Shutdown(Background()));
  EXPECT_EQ(f.up.All(), (std::vector<std::string>{
                            R"({"nodeId":"","start":"0001-01-01T00:00:00Z","end":"0001-01-01T00:00:00Z"})"}));
}

TEST(NetlogTest, PythonReadsTheMessage) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_FAIL() << "/usr/bin/python3 missing";
  Fixture f;
  f.src->self = {makeNode(1, "bad\xff\xfename", {"100.64.0.1/32"}), makeUser(7, "me@x")};
  // The copy in nodes has to change too, because lookups by address go through that list.
  f.src->nodes[0] = f.src->self;
  ASSERT_FALSE(f.Start());
  // One connection for each of the four lists, in the order virtual, subnet, exit, physical, so
  // that all four keys appear in the JSON.
  f.tun.Count("100.64.0.1:1", "100.64.0.2:2", 1, 10, false);
  f.tun.Count("100.64.0.1:1", "10.0.0.1:2", 1, 10, false);
  f.tun.Count("100.64.0.1:1", "8.8.8.8:2", 1, 10, false);
  f.sock.Count("1.1.1.1:1", "2.2.2.2:2", 1, 10, false, 17);
  ASSERT_FALSE(f.lg->Shutdown(Background()));
  const auto entries = f.up.All();
  ASSERT_EQ(entries.size(), 1u);

  // A writable array, because mkstemp replaces the X characters in place and the new path is used
  // further down.
  char path[] = "/tmp/hollin-netlog-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, entries[0].data(), entries[0].size()), static_cast<ssize_t>(entries[0].size()));
  close(fd);
  const std::string cmd = std::string(R"(/usr/bin/python3 -c '
import json, sys
m = json.load(open(sys.argv[1], encoding="utf-8"))
print(",".join(m.keys()))
print(",".join(m["srcNode"].keys()))
print(ascii(m["srcNode"]["name"]))
print(",".join(m["virtualTraffic"][0].keys()))
print(repr(m["virtualTraffic"][0]["proto"]))
' )") + path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[1024];
  // Reads to the end of the output before pclose, so the child cannot be left blocked on a full
  // pipe.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out;
  unlink(path);
  // Python keeps the keys in file order, so this checks the field order as well. Each of the two
  // invalid bytes becomes its own U+FFFD, and the received counts are left out because they are
  // zero.
  EXPECT_EQ(out,
            "nodeId,start,end,srcNode,dstNodes,virtualTraffic,subnetTraffic,exitTraffic,physicalTraffic\n"
            "nodeId,name,addresses,user\n"
            "'bad\\ufffd\\ufffdname'\n"
            "proto,src,dst,txPkts,txBytes\n"
            "6\n");
}

TEST(NetlogTest, StartupAndShutdown) {
  Fixture f;
  StartupOptions noSource;
  EXPECT_EQ(f.lg->Startup(noSource).Message(), "network logger requires a non-nil NodeSource");
  EXPECT_FALSE(f.lg->Running());
  ASSERT_FALSE(f.Start());
  EXPECT_TRUE(f.tun.Installed());
  EXPECT_TRUE(f.sock.Installed());
  // The second start is refused and leaves the first one running, so the shutdown below still has
  // work to do.
  EXPECT_EQ(f.Start().Message(), "network logger already running");
  ASSERT_FALSE(f.lg->Shutdown(Background()));
  EXPECT_FALSE(f.lg->Running());
  EXPECT_FALSE(f.tun.Installed());
  EXPECT_FALSE(f.sock.Installed());
  EXPECT_TRUE(f.up.shut);

  // The factory's error comes back from Startup unchanged, and the logger is left stopped.
  Logger failing(LoggerOptions{[](const UploaderOptions&) -> Result<std::unique_ptr<Uploader>> {
                                 return NewError("no uploader");
                               },
                               &f.clock});
  StartupOptions o;
  o.Source = f.src;
  EXPECT_EQ(failing.Startup(o).Message(), "no uploader");
  EXPECT_FALSE(failing.Running());
}

TEST(NetlogTest, DefaultUploaderNeedsAConfiguredHost) {
  // The build names no log host by default.
  auto u = NewLogvellUploader({});
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.err().Message(), "netlog: no log server configured");
}

TEST(NetlogTest, FullQueueDropsAndLogs) {
  Fixture f;
  // Must be replaced before any record is written, so that the first write blocks.
  f.up.release = Signal();  // the uploader blocks
  ASSERT_FALSE(f.Start());
  // One record in the uploader, 100 queued, then drops.
  for (int i = 0; i < 105; ++i) {
    // Each pass opens a record with one count and flushes it by moving the clock 5 s, which makes
    // 105 records in all.
    f.tun.Count("100.64.0.1:1", "100.64.0.2:2", 1, 10, false);
    f.clock.Advance(std::chrono::seconds(5));
  }
  // 105 less one in the uploader and 100 queued leaves 4. If the uploader has not yet taken its
  // record when the queue fills, 5 are dropped, hence the lower bound.
  EXPECT_GE(f.lg->DroppedRecords(), 4u);
  {
    MutexLock l(f.linesMu);
    ASSERT_FALSE(f.lines.empty());
    EXPECT_EQ(f.lines[0], "netlog: upload queue full; dropped 1 records");
    EXPECT_EQ(f.lines.size(), 1u);  // rate-limited
  }
  // Lets the held write return, so that the queued records can go out during shutdown.
  f.up.release.Close();
  ASSERT_FALSE(f.lg->Shutdown(Background()));
  EXPECT_GE(f.up.All().size(), 100u);
}

TEST(NetlogTest, JSONLengthEstimates) {
  struct Case {
    std::string in;
    size_t want;
  };
  const Case cases[] = {
      {"", 2}, {"abc", 5}, {"a\"b", 6}, {"\t\n", 6}, {std::string("\x01", 1), 8},
      {"\xc3\xa9", 4}, {"\xff", 5},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonQuotedLen(c.in), c.want) << c.in;
  // Each estimate bounds the encoded node.
  const NodeUser nus[] = {
      {},
      {makeNode(1, "a.b.", {"100.64.0.1/32", "fd7a::1/128"}), makeUser(7, "me@x")},
      {makeNode(2, "x\"\x01", {"100.64.0.2/32"}, {"tag:z"}), {}},
  };
  for (const auto& nu : nus) {
    auto text = json::Marshal(toNode(nu));
    ASSERT_TRUE(text.ok());
    // The estimate may be too high but not too low.
    EXPECT_LE(text->size(), jsonLen(nu)) << *text;
  }
}

}  // namespace
}  // namespace hollin::netlog
