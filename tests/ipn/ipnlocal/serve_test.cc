// Serving: the configuration's storage and ETag, validation, TCP forwards with PROXY headers, web
// handlers over the file server, ingress of the empty configuration, listener close/run races.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/io/io.h"
#include "base/http/fileserver.h"
#include "base/json/json.h"
#include "base/net/oneconn.h"
#include "base/net/sock.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/ipnlocal/peerapi.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/serve.h"
#include "ipn/ipnlocal/serve_access.h"
#include "net/memnet/memnet.h"
#include "vellcfg/peercap/peercap.h"
#include "fixture.h"
#include "serve_fixture.h"
#include "tools.h"
#include "support/response_recorder.h"

namespace hollin::ipnlocal {
namespace {

using ipnlocaltest::newTestBackend;
using netip::MustParseAddrPort;
using TA = LocalBackendTestAccess;

// The tag of a stored {} differs from kNullTag, the tag when nothing is stored. A caller can thus
// make a write conditional on there being no configuration at all.
constexpr std::string_view kEmptyTag = "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";
constexpr std::string_view kNullTag = "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b";

// Plays a client against one handler and returns the bytes it answered, or an empty string if
// reading fails. The handler runs on its own thread because ReadAll returns only when the
// handler's side closes, so requests should ask for the connection to be closed.
std::string roundTrip(const TCPConnHandler& h, const std::string& req) {
  auto pair = memnet::NewConn("t", 1 << 20);
  std::thread t([&] { (void)h(pair.second); });
  (void)pair.first->Write(AsBytes(std::string_view(req)));
  auto all = io::ReadAll(*pair.first);
  (void)pair.first->Close();
  t.join();
  return all.ok() ? *all : std::string();
}

// extra goes before the blank line that ends the headers, so it must be whole header lines, each
// with its own CRLF, such as "Range: bytes=2-4\r\n".
std::string serveGet(std::string_view path, std::string extra = "") {
  return Sprintf("GET %s HTTP/1.1\r\nHost: self\r\nConnection: close\r\n%s\r\n", path, extra);
}

class ServeTest : public ::testing::Test {
 protected:
  // Logs in a profile and installs an empty map, both of which a serve configuration needs: the
  // profile gives the storage key and the setter refuses without a map. A fatal failure here keeps
  // the test body from running.
  void SetUp() override {
    t = newTestBackend();
    ASSERT_TRUE(t->b) << t->err.Message();
    b = t->b.get();
    ASSERT_FALSE(testing::SetLoggedInProfile(*b));
    b->currentNode()->SetNetMap(testing::Map({}));
  }
  std::string key() { return "_serve/" + std::string(b->CurrentProfile().ID()); }
  // Parses j and stores it through the backend. The tests call it repeatedly without an etag to
  // replace whatever is there; with one, the write succeeds only if the tag matches the current
  // configuration.
  Error set(std::string_view j, std::string_view etag = "") {
    ipn::ServeConfig c;
    EXPECT_FALSE(json::Unmarshal(j, c)) << j;
    return b->SetServeConfig(&c, etag);
  }
  std::unique_ptr<ipnlocaltest::TestBackend> t;
  // Borrowed from t, which owns the backend.
  LocalBackend* b = nullptr;
};

TEST_F(ServeTest, EmptyConfigIsStoredWithItsETag) {
  auto before = b->ServeConfigETag();
  ASSERT_TRUE(before.ok());
  EXPECT_FALSE(before->first.Valid());
  EXPECT_EQ(before->second, kNullTag);

  // kNullTag is the tag just read, so the write is accepted. The same tag is used again further
  // down, where it is out of date and must be refused.
  ASSERT_FALSE(set("{}", kNullTag));
  auto raw = t->store->ReadState(key());
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(std::string(raw->begin(), raw->end()), "{}");
  {
    HOLLIN_REQUIRE_TOOL("jq --version");
    // A second JSON parser reads the stored bytes and prints them in compact form. jq adds the
    // newline that the expected text ends with.
    auto [st, out] = testing::RunWithInput("jq -c .", std::string(raw->begin(), raw->end()));
    EXPECT_EQ(st, 0);
    EXPECT_EQ(out, "{}\n");
  }
  auto after = b->ServeConfigETag();
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->first.Valid());
  EXPECT_EQ(after->second, kEmptyTag);
  EXPECT_FALSE(TA::interceptsTCPPort(*b, 443));
  EXPECT_TRUE(b->VIPServices().empty());
  EXPECT_EQ(vipServiceHash(t->logs.logf(), {}), "");

