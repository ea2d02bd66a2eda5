// Serving judged by outside tools: curl is the peer's client and Python's http.server the origin,
// whose email package decodes the identity headers; socat is a unix-socket backend.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/eventually.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/net/sock.h"
#include "base/task.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/serve.h"
#include "net/memnet/memnet.h"
#include "vellcfg/nodecap/nodecap.h"
#include "support/child_process.h"
#include "support/emulation.h"
#include "support/script_process.h"
#include "fixture.h"
#include "serve_fixture.h"
#include "tools.h"
#include "wgengine/filter/filter.h"

namespace hollin::ipnlocal {
namespace {

using netip::MustParseAddrPort;
using TA = LocalBackendTestAccess;

// A loopback door to the serve handler of a port: every connection through it stands for one from
// the peer at src.
class FrontDoor {
 public:
  FrontDoor(LocalBackend* b, netip::AddrPort src, uint16_t port = 80)
      : ln_(*net::Listen("tcp4", "127.0.0.1:0")) {
    wg_.Go("front-door", [ln = ln_, b, src, port] {
      for (;;) {
        auto c = ln->Accept();
        if (!c.ok()) return;
        auto h = b->tcpHandlerForServe(port, src, nullptr);
        if (h) {
          (void)h(*c);  // curl makes one connection at a time
        } else {
          (void)(*c)->Close();
        }
      }
    });
  }
  ~FrontDoor() {
    (void)ln_->Close();
    wg_.Wait();
  }
  std::string Addr() const { return Sprintf("127.0.0.1:%d", ln_->AddrPort().Port()); }
  std::string URL(std::string_view path) const {
    return Sprintf("http://127.0.0.1:%d%s", ln_->AddrPort().Port(), path);
  }

 private:
  std::shared_ptr<net::TCPListener> ln_;
  WaitGroup wg_;
};

class ServeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    HOLLIN_REQUIRE_TOOL("curl --version");
    t = ipnlocaltest::newTestBackend();
    ASSERT_TRUE(t->b) << t->err.Message();
    b = t->b.get();
    ASSERT_FALSE(testing::SetLoggedInProfile(*b));
    // A user's node, a tagged node of the same user, and a user whose display name is not UTF-8.
    auto user = testing::Node(2, "user.example.net.", {"100.64.0.2"});
    user.User = vellcfg::UserID(7);
    auto tagged = testing::Node(3, "tagged.example.net.", {"100.64.0.3"});
    tagged.User = vellcfg::UserID(7);
    tagged.Tags = std::vector<std::string>{"tag:server"};
    auto odd = testing::Node(4, "odd.example.net.", {"100.64.0.4"});
    odd.User = vellcfg::UserID(8);
    auto nm = testing::Map({user, tagged, odd});
    auto zoe = std::make_shared<vellcfg::UserProfile>();
    zoe->ID = vellcfg::UserID(7);
    zoe->LoginName = "zo\xc3\xab@example.com";
    zoe->DisplayName = "Zo\xc3\xab Ny";
    nm->UserProfiles[7] = zoe;
    auto bad = std::make_shared<vellcfg::UserProfile>();
    bad->ID = vellcfg::UserID(8);
    bad->LoginName = "odd@example.com";
    bad->DisplayName = "\xff\xfe";
    nm->UserProfiles[8] = bad;
    b->currentNode()->SetNetMap(nm);

    origin = testsupport::ScriptProcess::Start("tests/ipn/ipnlocal/echo_origin.py", {});
    ASSERT_TRUE(origin) << "echo_origin.py did not start";
    char tmpl[] = "/tmp/hollin-serve-tools-XXXXXX";
    dir = mkdtemp(tmpl);
    std::filesystem::create_directory(dir + "/sub");
    std::ofstream(dir + "/sub/a.txt") << "0123456789";
    ipn::ServeConfig c;
    ASSERT_FALSE(json::Unmarshal(
        Sprintf(R"({"TCP":{"80":{"HTTP":true}},"Web":{"self.tail.example:80":{"Handlers":{
            "/app/":{"Proxy":"127.0.0.1:%s"},
            "/caps/":{"Proxy":"127.0.0.1:%s","AcceptAppCaps":["example.com/cap/files"]},
            "/files/":{"Path":"%s"}}}}})",
                origin->ReadyLine(), origin->ReadyLine(), dir),
        c));
    ASSERT_FALSE(b->SetServeConfig(&c, ""));
  }
  void TearDown() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  // curl's output for args against the door of the peer at src.
  std::string curl(std::string_view src, const std::string& args, std::string_view path) {
    FrontDoor door(b, MustParseAddrPort(src));
    auto [status, out] = testing::RunWithInput(
        "curl -sS --max-time 20 -H 'Host: self.tail.example' " + args + " '" + door.URL(path) + "'",
        "");
    EXPECT_EQ(status, 0) << out;
    return out;
  }
  static bool Has(const std::string& out, const std::string& line) {
    return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
  }

  std::unique_ptr<ipnlocaltest::TestBackend> t;
  LocalBackend* b = nullptr;
  std::unique_ptr<testsupport::ScriptProcess> origin;
  std::string dir;
};

