// The node end to end in two processes: A is the development host's command mode loading the
// library, B a nodehost child, with the coordination server and the relay on threads of this
// program (the mesh harness), all in the program's private namespace. The app's side is curl, or
// a raw socket, through A's proxy.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/eventually.h"
#include "base/net/io.h"
#include "base/net/sock.h"
#include "base/sanitizer.h"
#include "base/time.h"
#include "support/emulation.h"
#include "support/mesh/mesh.h"
#include "support/netns_tun.h"

namespace hollin {
namespace {

using testsupport::Mesh;

constexpr int kCycles = HOLLIN_ASAN ? 20 : 100;

// Under qemu-user every packet is emulated crypto and copies, about ten times slower: the same
// checks on fewer cycles and a smaller file.
int cycles() { return testsupport::UnderUserEmulation() ? 5 : kCycles; }
size_t fileBytes() { return testsupport::UnderUserEmulation() ? size_t(2) << 20 : size_t(20) << 20; }

constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
constexpr const char* kAlias = "alias.test";

// A program's standard output and error, run without the test's environment (no proxy variables).
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string curl(const std::string& args) {
  return run("env -i PATH=/usr/bin:/bin /usr/bin/curl -sS --max-time 120 " + args);
}

// A digest from outside this code base.
std::string sha256sumOf(const std::string& path) {
  std::string out = run("/usr/bin/sha256sum '" + path + "'");
  return out.substr(0, out.find(' '));
}

off_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Everything the proxy answers to one request written on a fresh connection.
std::string askProxy(const std::string& proxy, const std::string& request) {
  auto c = net::Dial("tcp", proxy);
  if (!c.ok()) return "dial: " + c.err().Message();
  (void)(*c)->SetDeadline(Now().Add(std::chrono::seconds(30)));
  if (net::WriteString(**c, request)) return "write failed";
  auto all = net::ReadAll(**c);
  (void)(*c)->Close();
  return all.ok() ? *all : "read: " + all.err().Message();
}

struct Stats {
  long threads = -1, fds = -1, heapInUse = -1, poolIdle = -1;
};

// The `stats` reply; threads -1 when it is not one.
Stats parseStats(const std::string& reply) {
  static const std::regex re(R"re(\{"threads":(\d+),"fds":(\d+),"heapInUse":(\d+),"poolIdle":(\d+)\})re");
  std::smatch m;
  Stats s;
  if (!std::regex_match(reply, m, re)) return s;
  s.threads = std::stol(m[1]);
  s.fds = std::stol(m[2]);
  s.heapInUse = std::stol(m[3]);
  s.poolIdle = std::stol(m[4]);
  return s;
}

// TCP connections established in this namespace, one line per end ("local remote"), sorted. Every
// program of the test shares the namespace, so this is B's and A's connections together.
std::vector<std::string> establishedTCP() {
  std::vector<std::string> out;
  for (const char* f : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(f);
    std::string line;
    std::getline(in, line);  // the head
    while (std::getline(in, line)) {
      std::istringstream w(line);
      std::string sl, local, remote, st;
      w >> sl >> local >> remote >> st;
      if (st == "01") out.push_back(local + " " + remote);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + "\n";
  return s;
}

// What a ready node's status says, field by field and in this order.
struct ReadyStatus {
  std::string proxy;  // 127.0.0.1:P
  std::string v4, v6;
  std::string logPath;
};

bool parseReady(const std::string& json, ReadyStatus* out) {
  static const std::regex re(
      R"re(\{"started":true,"ready":true,"proxyAddr":"(127\.0\.0\.1:[1-9][0-9]*)","backendState":"Running",)re"
      R"re("ips":\["100\.64\.0\.([1-9][0-9]*)","fd7a:115c:a1e0::([1-9][0-9]*)"\],"authUrl":"","err":"",)re"
      R"re("logPath":"(/[^"]*/hollin\.log)"\})re");
  std::smatch m;
  if (!std::regex_match(json, m, re)) return false;
  if (m[2] != m[3]) return false;  // one node number in both families
  out->proxy = m[1];
  out->v4 = "100.64.0." + m[2].str();
  out->v6 = "fd7a:115c:a1e0::" + m[3].str();
  out->logPath = m[4];
  return true;
}

class E2E : public ::testing::Test {
 protected:
  void SetUp() override {
    HOLLIN_REQUIRE_NETNS();
    ASSERT_EQ(testsupport::Sh("ip link set lo up"), 0);
  }

  void TearDown() override {
    if (!mesh_) return;
    if (HasFailure()) std::cerr << "--- mesh\n" << mesh_->Diagnostics() << "\n";
    mesh_->Close();
    EXPECT_EQ(mesh_->HostExitProblem(), "");
  }

  void boot(bool loginByURL = false) {
    Mesh::Options o;
    o.HostPath = HOLLIN_HOST_PATH;
    o.NodehostPath = NODEHOST_PATH;
    o.LibPath = PELLIMOD_PATH;
    o.LoginByURL = loginByURL;
    o.FileBytes = fileBytes();
    std::string err;
    mesh_ = Mesh::Start(o, &err);
    ASSERT_NE(mesh_, nullptr) << err;
  }

  // The start configuration with a host-map alias to the DNS service address.
  std::string config() const {
    std::string c = mesh_->StartConfig();
    EXPECT_EQ(c.rfind("{\"", 0), 0u) << c;
    return "{\"proxyhosts\":\"" + std::string(kAlias) + "=100.100.100.100\"," + c.substr(1);
  }

  // `start` and `wait-ready`: A's ready status, checked.
  void startReady(ReadyStatus* st) {
    ASSERT_EQ(mesh_->Command("start " + config()), "ok");
    std::string ready = mesh_->Command("wait-ready 90", std::chrono::seconds(100));
    ASSERT_TRUE(parseReady(ready, st)) << ready;
  }

  std::unique_ptr<Mesh> mesh_;
};

// After start and wait-ready the status has every key, in order, with a ready node's values.
TEST_F(E2E, ReadyStatus) {
  ASSERT_NO_FATAL_FAILURE(boot());
  ASSERT_EQ(mesh_->Command("start " + config()), "ok");
  std::string waited = mesh_->Command("wait-ready 90", std::chrono::seconds(100));
  std::string status = mesh_->Command("status");
  EXPECT_EQ(status, waited);
  ReadyStatus st;
  ASSERT_TRUE(parseReady(status, &st)) << status;
  EXPECT_NE(st.v4, mesh_->BIPv4());
  EXPECT_NE(st.v6, mesh_->BIPv6());
  EXPECT_EQ(st.logPath.rfind(mesh_->Dir() + "/", 0), 0u) << st.logPath;
  EXPECT_GE(sizeOf(st.logPath), 0) << st.logPath;
}

// curl through A's proxy reaches B by name, plain and tunnelled, with whole files each way, and by
// B's IPv6 address, where B sees A's IPv6 address. The proxy found B's name through the node's DNS.
TEST_F(E2E, ProxyToPeer) {
  ASSERT_NO_FATAL_FAILURE(boot());
  ReadyStatus a;
  ASSERT_NO_FATAL_FAILURE(startReady(&a));
  const std::string b = "http://" + mesh_->BName() + ":8080";
  const std::string b6 = "'http://[" + mesh_->BIPv6() + "]:8080";
  const std::string sum = sha256sumOf(mesh_->FilePath());
  ASSERT_EQ(sum.size(), 64u);
  ASSERT_EQ(sizeOf(mesh_->FilePath()), off_t(fileBytes()));
  for (const std::string mode : {"", "-p "}) {
    SCOPED_TRACE(mode.empty() ? "plain" : "CONNECT");
    const std::string px = "-x http://" + a.proxy + " " + mode;
    EXPECT_EQ(curl(px + b + "/hello"), "hello from node-b\n");
    const std::string got = mesh_->Dir() + "/got" + (mode.empty() ? "-plain" : "-connect");
    EXPECT_EQ(curl(px + "-o '" + got + "' " + b + "/file"), "");
    EXPECT_EQ(sizeOf(got), off_t(fileBytes()));
    EXPECT_EQ(sha256sumOf(got), sum);
    EXPECT_EQ(curl(px + "--data-binary '@" + mesh_->FilePath() + "' " + b + "/sha256"), sum + "\n");
    std::string who = curl(px + b6 + "/whoami'");
    EXPECT_EQ(who.rfind("[" + a.v6 + "]:", 0), 0u) << who;
  }
  const std::string log = mesh_->ALog();
  EXPECT_NE(log.find("PROXYREQ begin GET " + mesh_->BName() + ":8080 -> " + mesh_->BIPv4() + ":8080"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("QuillDNS 失败"), std::string::npos);
}

// A target that is the node itself, its services, or a closed port of B gets exactly the proxy's
// 502, tunnelled or plain; nothing reaches the node's web interface.
TEST_F(E2E, RefusedTargets) {
  ASSERT_NO_FATAL_FAILURE(boot());
  ReadyStatus a;
  ASSERT_NO_FATAL_FAILURE(startReady(&a));
  const std::vector<std::string> targets = {
      // The host map's name for the service address, first: the log line checked below is rate
      // limited per format, and later requests log the same format.
      std::string(kAlias) + ":80",
      mesh_->BIPv4() + ":9",          // nothing listens there
      "100.100.100.100:80",
      "100.100.100.100:53",
      "100.100.100.100:5252",
      "[fd7a:115c:a1e0::53]:80",
      "[::ffff:100.100.100.100]:80",
      a.v4 + ":8080",                 // the node's own addresses
      "[" + a.v6 + "]:22",
  };
  for (const auto& t : targets) {
    SCOPED_TRACE(t);
    EXPECT_EQ(askProxy(a.proxy, "CONNECT " + t + " HTTP/1.1\r\nHost: " + t + "\r\n\r\n"), kBadGateway);
    EXPECT_EQ(askProxy(a.proxy, "GET http://" + t + "/ HTTP/1.1\r\nHost: " + t + "\r\n\r\n"), kBadGateway);
  }
  // The proxy still serves after the refusals.
  EXPECT_EQ(curl("-x http://" + a.proxy + " http://" + mesh_->BName() + ":8080/hello"), "hello from node-b\n");
  // A name the mesh does not know fails the node's lookup, which the log says; the host map's name
  // was never looked up.
  EXPECT_EQ(askProxy(a.proxy, "CONNECT nosuch.hollin.test:80 HTTP/1.1\r\n\r\n"), kBadGateway);
  const std::string alog = mesh_->ALog();
  EXPECT_NE(alog.find("proxy resolve nosuch.hollin.test: QuillDNS 失败"), std::string::npos);
  EXPECT_NE(alog.find("PROXYREQ begin CONNECT " + std::string(kAlias) + ":80 -> 100.100.100.100:80"),
            std::string::npos);
  EXPECT_EQ(alog.find("proxy resolve " + std::string(kAlias)), std::string::npos);
  for (const auto& [who, log] : {std::pair{"A", alog}, std::pair{"B", mesh_->BLog()}}) {
    SCOPED_TRACE(who);
    EXPECT_EQ(log.find("webClientGetOrInit: initializing web ui"), std::string::npos);
  }
}

// A peer's address written as an IPv4-mapped IPv6 literal is the same peer: both forms reach B
// through the tunnel (B sees A's mesh address), never the namespace's own network, which has no
// route there.
TEST_F(E2E, MappedPeerAddressGoesThroughTheTunnel) {
  ASSERT_NO_FATAL_FAILURE(boot());
  ReadyStatus a;
  ASSERT_NO_FATAL_FAILURE(startReady(&a));
  const std::vector<std::string> hosts = {mesh_->BIPv4(), "[::ffff:" + mesh_->BIPv4() + "]"};
  for (const auto& host : hosts) {
    SCOPED_TRACE(host);
    for (const std::string mode : {"-p ", ""}) {
      SCOPED_TRACE(mode.empty() ? "plain" : "CONNECT");
      std::string who = curl("-x http://" + a.proxy + " " + mode + "-g 'http://" + host + ":8080/whoami'");
      EXPECT_EQ(who.rfind(a.v4 + ":", 0), 0u) << who;
    }
  }
  const std::string log = mesh_->ALog();
  EXPECT_NE(log.find("PROXYREQ begin CONNECT [::ffff:" + mesh_->BIPv4() + "]:8080"), std::string::npos) << log;
}

// More silent connections than the proxy serves at once do not lock a fresh client out, and a
// plain request without a port is dialed on port 80 (closed on B: the proxy's 502).
TEST_F(E2E, SilentClientsDoNotLockTheProxy) {
  ASSERT_NO_FATAL_FAILURE(boot());
  ReadyStatus a;
  ASSERT_NO_FATAL_FAILURE(startReady(&a));
  std::vector<net::ConnPtr> silent;
  for (int i = 0; i < 1100; i++) {
    auto c = net::Dial("tcp", a.proxy);
    ASSERT_TRUE(c.ok()) << i << ": " << c.err().Message();
    silent.push_back(*c);
  }
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(curl("-x http://" + a.proxy + " -p http://" + mesh_->BName() + ":8080/hello"), "hello from node-b\n");
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  std::cerr << "fresh client through the node with 1100 silent connections open: " << took.count() << " ms\n";
  for (auto& c : silent) (void)c->Close();
  EXPECT_EQ(askProxy(a.proxy, "GET http://" + mesh_->BName() + "/ HTTP/1.1\r\nHost: " + mesh_->BName() + "\r\n\r\n"),
            kBadGateway);
  EXPECT_NE(mesh_->ALog().find("PROXYREQ begin GET " + mesh_->BName() + " -> " + mesh_->BIPv4() + ":80"),
            std::string::npos);
}

// Without an auth key the status shows the login URL; a GET of it makes A ready.
TEST_F(E2E, LoginByURL) {
  ASSERT_NO_FATAL_FAILURE(boot(/*loginByURL=*/true));
  ASSERT_EQ(mesh_->Command("start " + mesh_->StartConfig()), "ok");
  static const std::regex withURL(R"re(.*"ready":false,.*"authUrl":"(http://127\.0\.0\.1:[0-9]+/a/[0-9a-f]+)".*)re");
  std::string status, url;
  ASSERT_TRUE(Eventually(
      [&] {
        status = mesh_->Command("status");
        std::smatch m;
        if (!std::regex_match(status, m, withURL)) return false;
        url = m[1];
        return true;
      },
      std::chrono::seconds(60)))
      << status;
  auto pending = mesh_->PendingAuthURLs();
  EXPECT_NE(std::find(pending.begin(), pending.end(), url), pending.end()) << url;
  EXPECT_EQ(mesh_->Command("wait-ready 1", std::chrono::seconds(10)).rfind("timeout {", 0), 0u);
  EXPECT_EQ(curl("'" + url + "'"), "approved\n");
  std::string ready = mesh_->Command("wait-ready 60", std::chrono::seconds(70));
  // The status keeps the run's latest login URL once ready; otherwise it is a ready one.
  const std::string shown = "\"authUrl\":\"" + url + "\"";
  auto at = ready.find(shown);
  ASSERT_NE(at, std::string::npos) << ready;
  ReadyStatus a;
  EXPECT_TRUE(parseReady(ready.replace(at, shown.size(), "\"authUrl\":\"\""), &a)) << ready;
  EXPECT_TRUE(mesh_->PendingAuthURLs().empty());
}

// One A process started and stopped again and again, each time serving a request through its
// proxy: after every stop only B's map poll and relay connection remain, and the process's threads
// (less the pool's idle ones) and descriptors at the last cycle are those of the first.
TEST_F(E2E, StopStartCycles) {
  ASSERT_NO_FATAL_FAILURE(boot());
  // B's connections alone, before A ever started.
  std::vector<std::string> bOnly;
  ASSERT_TRUE(Eventually([&] { return mesh_->LivePolls() == 1; }, std::chrono::seconds(10)));
  bOnly = establishedTCP();
  const int relayBefore = mesh_->RelayConnections();
  Stats first, last;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 1; i <= cycles(); i++) {
    SCOPED_TRACE("cycle " + std::to_string(i));
    // A line a cycle, so a run that takes minutes shows it is alive.
    std::cerr << "cycle " << i << "/" << cycles() << " at "
              << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
              << " s\n";
    ReadyStatus a;
    ASSERT_NO_FATAL_FAILURE(startReady(&a));
    ASSERT_EQ(curl("-x http://" + a.proxy + " http://" + mesh_->BName() + ":8080/hello"), "hello from node-b\n");
    ASSERT_EQ(mesh_->Command("stop"), "ok");
    std::vector<std::string> now;
    ASSERT_TRUE(Eventually(
        [&] {
          now = establishedTCP();
          return mesh_->LivePolls() == 1 && now == bOnly;
        },
        std::chrono::seconds(10)))
        << "live polls " << mesh_->LivePolls() << "\nB alone:\n"
        << joined(bOnly) << "now:\n"
        << joined(now);
    // The baseline once the stop's last tasks have parked their threads: two readings a second
    // apart that agree.
    if (i == 1) {
      Stats prev = parseStats(mesh_->Command("stats"));
      ASSERT_TRUE(Eventually(
          [&] {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            first = parseStats(mesh_->Command("stats"));
            const bool steady = first.threads - first.poolIdle == prev.threads - prev.poolIdle &&
                                first.fds == prev.fds;
            prev = first;
            return steady;
          },
          std::chrono::seconds(30)));
      ASSERT_GE(first.threads, 0);
    } else if (i == cycles()) {
      Stats s;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(45);
      do {
        s = parseStats(mesh_->Command("stats"));
        if (s.threads - s.poolIdle == first.threads - first.poolIdle && s.fds == first.fds) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      } while (std::chrono::steady_clock::now() < end);
      EXPECT_EQ(s.threads - s.poolIdle, first.threads - first.poolIdle) << "threads less the pool's idle ones";
      EXPECT_EQ(s.fds, first.fds) << "descriptors";
      last = s;
    }
  }
  // Every start connected to the relay once more.
  EXPECT_GE(mesh_->RelayConnections() - relayBefore, cycles());
  std::cerr << "cycles " << cycles() << ": threads " << first.threads << " (idle " << first.poolIdle << ") -> "
            << last.threads << " (idle " << last.poolIdle << "), fds " << first.fds << " -> " << last.fds
            << ", heap " << first.heapInUse << " -> " << last.heapInUse << "\n";
}

}  // namespace
}  // namespace hollin