  // The write count is taken before the refused update and compared after it, so a write that was
  // made and then undone would also be noticed.
  const int writes = t->store->Writes(key());
  Error err = set(R"({"TCP":{"443":{"HTTPS":true}}})", kNullTag);
  EXPECT_TRUE(Is(err, ErrServeConfigETagMismatch())) << err.Message();
  EXPECT_EQ(t->store->Writes(key()), writes);

  bool reset = false;
  // With {} stored no host is configured for ingress, so the backend must call the reset callback.
  // The connection getter has nothing to give.
  b->HandleIngressTCPConn({}, "self.tail.example:443", MustParseAddrPort("1.2.3.4:5"),
                          [] { return std::pair<net::ConnPtr, bool>{nullptr, false}; },
                          [&] { reset = true; });
  EXPECT_TRUE(reset);
  EXPECT_TRUE(t->logs.Has("got ingress conn for unconfigured \"self.tail.example:443\"; rejecting"));
}

TEST_F(ServeTest, BadStoredValueIsLoggedOnce) {
  ASSERT_FALSE(set(R"({"TCP":{"443":{"HTTPS":true}}})"));
  ASSERT_TRUE(b->ServeConfig().Valid());
  // Writes a cut-off JSON value straight to the store, behind the backend's back, so it is noticed
  // at the next reload.
  ASSERT_FALSE(t->store->WriteState(key(), ipn::StateBytes("{\"TCP\":")));
  const std::string line = Sprintf("invalid ServeConfig %q in StateStore: ", key());
  // The configuration must be invalid after each reload, not left at the last good one, while the
  // log line appears once for the same bad value.
  for (int i = 0; i < 3; i++) {
    TA::reloadServeConfig(*b);
    EXPECT_FALSE(b->ServeConfig().Valid());
  }
  EXPECT_EQ(t->logs.Count(line), 1);
  // A good value is read again.
  ASSERT_FALSE(t->store->WriteState(key(), ipn::StateBytes("{}")));
  TA::reloadServeConfig(*b);
  EXPECT_TRUE(b->ServeConfig().Valid());
  EXPECT_EQ(t->logs.Count(line), 1);
}

TEST_F(ServeTest, VIPServiceHash) {
  EXPECT_EQ(vipServiceHash(t->logs.logf(), {}), "");
  // Ports 443 and 444 have different handlers, HTTPS and a TCP forward, yet merge into one range
  // because they are adjacent. Port 80 stays a range of its own, so three ports give two ranges.
  ASSERT_FALSE(set(R"({"Services":{"svc:web":{"TCP":{"80":{"HTTP":true},"443":{"HTTPS":true},)"
                   R"("444":{"TCPForward":"127.0.0.1:9"}}}}})"));
  auto list = b->VIPServices();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, vellcfg::ServiceName("svc:web"));
  ASSERT_TRUE(list[0].Ports);
  struct {
    uint16_t first, last;
  } want[] = {{80, 80}, {443, 444}};
  ASSERT_EQ(list[0].Ports->size(), std::size(want));
  for (size_t i = 0; i < std::size(want); i++) {
    // 6 is the IP protocol number of TCP.
    EXPECT_EQ((*list[0].Ports)[i].Proto, 6);
    EXPECT_EQ((*list[0].Ports)[i].Ports.First, want[i].first);
    EXPECT_EQ((*list[0].Ports)[i].Ports.Last, want[i].last);
  }
  // The SHA-256 of the list's JSON and a newline, worked by hashlib.
  HOLLIN_REQUIRE_TOOL("/usr/bin/python3 -c 'import hashlib'");
  // The hashed text is written out by hand, so a change in field names, field order or range
  // format changes the hash and fails here. end="" keeps print from adding a newline to the
  // digest.
  auto [st, out] = testing::RunWithInput(
      "/usr/bin/python3 -c 'import hashlib,sys; print(hashlib.sha256(sys.stdin.buffer.read()).hexdigest(), end=\"\")'",
      R"([{"Name":"svc:web","Ports":["tcp:80","tcp:443-444"],"Active":false}])" "\n");
  ASSERT_EQ(st, 0) << out;
  EXPECT_EQ(vipServiceHash(t->logs.logf(), list), out);
}

