// The peer API as outside clients see it (curl over HTTP/1 and h2c, promtool on its metrics), and
// the kernel's socket tables showing that it opens no listener of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "base/fmt.h"
#include "local_services.h"
#include "tools.h"
#include "vellcfg/nodecap/nodecap.h"

namespace hollin::ipnlocal {
namespace {

using namespace localservices;

// Runs curl on url with the peer API's Host: (body, "<HTTP version> <status>").
std::pair<std::string, std::string> curl(const std::string& flags, const std::string& url) {
  auto [st, out] = testing::RunWithInput(
      Sprintf("curl -sS -m 5 -H 'Host: 100.64.0.1:1' %s -w '\\n%%{http_version} %%{http_code}' '%s'",
              flags, url),
      "");
  auto nl = out.rfind('\n');
  if (st != 0 || nl == std::string::npos) return {out, "curl failed"};
  return {out.substr(0, nl), out.substr(nl + 1)};
}

TEST(PeerAPIOverLoopback, CurlGetsTheGreetingOverHTTP1AndH2C) {
  HOLLIN_REQUIRE_TOOL("curl --version");
  PeerAPIRoad road;
  ASSERT_NO_FATAL_FAILURE(road.Start(PeerAPIRoad::Self()));
  LoopbackPeerAPI srv(road.ln, PeerAPIRoad::Peer(10), "Peer <One>");
  ASSERT_TRUE(srv.ln);
  const std::string greeting =
      "<html>\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<body>\n<h1>Hello, Peer &lt;One&gt; (100.64.0.2)</h1>\nThis is my Corvane device. Your "
      "device is peer.\n<p>You are the owner of this node.\n";
  const struct {
    const char* flags;
    const char* want;
  } cases[] = {{"--http1.1", "1.1 200"}, {"--http2-prior-knowledge", "2 200"}};
  for (const auto& c : cases) {
    auto [body, status] = curl(c.flags, srv.URL("/"));
    EXPECT_EQ(status, c.want) << c.flags << "\n" << body;
    EXPECT_EQ(body, greeting) << c.flags;
  }
}

TEST(PeerAPIOverLoopback, MetricsPassPromtool) {
  HOLLIN_REQUIRE_TOOL("curl --version");
  HOLLIN_REQUIRE_TOOL("promtool --version");
  auto self = PeerAPIRoad::Self();
  self.CapMap[std::string(nodecap::Debug)] = {};
  PeerAPIRoad road;
  ASSERT_NO_FATAL_FAILURE(road.Start(self));
  LoopbackPeerAPI srv(road.ln, PeerAPIRoad::Peer(10));
  ASSERT_TRUE(srv.ln);
  // A refused request, so the peer API's own counter has a sample.
  EXPECT_EQ(curl("-H 'Referer: x'", srv.URL("/")).second, "1.1 403");

  auto [text, status] = curl("--http2-prior-knowledge", srv.URL("/v0/metrics"));
  ASSERT_EQ(status, "2 200") << text;
  EXPECT_NE(text.find("\npeerapi_invalid_requests "), std::string::npos) << text;
  auto [st, lint] = testing::RunWithInput("promtool check metrics", text);
  // Client metric names and their help-less form are fixed, so promtool's naming lints (status 3:
  // "_total" or "_count" suffixes, no help text) and only those are expected; a format error is
  // status 1.
  EXPECT_TRUE(st == 0 || st == 3) << st << "\n" << lint << "\n---\n" << text;
  std::istringstream lines(lint);
  for (std::string l; std::getline(lines, l);) {
    const bool naming = l.ends_with(" no help text") ||
                        (l.ends_with("\" suffix") && l.find(" metrics should ") != std::string::npos);
    EXPECT_TRUE(naming) << l;
  }
}

// This process's listening TCP sockets in the kernel's tables, as "tcp 0100007F:1F90" or
// "tcp6 ...": the entries in state 0A whose inode is one of our descriptors.
std::set<std::string> ownKernelListeners() {
  namespace fs = std::filesystem;
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    const std::string t = fs::read_symlink(e.path(), lec).string();
    if (!lec && t.starts_with("socket:[") && t.ends_with("]")) inodes.insert(t.substr(8, t.size() - 9));
  }
  std::set<std::string> out;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in(std::string("/proc/self/net/") + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && inodes.count(inode)) out.insert(std::string(table) + " " + local);
    }
  }
  return out;
}

bool hasPort(const std::set<std::string>& ls, uint16_t port) {
  const std::string suffix = Sprintf(":%04X", port);
  for (const auto& l : ls) {
    if (l.ends_with(suffix)) return true;
  }
  return false;
}

TEST(PeerAPIListeners, OpenNoKernelListener) {
  PeerAPIRoad road;
  const auto before = ownKernelListeners();
  {
    // The probe sees this process's own listeners of both families.
    auto l4 = net::Listen("tcp", "127.0.0.1:0");
    auto l6 = net::Listen("tcp", "[::1]:0");
    ASSERT_TRUE(l4.ok() && l6.ok());
    const auto with = ownKernelListeners();
    EXPECT_EQ(with.size(), before.size() + 2);
    EXPECT_TRUE(hasPort(with, (*l4)->AddrPort().Port()));
    EXPECT_TRUE(hasPort(with, (*l6)->AddrPort().Port()));
    (void)(*l4)->Close();
    (void)(*l6)->Close();
  }
  ASSERT_NO_FATAL_FAILURE(road.Start(PeerAPIRoad::Self()));
  ASSERT_NE(road.ln->port, 0);
  const auto after = ownKernelListeners();
  EXPECT_EQ(after, before);
  EXPECT_FALSE(hasPort(after, road.ln->port));
}

}  // namespace
}  // namespace hollin::ipnlocal