TEST_F(ServeTools, ProxyToHTTPServer) {
  const std::string forged =
      "-H 'X-Forwarded-For: 6.6.6.6' -H 'Corvane-User-Login: evil@example.com' "
      "-H 'Corvane-User-Name: Evil' -H 'Corvane-Ingrail-Request: ?1' "
      "-H 'Corvane-App-Capabilities: {}'";
  struct {
    const char* src;
    std::vector<std::string> has, lacks;
  } cases[] = {
      {"100.64.0.2:1234",
       {"method=GET", "path=/x/y?q=1", "X-Forwarded-For: 100.64.0.2",
        "decoded Corvane-User-Login: zo\xc3\xab@example.com",
        "decoded Corvane-User-Name: Zo\xc3\xab Ny"},
       {}},
      // A tagged node carries no person's identity.
      {"100.64.0.3:1234", {"path=/x/y?q=1", "X-Forwarded-For: 100.64.0.3"},
       {"Corvane-User-Login", "Corvane-User-Name"}},
      // A name that is not UTF-8 arrives empty; the login is plain ASCII, unencoded.
      {"100.64.0.4:1234", {"Corvane-User-Name: ", "Corvane-User-Login: odd@example.com"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    const std::string out = curl(c.src, forged, "/app/x/y?q=1");
    for (const auto& l : c.has) EXPECT_TRUE(Has(out, l)) << l << "\n" << out;
    for (const auto& l : c.lacks) EXPECT_EQ(out.find(l), std::string::npos) << l << "\n" << out;
    for (const char* forgery : {"6.6.6.6", "evil@", "Evil", "Corvane-Ingrail-Request",
                                "Corvane-App-Capabilities"}) {
      EXPECT_EQ(out.find(forgery), std::string::npos) << forgery << "\n" << out;
    }
  }
  // The mount point without its slash reaches the origin's root.
  EXPECT_TRUE(Has(curl("100.64.0.2:1234", "", "/app"), "path=/"));
}

// The capabilities the handler accepts, of those the packet filter grants the peer, as JSON that
// Python reads back; a capability the handler does not accept stays out.
TEST_F(ServeTools, AcceptedCapabilitiesArriveAsJSON) {
  vellcfg::FilterRule rule;
  rule.SrcIPs = std::vector<std::string>{"100.64.0.2"};
  vellcfg::CapGrant g;
  g.Dsts = std::vector<netip::Prefix>{netip::MustParsePrefix("100.64.0.1/32")};
  g.CapMap["example.com/cap/files"] = std::vector<vellcfg::RawMessage>{
      vellcfg::RawMessage(R"({"shares":["docs"]})"), vellcfg::RawMessage("7")};
  g.CapMap["example.com/cap/other"] = std::vector<vellcfg::RawMessage>{vellcfg::RawMessage("1")};
  rule.CapGrant.push_back(g);
  auto [matches, err] = filter::MatchesFromFilterRules({rule});
  ASSERT_FALSE(err) << err.Message();
  std::vector<netip::Prefix> local{netip::MustParsePrefix("100.64.0.1/32")};
  b->currentNode()->filterAtomic().Store(
      filter::New(matches, nullptr, &local, nullptr, nullptr, Discard()));

  const std::string granted = curl("100.64.0.2:1234", "", "/caps/x");
  EXPECT_TRUE(Has(granted, "json Corvane-App-Capabilities: "
                           R"({"example.com/cap/files":[{"shares":["docs"]},7]})"))
      << granted;
  EXPECT_EQ(granted.find("example.com/cap/other"), std::string::npos) << granted;
  // A peer granted nothing gets an empty object; a handler accepting nothing sends no header.
  const std::string none = curl("100.64.0.3:1234", "", "/caps/x");
  EXPECT_TRUE(Has(none, "json Corvane-App-Capabilities: {}")) << none;
  EXPECT_EQ(curl("100.64.0.2:1234", "", "/app/x").find("Corvane-App-Capabilities"),
            std::string::npos);
}

TEST_F(ServeTools, FilesAnswerRangesConditionsAndDirectoryRedirects) {
  const char* src = "100.64.0.2:1234";
  struct {
    std::string args, path, want;
  } cases[] = {
      // The mount point's own redirect, and the file server's for a directory inside it.
      {"-o /dev/null -w '%{http_code} %header{location}'", "/files", "302 /files/"},
      {"-o /dev/null -w '%{http_code} %header{location}'", "/files/sub", "301 /files/sub/"},
      {"-w ' %{http_code}'", "/files/sub/a.txt", "0123456789 200"},
      {"-r 2-4 -w ' %{http_code}'", "/files/sub/a.txt", "234 206"},
      {"-z 'Fri, 01 Jan 2100 00:00:00 GMT' -o /dev/null -w '%{http_code}'", "/files/sub/a.txt",
       "304"},
      {"-o /dev/null -w '%{http_code}'", "/files/sub/missing", "404"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(curl(src, c.args, c.path), c.want) << c.args << " " << c.path;
  }
}

// A service's TCP forward counts its bytes per service, each way, in the user metrics that
// Prometheus reads; socat is the service's backend.
TEST_F(ServeTools, VIPServiceCountsBytesBothWays) {
  HOLLIN_REQUIRE_TOOL("socat -V");
  testsupport::ChildProcess echo;
  const int port = testsupport::StartOnFreePort(echo, [](int port) -> std::vector<std::string> {
    return {"/usr/bin/socat", Sprintf("TCP-LISTEN:%d,bind=127.0.0.1,fork", port), "EXEC:cat"};
  });
  ASSERT_NE(port, 0);
  auto self = testing::Node(1, "self.example.net.", {"100.64.0.1"});
  self.CapMap[std::string(nodecap::ServiceHost)] =
      std::vector<vellcfg::RawMessage>{vellcfg::RawMessage(R"({"svc:web":["100.100.5.1"]})")};
  b->currentNode()->SetNetMap(testing::Map({testing::Node(2, "user.example.net.", {"100.64.0.2"})},
                                           self));
  ipn::ServeConfig c;
  ASSERT_FALSE(json::Unmarshal(
      Sprintf(R"({"Services":{"svc:web":{"TCP":{"5000":{"TCPForward":"127.0.0.1:%d"}}}}})", port),
      c));
  ASSERT_FALSE(b->SetServeConfig(&c, ""));
  auto h = b->tcpHandlerForVIPService(MustParseAddrPort("100.100.5.1:5000"),
                                      MustParseAddrPort("100.64.0.2:1234"));
  ASSERT_TRUE(h);
  auto pair = memnet::NewConn("vip", 1 << 20);
  WaitGroup wg;
  wg.Go("vip-handler", [h, c = pair.second] { (void)h(c); });
  const std::string sent(3000, 'v');
  ASSERT_TRUE(pair.first->Write(AsBytes(std::string_view(sent))).ok());
  std::string got(sent.size(), 0);
  ASSERT_FALSE(
      io::ReadFull(*pair.first, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
  EXPECT_EQ(got, sent);
  (void)pair.first->Close();
  wg.Wait();
  // The handler returns on the first direction to end; the other counts its last write after
  // the peer may already have read it. Waited for by the counts themselves: the backend's other
  // tasks need not be idle.
  std::string prom;
  EXPECT_TRUE(Eventually([&] {
    prom.clear();
    t->sys->UserMetricsRegistry().WritePrometheus(prom);
    return prom.find("corvaned_serve_inbound_bytes_total{service=\"svc:web\"} 3000\n") != std::string::npos &&
           prom.find("corvaned_serve_outbound_bytes_total{service=\"svc:web\"} 3000\n") != std::string::npos;
  })) << prom;
}

// A listening unix socket at path, standing for the node's own local-API socket.
struct unixListener {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  explicit unixListener(const std::string& path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << path;
    EXPECT_EQ(::listen(fd, 8), 0);
  }
  ~unixListener() { ::close(fd); }
  // Whether the first connection waiting is the probe this makes now, so nothing connected before.
  bool NothingConnected(const std::string& path) {
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    bool sent = ::connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
                ::write(probe, "P", 1) == 1;
    int c = sent ? ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    char b = 0;
    const bool first = c >= 0 && ::read(c, &b, 1) == 1 && b == 'P';
    if (c >= 0) ::close(c);
    ::close(probe);
    return first;
  }
};

TEST_F(ServeTools, UnixBackends) {
  HOLLIN_REQUIRE_TOOL("socat -V");
  // A socat echo backend, reached through a TCP forward of port 5000.
  const std::string back = dir + "/back.sock";
  testsupport::ChildProcess socat;
  ASSERT_TRUE(socat.Start({"/usr/bin/socat", "UNIX-LISTEN:" + back + ",fork", "EXEC:cat"}));
  // The socket file appears at bind, a moment before socat listens: wait until it accepts.
  auto accepting = [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", back.c_str());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
  };
  ASSERT_TRUE(Eventually([&] { return accepting() || !socat.Running(); }));
  ASSERT_TRUE(accepting()) << "socat exited";
  ipn::ServeConfig c;
  ASSERT_FALSE(json::Unmarshal(
      Sprintf(R"({"TCP":{"5000":{"TCPForward":"unix:%s"}}})", back), c));
  ASSERT_FALSE(b->SetServeConfig(&c, ""));
  {
    FrontDoor door(b, MustParseAddrPort("100.64.0.2:1234"), 5000);
    auto conn = net::Dial("tcp", door.Addr());
    ASSERT_TRUE(conn.ok()) << conn.err().Message();
    ASSERT_TRUE((*conn)->Write(AsBytes(std::string_view("through socat\n"))).ok());
    std::string got(14, 0);
    ASSERT_FALSE(
        io::ReadFull(**conn, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
    EXPECT_EQ(got, "through socat\n");
    (void)(*conn)->Close();
  }
  socat.Stop();

  // The node's own socket: by a symlink it is refused before any connection is made; a socket
  // that was bound at its path and moved is refused by the connected peer's name.
  const std::string own = dir + "/own.sock", link = dir + "/link.sock";
  unixListener l(own);
  std::filesystem::create_symlink(own, link);
  ipnlocaltest::LogSink sink;
  const Logf logf = sink.logf();
  auto r = dialServeUnixSocket(Background(), own, link, logf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.err(), errServeToOwnSocket()));
  EXPECT_EQ(r.err().Message(), "cannot proxy to corvaned socket");
  EXPECT_TRUE(l.NothingConnected(own));
  const std::string moved = dir + "/moved.sock";
  std::filesystem::rename(own, moved);
  r = dialServeUnixSocket(Background(), own, moved, logf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.err(), errServeToOwnSocket()));
  const auto lines = sink.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], Sprintf("serve: refusing to proxy to the corvaned socket \"%s\"", link));
  EXPECT_EQ(lines[1],
            Sprintf("serve: refusing connected unix backend peer \"%s\": it is the corvaned socket",
                    own));
}

// Kernels before 5.6 have no openat2: the unix backends then dial by path, and the node's own
// socket is still refused. The case runs in a copy of this program whose openat2 answers ENOSYS.
constexpr char kNoOpenat2Child[] = "HOLLIN_SERVE_NO_OPENAT2_CHILD";

TEST(ServeUnix, WithoutOpenat2) {
  if (testsupport::UnderUserEmulation()) return;  // seccomp filters the emulator's own calls
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  auto [status, out] = testing::RunWithInput(
      Sprintf("%s=1 '%s' --gtest_filter=ServeUnixChild.* 2>&1", kNoOpenat2Child, self), "");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
}

// Does its work only in the copy started above.
TEST(ServeUnixChild, DialsByPath) {
  if (!std::getenv(kNoOpenat2Child)) return;
  sock_filter prog[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog fprog{static_cast<unsigned short>(std::size(prog)), prog};
  ASSERT_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
  ASSERT_EQ(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &fprog), 0);

  char tmpl[] = "/tmp/hollin-serve-unix-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string back = dir + "/back.sock", own = dir + "/own.sock", link = dir + "/link.sock";
  unixListener backend(back), node(own);
  std::filesystem::create_symlink(own, link);
  EXPECT_EQ(pinUnixSocketPath(back), -1) << "openat2 still answers";
  ipnlocaltest::LogSink sink;
  auto c = dialServeUnixSocket(Background(), own, back, sink.logf());
  ASSERT_TRUE(c.ok()) << c.err().Message();
  int accepted = ::accept4(backend.fd, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(accepted, 0);
  if (accepted >= 0) ::close(accepted);
  (void)(*c)->Close();
  auto r = dialServeUnixSocket(Background(), own, link, sink.logf());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.err(), errServeToOwnSocket()));
  EXPECT_TRUE(node.NothingConnected(own));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace hollin::ipnlocal