// Everything the peer API answered to req from peer 2 (user 2) holding caps.
std::string peerAPIAs(LocalBackend& b, const std::string& req, vellcfg::PeerCapMap caps) {
  TA::initPeerAPIListener(b);
  // Without a listener the function returns a message in place of a response, so the caller's
  // status comparison fails and prints the reason.
  auto lns = TA::peerAPIListeners(b);
  if (lns.empty()) return "no peer API listener";
  auto peer = testing::Node(2, "peer.example.net.", {"100.64.0.2"});
  peer.User = vellcfg::UserID(2);
  auto pv = vellcfg::NodeView(std::make_shared<const vellcfg::Node>(std::move(peer)));
  vellcfg::UserProfile up;
  up.ID = vellcfg::UserID(2);
  auto pair = memnet::NewConn("t", 1 << 20);
  // Serves the connection as if peer 2 had opened it, with no real dial. The lambda is mutable
  // because it moves its captured end of the pipe into ServeConnAs.
  std::thread th([l = lns[0], pv, up, c = pair.second, caps]() mutable {
    l->ServeConnAs(MustParseAddrPort("100.64.0.2:4321"), pv, up, std::move(c), [caps] { return caps; });
  });
  (void)pair.first->Write(AsBytes(std::string_view(req)));
  auto all = io::ReadAll(*pair.first);
  (void)pair.first->Close();
  th.join();
  return all.ok() ? *all : std::string();
}

// Content-Length is 0, so after is not a request body: those bytes follow the headers and belong
// to the stream that starts once the connection is switched. headers must be whole lines ending in
// CRLF.
std::string ingressRequest(std::string_view method, std::string_view headers, std::string_view after = "") {
  return Sprintf("%s /v0/ingress HTTP/1.1\r\nHost: peer\r\nConnection: close\r\nContent-Length: 0\r\n%s\r\n%s", method,
                 headers, after);
}

TEST_F(ServeTest, IngressRoute) {
  // A backend that answers the first four bytes it gets and closes.
  auto ln = *net::Listen("tcp4", "127.0.0.1:0");
  // Serves a single connection. If the test ends early, closing the listener makes Accept fail and
  // the thread returns.
  std::thread echo([ln] {
    auto c = ln->Accept();
    if (!c) return;
    std::string got(4, '\0');
    if (!io::ReadFull(**c, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()))) {
      (void)io::WriteString(**c, "pong:" + got);
    }
    (void)(*c)->Close();
  });
  // Ends the echo thread on every way out of the test, a failed ASSERT included. The listener is
  // closed first because the thread may still be waiting in Accept and the join would then not
  // return.
  struct joinOnExit {
    std::shared_ptr<net::TCPListener> ln;
    std::thread& th;
    ~joinOnExit() {
      (void)ln->Close();
      th.join();
    }
  } done{ln, echo};
  vellcfg::PeerCapMap ingress;
  ingress[std::string(peercap::Ingress)] = {};
  const std::string good = "Corvane-Ingress-Src: 203.0.113.7:5555\r\nCorvane-Ingress-Target: self.example.net:443\r\n";

  ASSERT_FALSE(set("{}"));
  // The first six rows each break one requirement and meet the others, so the answer names the
  // check that refused. The last request is well formed and is turned down because the stored {}
  // allows no ingress.
  struct {
    std::string method, headers;
    bool cap;
    int status;
    std::string body;
  } cases[] = {
      {"POST", good, false, 403, "denied; no ingress cap\n"},
      {"GET", good, true, 405, "only POST allowed\n"},
      {"POST", "Corvane-Ingress-Target: self.example.net:443\r\n", true, 400, "Corvane-Ingress-Src header not set\n"},
      {"POST", "Corvane-Ingress-Src: 203.0.113.7\r\nCorvane-Ingress-Target: self.example.net:443\r\n", true, 400,
       "Corvane-Ingress-Src header invalid; want ip:port\n"},
      {"POST", "Corvane-Ingress-Src: 203.0.113.7:5555\r\n", true, 400, "Corvane-Ingress-Target header not set\n"},
      {"POST", "Corvane-Ingress-Src: 203.0.113.7:5555\r\nCorvane-Ingress-Target: self.example.net\r\n", true, 400,
       "Corvane-Ingress-Target header invalid; want host:port\n"},
      {"POST", good, true, 403, "denied\n"},  // {} allows no ingress
  };
  for (const auto& c : cases) {
    auto resp = peerAPIAs(*b, ingressRequest(c.method, c.headers), c.cap ? ingress : vellcfg::PeerCapMap{});
    SCOPED_TRACE(c.method + " " + c.headers);
    // rfind with position 0 can match only at the start, so this tests that the response begins
    // with the status line.
    EXPECT_EQ(resp.rfind(Sprintf("HTTP/1.1 %d ", c.status), 0), 0u) << resp;
    auto i = resp.find("\r\n\r\n");
    EXPECT_EQ(i == std::string::npos ? "" : resp.substr(i + 4), c.body);
  }

  // The AllowIngrail key must equal the host and port in the Corvane-Ingress-Target header, and
  // port 443 must have a handler. Here it forwards to the echo thread.
  ASSERT_FALSE(set(Sprintf(R"({"TCP":{"443":{"TCPForward":"127.0.0.1:%d"}},"AllowIngrail":{"self.example.net:443":true}})",
                           ln->AddrPort().Port())));
  // "ping" is sent in the same write as the request, so the server may already have read it along
  // with the headers. The pong shows that such early bytes still reach the backend.
  auto resp = peerAPIAs(*b, ingressRequest("POST", good, "ping"), ingress);
  EXPECT_EQ(resp, "HTTP/1.1 101 Switching Protocols\r\n\r\npong:ping");
}

TEST_F(ServeTest, SetterNeedsAMap) {
  // SetUp installed a map. Removing it isolates the check that refuses even an empty
  // configuration.
  b->currentNode()->SetNetMap(nullptr);
  EXPECT_EQ(set("{}").Message(), "netMap is nil");
}

TEST(ServeValidation, Table) {
  struct {
    // A row goes from existing to incoming, and want is the error or "" if the change is allowed.
    // An empty existing is passed as a null pointer, meaning no configuration yet, which differs
    // from a parsed {}.
    std::string existing, incoming, want;
  } cases[] = {
      {"", R"({"Services":{"svc:a":{"Tun":true,"TCP":{"80":{"HTTP":true}}}}})",
       "cannot configure TUN mode in combination with TCP or web handlers for svc:a"},
      {R"({"TCP":{"443":{"HTTPS":true}}})", R"({"TCP":{"443":{"TCPForward":"127.0.0.1:9"}}})",
       R"(want to serve "tcp", but port 443 is already serving "https")"},
      {R"({"TCP":{"443":{"HTTPS":true}}})", R"({"Foreground":{"s1":{"TCP":{"443":{"HTTPS":true}}}}})",
       "listener already exists for port 443"},
      {R"({"Foreground":{"s1":{"TCP":{"8443":{"HTTPS":true}}}}})",
       R"({"TCP":{"8443":{"HTTPS":true}},"Foreground":{"s1":{"TCP":{"8443":{"HTTPS":true}}}}})",
       "foreground listener already exists for port 8443"},
      {R"({"Services":{"svc:a":{"TCP":{"80":{"HTTP":true}}}}})", R"({"Services":{"svc:a":{"Tun":true}}})",
       "cannot turn on TUN mode with existing TCP or web handlers for svc:a"},
      {R"({"Services":{"svc:a":{"Tun":true}}})", R"({"Services":{"svc:a":{"TCP":{"80":{"HTTP":true}}}}})",
       "cannot add TCP or web handlers as TUN mode is enabled for svc:a"},
      {R"({"TCP":{"443":{"HTTPS":true}}})", R"({"TCP":{"443":{"HTTPS":true},"80":{"HTTP":true}}})", ""},
  };
  for (const auto& c : cases) {
    ipn::ServeConfig ex, in;
    if (!c.existing.empty()) {
      ASSERT_FALSE(json::Unmarshal(c.existing, ex));
    }
    ASSERT_FALSE(json::Unmarshal(c.incoming, in));
    // The rows cover conflicts inside the new configuration and conflicts with the old one. The
    // last row keeps 443 with the same type and adds 80, which passes: an unchanged background
    // port does not conflict with itself.
    Error err = validateServeConfigUpdate(c.existing.empty() ? nullptr : &ex, &in);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.incoming;
  }
}

TEST(ServeHelpers, Tables) {
  struct {
    std::string in, url;
    bool insecure;
  } targets[] = {
      {"8080", "http://127.0.0.1:8080", false},
      {"backend:9000", "http://backend:9000", false},
      {"https+insecure://10.0.0.5", "https://10.0.0.5", true},
      {"unix:/run/x.sock", "unix:/run/x.sock", false},
  };
  for (const auto& c : targets) {
    auto [u, ins] = expandProxyArg(c.in);
    EXPECT_EQ(u, c.url);
    EXPECT_EQ(ins, c.insecure);
  }
  EXPECT_EQ(parseRedirectWithCode("307:/x"), std::make_pair(307, std::string("/x")));
  // "30" has too few digits and 999 is no redirect status, so neither counts as a code. The whole
  // string, prefix included, becomes the target with the default 302.
  EXPECT_EQ(parseRedirectWithCode("30:/x"), std::make_pair(302, std::string("30:/x")));
  EXPECT_EQ(parseRedirectWithCode("999:/x"), std::make_pair(302, std::string("999:/x")));
  EXPECT_EQ(encCorvaneHeaderValue("Ann"), "Ann");
  // Text outside ASCII becomes a MIME Q-encoded word: the bytes C3 AB turn into =C3=AB and the
  // space into an underscore. Input that is not valid UTF-8, such as the lone FF byte below, gives
  // an empty value.
  EXPECT_EQ(encCorvaneHeaderValue("Zo\xc3\xab \xc3\x9c"), "=?utf-8?q?Zo=C3=AB_=C3=9C?=");
  EXPECT_EQ(encCorvaneHeaderValue("bad\xff"), "");
}

TEST_F(ServeTest, ForwardWithProxyHeaderV2) {
  auto ln = *net::Listen("tcp4", "127.0.0.1:0");
  const uint16_t port = ln->AddrPort().Port();
  std::string got;
  // Reads until end of stream, so it finishes only if the forwarder passes on the client's close.
  // got is written on this thread and read after the join.
  std::thread sink([&] {
    auto c = ln->Accept();
    if (!c) return;
    auto all = io::ReadAll(**c);
    if (all) got = *all;
    (void)(*c)->Close();
  });
  ASSERT_FALSE(set(Sprintf(R"({"TCP":{"9000":{"TCPForward":"127.0.0.1:%d","ProxyProtocol":2}}})", port)));
  auto h = b->tcpHandlerForServe(9000, MustParseAddrPort("100.64.0.2:1234"), nullptr);
  ASSERT_TRUE(h);
  auto pair = memnet::NewConn("t", 1 << 16);
  std::thread th([&] { (void)h(pair.second); });
  (void)pair.first->Write(AsBytes(std::string_view("hello")));
  (void)pair.first->Close();
  th.join();
  sink.join();
  (void)ln->Close();
  // 16 bytes of fixed header, 12 bytes of addresses (two of 4 bytes and two 2-byte ports) and the
  // 5 bytes of "hello", 33 in all.
  ASSERT_EQ(got.size(), 16u + 12u + 5u);
  // The length is given explicitly because the signature contains a zero byte, where a plain C
  // string would end.
  EXPECT_EQ(got.substr(0, 12), std::string("\r\n\r\n\0\r\nQUIT\n", 12));
  // The high half is the protocol version, 2, and the low half the PROXY command. The next byte,
  // 0x11, stands for TCP over IPv4.
  EXPECT_EQ(uint8_t(got[12]), 0x21);
  EXPECT_EQ(uint8_t(got[13]), 0x11);
  // Addresses are in network byte order: 64 40 00 02 is the client, 100.64.0.2. The destination
  // that follows is 100.64.0.1.
  EXPECT_EQ(got.substr(16, 4), std::string("\x64\x40\x00\x02", 4));
  EXPECT_EQ(got.substr(20, 4), std::string("\x64\x40\x00\x01", 4));
  // The destination port, high byte first, after the source port in bytes 24 and 25. It is the
  // backend's port, not the served 9000; for 40000 the bytes would be 9C 40.
  EXPECT_EQ((uint8_t(got[26]) << 8) | uint8_t(got[27]), port);
  EXPECT_EQ(got.substr(28), "hello");
}

TEST_F(ServeTest, ForwardFailures) {
  // A refused backend closes the client at once.
  auto closed = *net::Listen("tcp4", "127.0.0.1:0");
  // Listening on port 0 and closing again yields a port that was just free, so the forward's dial
  // is refused.
  const uint16_t port = closed->AddrPort().Port();
  (void)closed->Close();
  ASSERT_FALSE(set(Sprintf(R"({"TCP":{"9001":{"TCPForward":"127.0.0.1:%d"}}})", port)));
  auto h = b->tcpHandlerForServe(9001, MustParseAddrPort("100.64.0.2:1234"), nullptr);
  ASSERT_TRUE(h);
  EXPECT_EQ(roundTrip(h, "hello"), "");
  EXPECT_TRUE(t->logs.Has(Sprintf("localbackend: failed to TCP proxy port 9001 (from 100.64.0.2:1234) to 127.0.0.1:%d", port)));

  // A PROXY header needs a TCP backend.
  auto client = memnet::NewConn("c", 1 << 10);
  auto backend = memnet::NewConn("b", 1 << 10);
  // Called directly with a ready backend connection, so the error comes from the unix: target and
  // not from a failed dial.
  Error err = forwardTCPWithProxyProtocol(*b, client.second, backend.second, 1,
                                          MustParseAddrPort("100.64.0.2:1234"), 9002, "unix:/run/x.sock");
  EXPECT_EQ(err.Message(), "PROXY protocol is not supported with non-TCP backend unix:/run/x.sock");
}

TEST_F(ServeTest, WebHandlersStayBeneathTheRoot) {
  char tmpl[] = "/tmp/hollin-serve-XXXXXX";
  // mkdtemp replaces the X characters in place, which is why tmpl is a writable array and not a
  // pointer to a literal.
  std::string dir = mkdtemp(tmpl);
  std::ofstream(dir + "/a.txt") << "0123456789";
  // A link inside the served directory that leads out of it. It tests that opening a file is
  // confined to the root even when the path contains no dot segments.
  std::filesystem::create_directory_symlink("/etc", dir + "/etc");
  ASSERT_FALSE(set(Sprintf(R"({"TCP":{"80":{"HTTP":true}},"Web":{"self.tail.example:80":{"Handlers":{
      "/":{"Text":"root"},
      "/files/":{"Path":"%s"},
      "/r1":{"Redirect":"301:https://${HOST}${REQUEST_URI}"}}}}})", dir)));
  auto h = b->tcpHandlerForServe(80, MustParseAddrPort("100.64.0.2:1234"), nullptr);
  ASSERT_TRUE(h);
  // Both range ends are inclusive, so bytes=2-4 of "0123456789" gives "234". In the redirect row
  // ${HOST} becomes the Host header's "self" and ${REQUEST_URI} keeps the query.
  struct {
    std::string req, status, has;
  } cases[] = {
      {serveGet("/"), "200", "root"},
      {serveGet("/files/a.txt"), "200", "0123456789"},
      {serveGet("/files/a.txt", "Range: bytes=2-4\r\n"), "206", "\r\n\r\n234"},
      {serveGet("/files/a.txt", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n"), "304", ""},
      {serveGet("/files"), "302", "Location: /files/"},
      // Mount points are matched on the cleaned path, so these land on "/".
      {serveGet("/files/../../../etc/passwd"), "200", "root"},
      {serveGet("/files/%2e%2e/%2e%2e/etc/passwd"), "200", "root"},
      {serveGet("/files/etc/passwd"), "404", ""},
      {serveGet("/r1?q=1"), "301", "Location: https://self/r1?q=1"},
  };
  for (const auto& c : cases) {
    auto r = roundTrip(h, c.req);
    // "HTTP/1.1 " is nine characters and the status code three, hence 12.
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 " + c.status) << c.req << r;
    EXPECT_NE(r.find(c.has), std::string::npos) << c.req << r;
    EXPECT_EQ(r.find("root:x:0"), std::string::npos) << c.req;
  }

  // The file server itself, reached without the mount table's cleaning.
  auto fs = http::FileServer::Open(dir);
  ASSERT_TRUE(fs.ok());
  http::HandlerPtr fh = *fs;
  // Wraps the file server in an HTTP server that serves this one connection, so roundTrip can
  // drive it like a configured port.
  TCPConnHandler direct = [fh](net::ConnPtr c) {
    http::Server srv;
    srv.Handler = fh;
    return srv.Serve(net::NewOneConnListener(std::move(c)));
  };
  // Here dot segments reach the file server itself, plain, percent-encoded or joined by encoded
  // slashes, and so does the link out of the root. Each must give 404 where the mounted handler
  // answered some with "/".
  struct {
    std::string path, status;
  } raw[] = {
      {"/a.txt", "200"},
      {"/../../../etc/passwd", "404"},
      {"/%2e%2e/%2e%2e/etc/passwd", "404"},
      {"/x/..%2f..%2f..%2fetc/passwd", "404"},
      {"/etc/passwd", "404"},
      {"/etc/", "404"},
  };
  for (const auto& c : raw) {
    auto r = roundTrip(direct, serveGet(c.path));
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 " + c.status) << c.path << r;
    EXPECT_EQ(r.find("root:x:0"), std::string::npos) << c.path;
  }
  // remove_all deletes the link itself and does not follow it into /etc.
  std::filesystem::remove_all(dir);
}

// An HTTP backend on loopback answering with the path it saw and every header, one per line.
struct echoBackend {
  std::shared_ptr<http::Server> srv = std::make_shared<http::Server>();
  std::shared_ptr<net::TCPListener> ln;
  std::thread th;
  // Listens before the thread starts, so port() is valid as soon as the object exists. The thread
  // holds its own references to the server and the listener.
  echoBackend() {
    ln = *net::Listen("tcp4", "127.0.0.1:0");
    srv->Handler = http::HandlerFunc([](http::ResponseWriter& w, http::Request& r) {
      std::string out = "path=" + r.URL.Path + "\n";
      for (const auto& [k, vs] : r.Header) {
        for (const auto& v : vs) out += k + ": " + v + "\n";
      }
      (void)w.Write(AsBytes(std::string_view(out)));
    });
    th = std::thread([s = srv, l = ln] { (void)s->Serve(l); });
  }
  // The server is closed first so that Serve returns; joining before that would wait without end.
  ~echoBackend() {
    (void)srv->Close();
    th.join();
  }
  uint16_t port() const { return ln->AddrPort().Port(); }
};

TEST_F(ServeTest, ProxyRewritesPathAndIdentity) {
  echoBackend be;
  auto user = testing::Node(2, "user.example.net.", {"100.64.0.2"});
  user.User = vellcfg::UserID(7);
  auto tagged = testing::Node(3, "tagged.example.net.", {"100.64.0.3"});
  // The tagged node has the same user ID as the first one. The tag alone must keep the user's
  // identity headers from being sent for it.
  tagged.User = vellcfg::UserID(7);
  tagged.Tags = std::vector<std::string>{"tag:server"};
  auto nm = testing::Map({user, tagged});
  auto up = std::make_shared<vellcfg::UserProfile>();
  up->ID = vellcfg::UserID(7);
  up->LoginName = "zo\xc3\xab@example.com";
  up->DisplayName = "Zo\xc3\xab";
  nm->UserProfiles[7] = up;
  b->currentNode()->SetNetMap(nm);

  const std::string target = Sprintf("127.0.0.1:%d", be.port());
  ASSERT_FALSE(set(Sprintf(R"({"TCP":{"80":{"HTTP":true}},"Web":{"self.tail.example:80":{"Handlers":{
      "/app/":{"Proxy":"%s"}}}}})", target)));
  // Headers a client could send to pose as someone else. The proxy must drop or replace them
  // before the request reaches the backend, which echoes whatever it receives.
  const std::string forged =
      "X-Forwarded-For: 6.6.6.6\r\nCorvane-User-Login: evil@example.com\r\nCorvane-Ingrail-Request: ?1\r\n";
  struct {
    std::string src;
    bool identity;
  } cases[] = {{"100.64.0.2:1234", true}, {"100.64.0.3:1234", false}};
  for (const auto& c : cases) {
    auto src = MustParseAddrPort(c.src);
    auto h = b->tcpHandlerForServe(80, src, nullptr);
    ASSERT_TRUE(h);
    auto r = roundTrip(h, serveGet("/app/x/y?q=1", forged));
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 200") << r;
    // The mount point /app is removed, so /app/x/y arrives as /x/y.
    EXPECT_NE(r.find("path=/x/y\n"), std::string::npos) << r;
    EXPECT_NE(r.find("X-Forwarded-For: " + src.Addr().String() + "\n"), std::string::npos) << r;
    EXPECT_NE(r.find("X-Forwarded-Host: self\n"), std::string::npos) << r;
    EXPECT_EQ(r.find("6.6.6.6"), std::string::npos) << r;
    EXPECT_EQ(r.find("evil@"), std::string::npos) << r;
    EXPECT_EQ(r.find("Corvane-Ingrail-Request"), std::string::npos) << r;
    // Compares presence with the expectation, so one line covers both rows: the header must be
    // there for the user's node and absent for the tagged one. The login contains a non-ASCII
    // letter and is therefore sent encoded.
    EXPECT_EQ(r.find("Corvane-User-Login: " + encCorvaneHeaderValue(up->LoginName) + "\n") != std::string::npos,
              c.identity) << r;
    EXPECT_EQ(r.find("Corvane-User-Name: =?utf-8?q?Zo=C3=AB?=\n") != std::string::npos, c.identity) << r;
  }
  // The mount point without its slash finds it, and the backend sees its root.
  auto h = b->tcpHandlerForServe(80, MustParseAddrPort("100.64.0.2:1234"), nullptr);
  auto r = roundTrip(h, serveGet("/app"));
  EXPECT_NE(r.find("path=/\n"), std::string::npos) << r;

  // A proxy dropped from the configuration answers 503 to requests still holding it.
  auto old = serveAccess::proxies(*b)->Load(target);
  ASSERT_TRUE(old);
  ASSERT_FALSE(set(R"({"TCP":{"80":{"HTTP":true}},"Web":{"self.tail.example:80":{"Handlers":{"/":{"Text":"t"}}}}})"));
  EXPECT_FALSE(serveAccess::proxies(*b)->Load(target));
  testsupport::ResponseRecorder w;
  http::Request req;
  req.Method = "GET";
  req.URL = *http::URL::ParseRequestURI("/x");
  old->ServeHTTP(w, req);
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, "proxy is closed\n");
}

// Concurrent requests through one proxy keep their backend connections: each of two rounds has
// all its requests in flight at once, so a pool keeping fewer idle connections than that closes
// some after the first round and dials again in the second.
TEST_F(ServeTest, ConcurrentProxiedRequestsReuseBackendConnections) {
  constexpr int kClients = 4;
  b->currentNode()->SetNetMap(testing::Map({testing::Node(2, "user.example.net.", {"100.64.0.2"})}));
  // Shared by the connection hook and the request handlers. mu guards arrived; conns is atomic
  // because the hook counts without taking mu.
  struct gate {
    Mutex mu;
    CondVar cv;
    int arrived = 0;
    std::atomic<int> conns{0};
  };
  auto g = std::make_shared<gate>();
  auto srv = std::make_shared<http::Server>();
  auto ln = *net::Listen("tcp4", "127.0.0.1:0");
  srv->ConnStateHook = [g](const net::ConnPtr&, http::ConnState st) {
    if (st == http::ConnState::New) g->conns++;
  };
  srv->Handler = http::HandlerFunc([g](http::ResponseWriter& w, http::Request&) {
    MutexLock l(g->mu);
    // Numbers the arrivals from 0: with four clients, 0 to 3 are round 0 and 4 to 7 are round 1. A
    // request is then held until (round + 1) * 4 have arrived, so no connection is free for reuse
    // within a round.
    const int round = g->arrived++ / kClients;
    g->cv.Broadcast();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The deadline lets the handler answer after 10 s if the others do not arrive, so a failure
    // does not hang the test. Waiting releases mu, which the remaining requests need in order to
    // be counted.
    while (g->arrived < (round + 1) * kClients && std::chrono::steady_clock::now() < deadline) {
      (void)g->cv.WaitFor(g->mu, std::chrono::milliseconds(100));
    }
    (void)w.Write(AsBytes(std::string_view("ok")));
  });
  std::thread serving([srv, ln] { (void)srv->Serve(ln); });
  ASSERT_FALSE(set(Sprintf(R"({"TCP":{"80":{"HTTP":true}},"Web":{"self.tail.example:80":{"Handlers":{
      "/":{"Proxy":"127.0.0.1:%d"}}}}})", ln->AddrPort().Port())));
  auto h = b->tcpHandlerForServe(80, MustParseAddrPort("100.64.0.2:1234"), nullptr);
  ASSERT_TRUE(h);
  for (int round = 0; round < 2; round++) {
    std::vector<std::thread> clients;
    // Sized in advance, so each thread writes its own element without a lock and the vector does
    // not move.
    auto answers = std::make_shared<std::vector<std::string>>(kClients);
    for (int i = 0; i < kClients; i++) {
      clients.emplace_back([h, answers, i] { (*answers)[size_t(i)] = roundTrip(h, serveGet("/")); });
    }
    // The whole round ends before the next begins, leaving its four backend connections idle and
    // ready for reuse.
    for (auto& c : clients) c.join();
    for (const auto& a : *answers) EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 200") << a;
  }
  // The first round needs four connections because its requests overlap. More than four in total
  // means the second round had to dial again.
  EXPECT_EQ(g->conns.load(), kClients);
  (void)srv->Close();
  serving.join();
}

// Counts the process's open descriptors, skipping the dot entries. The one that opendir uses is
// counted too, but that is the same in both calls and cancels out when they are compared.
int countFDs() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

TEST_F(ServeTest, ListenerCloseRunRace) {
  const int before = countFDs();
  // Many rounds, because the order of Run and Close is left to the scheduler: Close may come
  // before Run has bound its socket, during the bind or after it. Run must return in each case, or
  // the join hangs.
  for (int i = 0; i < 1000; i++) {
    auto l = std::make_shared<localListener>(b, MustParseAddrPort("127.0.0.1:0"), Background(),
                                             t->logs.logf(), "serve-listener",
                                             [](net::ConnPtr c) { return c->Close(); }, true);
    std::thread run([l] { l->Run(); });
    l->Close();
    run.join();
  }
  // A socket that Run opened after Close had already passed would stay open and raise the count.
  EXPECT_EQ(countFDs(), before);
}

}  // namespace
}  // namespace hollin::ipnlocal
