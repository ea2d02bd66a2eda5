// The local API, peer API and control-to-node routes answered by the real embedded node: this
// process's cvnet::Server (logged in at the network-mode coordination server, its peer a nodehost
// child behind the loopback relay), with the local API served over the product's backend adapter
// once read-only and once read-write.
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <gtest/gtest.h>

#include "base/eventually.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/json/value.h"
#include "base/net/io.h"
#include "base/sync.h"
#include "cvnet/server.h"
#include "envknob/envknob.h"
#include "feature/acme/acme.h"
#include "feature/oauthkey/oauthkey.h"
#include "ipn/ipnauth/ipnauth.h"
#include "ipn/ipnlocal/authkey.h"
#include "ipn/ipnlocal/break_tcp.h"
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/localapi/backendadapter/adapter.h"
#include "ipn/localapi/localapi.h"
#include "net/memnet/memnet.h"
#include "support/child_process.h"
#include "support/controlserver/control_server.h"
#include "support/derpserver/derpserver.h"
#include "support/meshcontrol/mesh_control.h"
#include "support/script_process.h"
#include "support/netns_tun.h"

namespace hollin::localapi {
namespace {

using namespace std::chrono_literals;

// Peer B is started with this key on its command line, while node A never holds it. Start lists it
// beside the minted key in the control server's AuthKeys, so both logins below depend on that pair
// staying in step.
constexpr const char* kRealNodeAuthKey = "hskey-realnode-routes";
// The key the admin API stand-in mints for node A's client secret.
constexpr const char* kRealNodeMintedKey = "vkey-auth-new";
// The product's client-secret exchange, with a secret prefix of this test's own.
constexpr std::string_view kRealNodeSecretPrefix = "vkey-client-";
// The initializer exists for its side effect: it sets the hook during static initialization, so
// the hook is in place before Start calls Up on node A. Nothing reads the bool itself, hence
// maybe_unused.
[[maybe_unused]] const bool kRealNodeAuthKeyHook = [] {
  ipnlocal::HookResolveAuthKey.Set([](const Context& ctx, const ipnlocal::ResolveAuthKeyArgs& args) {
    return oauthkey::resolveAuthKey(ctx, args, kRealNodeSecretPrefix, "");
  });
  return true;
}();

// A file that can't be opened gives an empty string, not an error. The readiness poll in Start
// relies on this, since it may look at the peer's log before there is anything in it.
std::string realNodeReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream b;
  b << f.rdbuf();
  return b.str();
}

// Keeps the end of a log, where the cause of a failure tends to be. With n at 4000, a text of 5000
// bytes is cut at offset 1000; a text of 4000 or fewer comes back whole.
std::string realNodeTail(const std::string& s, size_t n = 4000) {
  return s.size() > n ? s.substr(s.size() - n) : s;
}

// One answer, fully read. A status of -1 means no HTTP answer arrived, and body then holds the
// error message.
struct realNodeReply {
  int status = 0;
  http::Header header;
  std::string body;
};

// An HTTP client whose every connection comes from dial.
http::Client realNodeClient(http::DialContextFunc dial) {
  // The transport asks dial for its connections, so the host name in a request URL reaches dial as
  // an argument and need not resolve anywhere.
  auto t = std::make_shared<http::Transport>();
  t->DialContext = std::move(dial);
  http::Client c;
  c.Transport = t;
  return c;
}

// Sends one request and reads the answer to its end. Failing to build or send the request is
// reported in the reply as status -1 with the error text as body, so a caller that compares
// statuses and prints the body shows the cause.
realNodeReply realNodeDo(http::Client& c, const Context& ctx, const std::string& method,
                         const std::string& url, const std::string& body,
                         const std::map<std::string, std::string>& headers = {}) {
  auto req = http::NewRequest(ctx, method, url, body);
  if (!req.ok()) return {-1, {}, req.err().Message()};
  // Set replaces an earlier value of the same name, so a case can override a header as well as add
  // one.
  for (const auto& [k, v] : headers) (*req)->Header.Set(k, v);
  auto res = c.Do(*req);
  if (!res) return {-1, {}, res.err().Message()};
  // Reads until the body ends, so a route that streams without end would hold this call until ctx
  // expires; the Streams test sends its request by itself for that reason. If the read fails, the
  // real status is kept and the body becomes a marker text.
  auto b = io::ReadAll(*(*res)->Body);
  (void)(*res)->Body->Close();
  return {(*res)->StatusCode, (*res)->Header, b.value_or("<read error>")};
}

// One local API handler over the node's backend, on an in-memory listener of its own.
struct realNodeAPI {
  // The client's dial function and DialUpgradeReachesPeer both connect through this listener; the
  // latter needs the bare connection, not the HTTP client.
  std::shared_ptr<memnet::Listener> ln;
  http::Server server;
  // The thread's function captures this, so the object must stay at one address while serving.
  // realNodeWorld therefore holds each one through a unique_ptr.
  std::thread serving;
  http::Client client;

  // Needs a backend that is already running, because the adapter and the event bus are both taken
  // from b here. The write flag is the one difference between the two handlers the suite builds.
  realNodeAPI(const std::shared_ptr<ipnlocal::LocalBackend>& b, bool write) {
    auto h = NewHandler(ipnauth::Self(), NewLocalBackendAdapter(b), hollin::Logf(),
                        logid::PublicID(), b->Sys()->Bus.Get());
    h->PermitRead = true;
    // Reading is granted to both handlers. A 403 expected from the read-only one in the tables
    // below thus comes from the missing write permission, unless the route tests something
    // further, such as a capability.
    h->PermitWrite = write;
    ln = memnet::Listen(std::string(kLocalHost) + ":80");
    // The handler must be set before the thread starts, since Serve may accept a connection at
    // once.
    server.Handler = h;
    serving = std::thread([this] { (void)server.Serve(ln); });
    // Captures a copy of the shared pointer, not this, so the client keeps the listener alive by
    // itself.
    client = realNodeClient([l = ln](const Context& ctx, std::string_view n, std::string_view a) {
      return l->Dial(ctx, n, a);
    });
  }
  // Close makes Serve return, which lets the join finish. The join can't be left out: destroying a
  // std::thread that is still joinable ends the process.
  ~realNodeAPI() {
    (void)server.Close();
    serving.join();
  }
};

// What the whole suite shares: the servers, peer B and node A, brought up once.
struct realNodeWorld {
  // Scratch directory for both nodes' state and the peer's log. It stays empty until Start creates
  // it, and Stop uses that to tell whether there is anything to delete.
  std::string dir;
  std::unique_ptr<derpserver::Server> relay;
  std::unique_ptr<testsupport::ControlServer> cs;
  std::unique_ptr<testsupport::MeshControl> mc;
  testsupport::ChildProcess b;
  std::unique_ptr<testsupport::ScriptProcess> admin;
  std::vector<std::string> adminEvents;  // what the admin API saw while A logged in
  std::string b4, b6;
  std::shared_ptr<cvnet::Server> a;
  std::string a4;
  // Collects node A's log. The log function can be called from the node's own threads while a test
  // reads the text, so both sides take mu.
  struct logBuf {
    Mutex mu;
    std::string text;
  };
  // Shared with the log function given to node A, so the buffer lasts as long as either the node
  // or this world still refers to it.
  std::shared_ptr<logBuf> log = std::make_shared<logBuf>();
  // Both handlers work on the same backend: a change made through rw is visible through ro, which
  // the serve-config cases depend on. They stay null when Start returns early.
  std::unique_ptr<realNodeAPI> ro, rw;
  // Empty once Start has run to its end. Otherwise it holds the first failure, which SetUp reports
  // for each test before a test body can touch members that were never created.
  std::string setupError;

  // Returns a copy made under the lock, so the caller can search or cut it while the node goes on
  // logging.
  std::string ALog() {
    MutexLock l(log->mu);
    return log->text;
  }
  // A's log comes from memory and B's from the file its process writes. Either may be empty if
  // Start failed early.
  std::string Diagnostics() {
    return "--- node log\n" + realNodeTail(ALog()) + "\n--- peer log\n" +
           realNodeTail(realNodeReadFile(dir + "/b.log"));
  }

  // Builds the world in order of need: the relay first, since the mesh options quote its port and
  // certificate; then the control server, which MeshControl wraps; then peer B, so that it is
  // there for A to find; then the admin script, which A's login calls; and A with its two local
  // APIs at the end. The first failure goes into setupError and ends the run, leaving the later
  // members null for Stop to skip.
  void Start() {
    // A writable array is needed because mkdtemp replaces the six X characters in place; a string
    // literal could not be changed.
    char tmpl[] = "/tmp/realnode_routes.XXXXXX";
    dir = ::mkdtemp(tmpl);
    cvnet::SetHostNodeKnobs();
    // Set before A is created below. The suite itself brings up nothing but the loopback interface
    // in its namespace.
    envknob::Setenv("CV_ASSUME_NETWORK_UP_FOR_TEST", "1");
    derpserver::Options relayOpts;
    // The relay serves IPv4 alone here, and the mesh options accordingly advertise its Port4.
    relayOpts.IPv6 = false;
    relay = derpserver::Server::Start(relayOpts);
    cs = std::make_unique<testsupport::ControlServer>(testsupport::ControlServer::Options{});
    testsupport::MeshControl::Options mo;
    // B presents the first key itself; the second reaches A through the client-secret exchange.
    // Dropping either leaves one of the two nodes with a key the control server was not told
    // about.
    mo.AuthKeys = {kRealNodeAuthKey, kRealNodeMintedKey};
    mo.RelayPort = relay->Port4();
    // Identifies the relay by the SHA-256 of its own leaf certificate, so the value can only be
    // formed once the relay has started.
    mo.RelayCertName = "sha256-raw:" + relay->Leaf()->SHA256Hex();
    mo.DebugCap = true;
    mo.RelayHostinfo = true;
    mc = std::make_unique<testsupport::MeshControl>(*cs, mo);

    ::mkdir((dir + "/b").c_str(), 0700);
    // Success here means the process was launched, not that the node is up; the poll below waits
    // for the node itself. Its output goes to b.log, which both that poll and Diagnostics read.
    if (!b.Start({NODEHOST_PATH, "--dir", dir + "/b", "--control", "http://" + cs->Addr(),
                  "--authkey", kRealNodeAuthKey, "--hostname", "node-b"},
                 dir + "/b.log")) {
      setupError = "nodehost did not start";
      return;
    }
    std::string line;
    // Reads the whole log again on each try, until the peer announces itself or 30 seconds pass.
    bool ready = Eventually(
        [&] {
          std::string l = realNodeReadFile(dir + "/b.log");
          auto i = l.find("NODEHOST READY ");
          if (i == std::string::npos) return false;
          // The marker is 15 characters long, so the addresses start at i + 15 and run up to the
          // newline. For "NODEHOST READY A B" followed by a newline, i is 0 and the newline is at
          // 18, which gives 3 characters: "A B".
          line = l.substr(i + 15, l.find('\n', i) - i - 15);
          return true;
        },
        30s);
    if (!ready) {
      setupError = "peer never served";
      return;
    }
    // The line holds two addresses split by one space: "A B" gives b4 = "A" and b6 = "B".
    b4 = line.substr(0, line.find(' '));
    b6 = line.substr(line.find(' ') + 1);

    // A logs in with a client secret, which its start exchanges for a key at the admin API.
    admin = testsupport::ScriptProcess::Start("tests/support/adminapi/adminapi.py", {});
    if (!admin) {
      setupError = "adminapi.py did not start";
      return;
    }
    a = std::make_shared<cvnet::Server>();
    a->Dir = dir + "/a";
    a->ControlURL = "http://" + cs->Addr();
    // The secret must begin with the prefix the hook above was given. Its baseURL option sends the
    // exchange to the local script: the first six characters of the script's ready line are
    // dropped, and what is left completes the URL as the port.
    a->ClientSecret = std::string(kRealNodeSecretPrefix) + "sec?baseURL=http://127.0.0.1:" +
                      admin->ReadyLine().substr(6);
    // These tags travel in the key request too, and AdminAPIKeyCreation looks for them there.
    a->AdvertiseTags = {"tag:routes"};
    a->Hostname = "node-a";
    a->UserLogf = hollin::Logf();
    // Captures the shared buffer and not this world, so a late log call still has somewhere to
    // write.
    a->Logf = hollin::Logf([l = log](std::string_view f, std::span<const FmtArg> args) {
      std::string s = VSprintf(f, args);
      // The lock is taken after formatting, so threads that log at the same time wait only for the
      // append.
      MutexLock lk(l->mu);
      l->text += s;
      // Gives each message its own line without doubling a newline it already has. The empty test
      // must come first, because back() on an empty string is undefined.
      if (s.empty() || s.back() != '\n') l->text += '\n';
    });
    auto [ctx, cancel] = WithTimeout(Background(), 30s);
    // The client-secret exchange happens inside this call, so the admin API's events can be
    // collected once it has returned. On failure a stays set, and Stop still closes it.
    auto st = a->Up(ctx);
    if (!st.ok()) {
      setupError = "up: " + st.err().Message();
      return;
    }
    a4 = a->CorvaneIPs().first.String();
    // The exchange makes two requests, one for a token and one for the key. A missing event is not
    // treated as a setup failure: the vector stays short and AdminAPIKeyCreation reports it.
    for (int i = 0; i < 2; ++i) {
      if (auto e = admin->NextEvent()) adminEvents.push_back(*e);
    }
    // The peer must be in A's map before the routes that look it up run.
    // The peer must be in A's map, with the peer API port it reported, before the routes run.
    if (!Eventually(
            [&] {
              // The suite takes B to be node ID 1, and the peer-by-id case checks the same.
              auto [peer, ok] = a->Backend()->PeerByID(vellcfg::NodeID(1));
              // The ports are looked at only after the lookup has succeeded. A port of 0 means the
              // map has the peer but not yet its peer API, and the peerapi ping would then have
              // nothing to reach.
              return ok && ipnlocal::peerAPIPortsOfNode(peer).first != 0;
            },
            30s)) {
      setupError = "peer never appeared in the map with its peer API port";
      return;
    }
    // Created last because the handlers need the backend of a node that is up, and because the
    // tests may begin as soon as these exist.
    ro = std::make_unique<realNodeAPI>(a->Backend(), false);
    rw = std::make_unique<realNodeAPI>(a->Backend(), true);
  }

  // Works after a Start that stopped halfway, since each pointer is tested or can be reset while
  // null. The local APIs go before the node whose backend they call, and both nodes go before the
  // control server they talk to. The relay is not touched here: it is destroyed as a member when
  // the world is deleted.
  void Stop() {
    admin.reset();
    ro.reset();
    rw.reset();
    if (a) (void)a->Close();
    b.Stop();
    if (mc) mc->Close();
    if (cs) cs->Close();
    // Comes after both nodes have stopped, because they keep their state under dir. An empty dir
    // means Start never got as far as creating it.
    if (!dir.empty()) (void)std::system(("rm -rf '" + dir + "'").c_str());
  }
};

// Null until SetUpTestSuite has run inside the network namespace, and null again after the suite's
// teardown.
realNodeWorld* gRealNode = nullptr;

// Starts the world once per suite instead of once per test. The tests therefore share one node and
// its state: a test that changes something later tests depend on has to put it back.
class RealNodeRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Outside the namespace nothing is started and the pointer stays null. SetUp states the
    // namespace requirement before it asserts that pointer.
    if (!testsupport::InNetns()) return;
    (void)testsupport::Sh("ip link set lo up");
    acme::Init();  // as the program's load does
    // The pointer is stored before Start runs, so SetUp, Diagnostics and the teardown can all
    // reach a world that was only partly built.
    gRealNode = new realNodeWorld;
    gRealNode->Start();
  }
  static void TearDownTestSuite() {
    if (!gRealNode) return;
    gRealNode->Stop();
    delete gRealNode;
    gRealNode = nullptr;
  }
  // A fatal failure in SetUp makes googletest skip the test body, so no test runs against a world
  // whose setup failed; the recorded reason and both logs are printed instead.
  void SetUp() override {
    HOLLIN_REQUIRE_NETNS();
    ASSERT_NE(gRealNode, nullptr);
    ASSERT_TRUE(gRealNode->setupError.empty()) << gRealNode->setupError << "\n"
                                               << gRealNode->Diagnostics();
  }
  void TearDown() override {
    // Prints the logs only for a failed test, and copes with a null world.
    if (HasFailure() && gRealNode) std::cerr << gRealNode->Diagnostics() << "\n";
  }
  realNodeWorld& w() { return *gRealNode; }
};

// Chooses which of the world's two handlers a case is sent to.
enum class Perm { RO, RW };

// What an answer's body must look like.
struct Shape {
  // In this and the other fields an empty string means that nothing is checked.
  std::string contentType;  // a prefix of Content-Type; "-" when the route sets none
  // Only the member's presence is tested, not its value; the body field can pin a piece of the
  // value as text.
  std::string jsonKey;      // the body is a JSON object with this member
  std::string body;         // the body contains this text
  // Has to be one of these five words or empty, because checkShape looks it up with at(), which
  // throws on anything else.
  std::string jsonKind;     // "array", "object", "null", "string", "bool" when set
};

// The tables fill this by position. Body and headers have defaults, so most rows stop after the
// shape, and a row that needs headers must write out its body first, even an empty one.
struct RouteCase {
  std::string route;  // after /localapi/v0/, query included
  std::string method;
  Perm perm;
  int status;
  Shape shape;
  std::string body = "";
  std::map<std::string, std::string> headers = {};
};

// Checks only the fields of s that are set. An ASSERT in here returns from this function alone, so
// the loops that call it go on to their next case.
void checkShape(const realNodeReply& r, const Shape& s) {
  if (s.contentType == "-") {
    // The route sets none; the server names what it sniffed.
    EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
  } else if (!s.contentType.empty()) {
    // rfind with position 0 can match only at the start, so this is a prefix test: "text/plain"
    // accepts "text/plain; charset=utf-8" but would not accept a type that merely contains it.
    EXPECT_EQ(r.header.Get("Content-Type").rfind(s.contentType, 0), 0u)
        << "Content-Type " << r.header.Get("Content-Type");
  }
  if (!s.body.empty()) {
    EXPECT_NE(r.body.find(s.body), std::string::npos) << r.body.substr(0, 600);
  }
  // The body is parsed only when a case asks for JSON, so plain-text answers never reach the
  // parser.
  if (!s.jsonKey.empty() || !s.jsonKind.empty()) {
    json::Value v;
    // Unmarshal hands back an error that tests true on failure, which is why success is asserted
    // as false.
    ASSERT_FALSE(json::Unmarshal(r.body, v)) << "not JSON: " << r.body.substr(0, 600);
    if (!s.jsonKey.empty()) {
      ASSERT_TRUE(v.IsObject()) << r.body.substr(0, 600);
      EXPECT_NE(v.Find(s.jsonKey), nullptr) << "no " << s.jsonKey << " in " << r.body.substr(0, 600);
    }
    // The parsed value is tested against all five kinds, and the case's word then picks the result
    // that counts.
    const std::map<std::string, bool> kinds = {{"array", v.IsArray()},   {"object", v.IsObject()},
                                               {"null", v.IsNull()},     {"string", v.IsString()},
                                               {"bool", v.IsBool()}};
    if (!s.jsonKind.empty()) {
      EXPECT_TRUE(kinds.at(s.jsonKind)) << "not a JSON " << s.jsonKind << ": " << r.body.substr(0, 600);
    }
  }
}

// Runs the rows in order against the shared node, and some tables count on that order. Failures
// are EXPECTs, so one bad row does not hide the rows after it.
void runRouteCases(realNodeWorld& w, const std::vector<RouteCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.route + (c.perm == Perm::RO ? " (read-only)" : " (read-write)"));
    // Each case gets its own 20 seconds, so a slow route can't use up the time of those that
    // follow.
    auto [ctx, cancel] = WithTimeout(Background(), 20s);
    auto& api = c.perm == Perm::RO ? *w.ro : *w.rw;
    auto r = realNodeDo(api.client, ctx, c.method, "http://local-corvaned.sock/localapi/v0/" + c.route,
                        c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 600);
    // Looked for whatever the status was: a route that answers with one of these phrases fails
    // even if its status happens to match.
    for (std::string_view bad : {"not built yet", "not wired up"}) {
      EXPECT_EQ(r.body.find(bad), std::string::npos) << r.body;
    }
    // With the wrong status the body is some other answer, and checking its shape would only add
    // failures that follow from the first.
    if (r.status == c.status) checkShape(r, c.shape);
  }
}

// The admin API's key route, as the node's start uses it to turn its client secret into a key.
TEST_F(RealNodeRoutes, AdminAPIKeyCreation) {
  // Fatal, because the next lines index both events.
  ASSERT_EQ(w().adminEvents.size(), 2u);
  // Only the scheme is compared; the encoded credentials after it are left open.
  EXPECT_EQ(w().adminEvents[0].rfind("TOKEN Basic ", 0), 0u) << w().adminEvents[0];
  // The tag is the one node A advertises. The secret's only option is baseURL, so the ephemeral,
  // reusable and preauthorized values seen here are what the exchange sends when the secret does
  // not set them.
  EXPECT_EQ(w().adminEvents[1],
            "KEYS Bearer tok-123 corvane-cli "
            "{\"capabilities\":{\"devices\":{\"create\":{\"reusable\":false,\"ephemeral\":true,"
            "\"preauthorized\":false,\"tags\":[\"tag:routes\"]}}}}");
}

// The query and network routes.
TEST_F(RealNodeRoutes, PeerAndNetworkQueries) {
  // B's address is known only at run time, so the routes that name it are put together here.
  const std::string b4 = w().b4;
  // A shape reads as content type, JSON member, body text, JSON kind. Routes that need write
  // permission appear twice, refused with 403 through the read-only handler and answered through
  // the other. The ping of size 65468 is one above the limit its refusal names, 65467, so it pins
  // the edge of the range.
  std::vector<RouteCase> cases = {
      {"whois?addr=" + b4, "GET", Perm::RO, 200, {"application/json", "CapMap", "node-b", ""}},
      {"whois?addr=" + b4 + ":80&proto=tcp", "GET", Perm::RO, 200, {"application/json", "UserProfile", "", ""}},
      {"whois?addr=100.64.0.99", "GET", Perm::RO, 404, {"", "", "no match for IP:port", ""}},
      {"peer-by-id?id=1", "GET", Perm::RO, 200, {"application/json", "StableID", "node-b", ""}},
      {"peer-by-id?id=0", "GET", Perm::RO, 400, {"", "", "invalid 'id' parameter", ""}},
      {"user-profile?id=7", "GET", Perm::RO, 200, {"application/json", "LoginName", "alice@example.test", ""}},
      {"user-profile?id=8", "GET", Perm::RO, 404, {"", "", "no user with that UserID", ""}},
      // The test map names no certificate domains.
      {"cert-domains", "GET", Perm::RO, 200, {"application/json", "", "", "null"}},
      {"dns-config", "GET", Perm::RO, 200, {"application/json", "Domains", "hollin.test", ""}},
      {"derpmap", "GET", Perm::RO, 200, {"application/json", "Regions", "", ""}},
      {"derpmap", "POST", Perm::RO, 400, {"", "", "want GET", ""}},
      {"services", "GET", Perm::RO, 200, {"application/json", "", "", "object"}},
      {"appc-route-info", "GET", Perm::RO, 200, {"application/json", "", "", "object"}},
      {"update/check", "GET", Perm::RO, 200, {"-", "RunningLatest", "", ""}},
      // No peer offers itself as an exit node: an empty suggestion.
      {"suggest-exit-node", "GET", Perm::RO, 200, {"application/json", "ID", "{\"ID\":\"\",\"Name\":\"\"}", ""}},
      {"suggest-exit-node?probe=true", "POST", Perm::RO, 200, {"application/json", "Name", "", ""}},
      {"suggest-exit-node", "PUT", Perm::RO, 405, {"", "", "want POST", ""}},
      {"check-ip-forwarding", "GET", Perm::RO, 200, {"application/json", "Warning", "", ""}},
      {"check-so-mark-in-use", "GET", Perm::RO, 200, {"application/json", "UseSOMark", "true", ""}},
      {"check-udp-gro-forwarding", "GET", Perm::RO, 200, {"application/json", "Warning", "", ""}},
      {"set-udp-gro-forwarding", "POST", Perm::RO, 403, {"", "", "UDP GRO forwarding set access denied", ""}},
      {"set-udp-gro-forwarding", "POST", Perm::RW, 200,
       {"application/json", "Warning", "UDP GRO forwarding cannot be enabled in userspace mode", ""}},
      {"dns-osconfig", "GET", Perm::RO, 403, {"", "", "dns-osconfig dump access denied", ""}},
      // The user-space node has no operating-system DNS configurator to read from.
      {"dns-osconfig", "GET", Perm::RW, 500, {"", "", "getting OS base config is not supported", ""}},
      {"dns-query?name=node-b.hollin.test.&type=a", "GET", Perm::RO, 403, {"", "", "dns-query access denied", ""}},
      {"dns-query?name=node-b.hollin.test.&type=a", "GET", Perm::RW, 200, {"application/json", "Bytes", "", ""}},
      {"dns-query?name=x&type=AXFR", "GET", Perm::RW, 400, {"", "", "unknown DNS message type: AXFR", ""}},
      // Pinging reaches the network: this product asks for write permission.
      {"ping?ip=" + b4 + "&type=disco", "POST", Perm::RO, 403, {"", "", "ping access denied", ""}},
      {"ping?ip=" + b4 + "&type=disco", "POST", Perm::RW, 200, {"application/json", "LatencySeconds", "", ""}},
      {"ping?ip=" + b4 + "&type=CVMP", "POST", Perm::RW, 200, {"application/json", "NodeName", "node-b", ""}},
      {"ping?ip=" + b4 + "&type=peerapi", "POST", Perm::RW, 200, {"application/json", "PeerAPIURL", "", ""}},
      // Only the kernel's network stack answers ICMP; this node runs without one.
      {"ping?ip=" + b4 + "&type=ICMP&size=100", "POST", Perm::RW, 400,
       {"", "", "'size' parameter is only supported with disco pings", ""}},
      {"ping?ip=" + b4 + "&type=disco", "GET", Perm::RW, 400, {"", "", "want POST", ""}},
      {"ping?ip=" + b4 + "&type=disco&size=65468", "POST", Perm::RW, 400, {"", "", "maximum value for 'size' is 65467", ""}},
      {"ping?ip=" + b4, "POST", Perm::RW, 400, {"", "", "missing 'type' parameter", ""}},
  };
  runRouteCases(w(), cases);
}

// The support and telemetry routes.
TEST_F(RealNodeRoutes, Diagnostics) {
  // Rows for a wrong method use a caller who would be allowed in with the right one, so each tests
  // a single refusal: logtap gives 405 to a read-write POST and 403 to a read-only GET. A
  // permitted logtap GET is absent because its answer never ends and would hold realNodeDo until
  // the timeout; Streams covers it. A string after the shape is the request body.
  std::vector<RouteCase> cases = {
      {"bugreport", "GET", Perm::RO, 405, {"", "", "only POST allowed", ""}},
      {"bugreport?note=routes", "POST", Perm::RO, 200, {"text/plain", "", "BUG-", ""}},
      {"task-stacks", "GET", Perm::RO, 403, {"", "", "task dump access denied", ""}},
      {"task-stacks", "GET", Perm::RW, 200, {"text/plain", "", "running tasks", ""}},
      {"metrics", "GET", Perm::RO, 403, {"", "", "metric access denied", ""}},
      {"metrics", "GET", Perm::RW, 200, {"text/plain", "", "# TYPE ", ""}},
      {"usermetrics", "GET", Perm::RO, 200, {"text/plain", "", "# TYPE ", ""}},
      {"upload-client-metrics", "GET", Perm::RW, 405, {"", "", "unsupported method", ""}},
      {"upload-client-metrics", "POST", Perm::RO, 403, {"", "", "upload-client-metrics access denied", ""}, "[]"},
      {"upload-client-metrics", "POST", Perm::RW, 200, {"application/json", "", "{}", "object"},
       R"([{"name":"realnode_routes_uploaded","type":"counter","value":2}])"},
      {"logtap", "POST", Perm::RW, 405, {"", "", "GET required", ""}},
      {"logtap", "GET", Perm::RO, 403, {"", "", "logtap access denied", ""}},
      {"pprof?name=heap", "GET", Perm::RO, 403, {"", "", "profile access denied", ""}},
      // The allocator's own report, and the tasks and threads: what a C++ build can give.
      {"pprof?name=heap", "GET", Perm::RW, 200, {"application/xml", "", "<malloc", ""}},
      {"pprof?name=allocs&debug=1", "GET", Perm::RW, 200, {"text/plain", "", "allocator: ", ""}},
      {"pprof?name=goroutine", "GET", Perm::RW, 200, {"text/plain", "", "running tasks", ""}},
      {"pprof?name=threads", "GET", Perm::RW, 200, {"text/plain", "", "threads: ", ""}},
      {"pprof?name=block", "GET", Perm::RW, 404, {"", "", "Unknown profile", ""}},
      // No sampling profiler runs in a C++ build.
      {"pprof?name=profile&seconds=1", "GET", Perm::RW, 501, {"", "", "CPU profiles are not available", ""}},
  };
  runRouteCases(w(), cases);
}

// The routes that ask the coordination server on the node's behalf, and the dial upgrade.
TEST_F(RealNodeRoutes, ControlPlaneAndDial) {
  const std::string a4 = w().a4;
  // Several rows differ in one input to show which check answers. The last two dial rows are the
  // same request without and with the upgrade headers: the first stops at the upgrade test, the
  // second passes it and stops at the missing host and port. A dial that succeeds turns the
  // connection into a stream, so it has a test of its own.
  std::vector<RouteCase> cases = {
      {"id-token?aud=x", "POST", Perm::RO, 403, {"", "", "id-token access denied", ""}},
      {"id-token", "POST", Perm::RW, 400, {"", "", "no audience requested", ""}},
      // The test coordination server serves no token endpoint: its answer comes back as it is.
      {"id-token?aud=realnode", "POST", Perm::RW, 404, {"", "", "404 page not found", ""}},
      {"query-feature", "POST", Perm::RO, 500, {"", "", "missing feature", ""}},
      {"query-feature?feature=serve", "GET", Perm::RO, 405, {"", "", "use POST", ""}},
      {"query-feature?feature=serve", "POST", Perm::RO, 404, {"application/json", "", "404 page not found", ""}},
      {"set-dns?name=_acme-challenge.node-a.hollin.test&value=v", "POST", Perm::RO, 403, {"", "", "access denied", ""}},
      {"set-dns?name=_acme-challenge.node-a.hollin.test&value=v", "GET", Perm::RW, 400, {"", "", "want POST", ""}},
      {"set-dns?name=_acme-challenge.node-a.hollin.test&value=v", "POST", Perm::RW, 200, {"application/json", "", "{}", "object"}},
      {"set-expiry-sooner?expiry=x", "POST", Perm::RW, 400, {"", "", "can't parse expiry time", ""}},
      {"set-expiry-sooner?expiry=4102444800", "POST", Perm::RO, 403, {"", "", "access denied", ""}},
      {"set-expiry-sooner?expiry=4102444800", "POST", Perm::RW, 200, {"text/plain", "", "done\n", ""}},
      {"alpha-set-device-attrs", "POST", Perm::RW, 405, {"", "", "only PATCH allowed", ""}},
      {"alpha-set-device-attrs", "PATCH", Perm::RW, 200, {"application/json", "", "{}\n", "object"}, R"({"custom:realnode":"x"})"},
      {"alpha-set-device-attrs", "PATCH", Perm::RW, 400, {"", "", "syntax error", ""}, "nope"},
      {"set-push-device-token", "POST", Perm::RO, 403, {"", "", "set push device token access denied", ""}},
      {"set-push-device-token", "POST", Perm::RW, 200, {"", "", "", ""}, R"({"PushDeviceToken":"tok"})"},
      {"handle-push-message", "POST", Perm::RW, 400, {"", "", "failed to decode JSON body: ", ""}, "nope"},
      {"handle-push-message", "POST", Perm::RW, 204, {"", "", "", ""}, R"({"k":"v"})"},
      {"set-gui-visible", "GET", Perm::RW, 405, {"", "", "use POST", ""}},
      {"set-gui-visible", "POST", Perm::RO, 403, {"", "", "set-gui-visible access denied", ""}, "{}"},
      {"set-gui-visible", "POST", Perm::RW, 200, {"", "", "", ""}, R"({"IsVisible":true,"SessionID":"s"})"},
      {"dial", "GET", Perm::RW, 405, {"", "", "POST required", ""}},
      {"dial", "POST", Perm::RO, 403, {"", "", "dial access denied", ""}},
      {"dial", "POST", Perm::RW, 400, {"", "", "bad cv-dial upgrade", ""}},
      {"dial", "POST", Perm::RW, 400, {"", "", "missing Dial-Host or Dial-Port header", ""}, "",
       {{"Connection", "upgrade"}, {"Upgrade", "cv-dial"}}},
  };
  runRouteCases(w(), cases);
}

// The debug routes and every debug action.
TEST_F(RealNodeRoutes, Debug) {
  const std::string b4 = w().b4, a4 = w().a4;
  // Builds the route for an action passed in the query. One row below passes its action in the
  // Debug-Action header instead, with the route left bare.
  auto action = [](std::string a) { return "debug?action=" + a; };
  // The answer shared by the actions that have nothing to report.
  const Shape done{"text/plain", "", "done\n", ""};
  // The rows act on the live node, so their order matters: derp-set-homeless is followed at once
  // by derp-unset-homeless, because later rows and tests still use the relay. Write permission is
  // not always enough: dev-set-state-store gives 403 to the read-only caller and 401 to the
  // read-write one, who is not a local admin. An unknown region in debug-derp-region is still a
  // 200, with the failure listed under Errors.
  std::vector<RouteCase> cases = {
      {action("rebind"), "POST", Perm::RO, 403, {"", "", "debug access denied", ""}},
      {action("rebind"), "GET", Perm::RW, 405, {"", "", "POST required", ""}},
      {"debug", "POST", Perm::RW, 400, {"", "", "missing parameter 'action'", ""}},
      {action("frob"), "POST", Perm::RW, 400, {"", "", "unknown action \"frob\"", ""}},
      {"debug", "POST", Perm::RW, 200, done, R"({"Version":"x"})", {{"Debug-Action", "notify"}}},
      {action("rebind"), "POST", Perm::RW, 200, done},
      {action("restun"), "POST", Perm::RW, 200, done},
      {action("statedir"), "POST", Perm::RW, 200, {"application/json", "", "/a", "string"}},
      {action("control-knobs"), "POST", Perm::RW, 200, {"application/json", "", "", "object"}},
      // The test map has one relay region: there is no other to pick.
      {action("pick-new-derp"), "POST", Perm::RW, 400, {"", "", "too few regions", ""}},
      {action("current-netmap"), "POST", Perm::RW, 200, {"application/json", "SelfNode", "node-b", ""}},
      {action("peer-disco-keys"), "POST", Perm::RW, 200, {"application/json", "", "discokey:", "object"}},
      {action("break-derp-conns"), "POST", Perm::RW, 200, done},
      {action("rotate-disco-key"), "POST", Perm::RW, 200, done},
      {action("derp-set-homeless"), "POST", Perm::RW, 200, done},
      {action("derp-unset-homeless"), "POST", Perm::RW, 200, done},
      {action("force-prefer-derp"), "POST", Perm::RW, 200, done, "1"},
      {action("force-prefer-derp"), "POST", Perm::RW, 400, {"", "", "looking for beginning of value", ""}, "one"},
      {action("clear-netmap-cache"), "POST", Perm::RW, 200, done},
      // No peer relay serves this network: an empty array of addresses.
      {action("peer-relay-servers"), "POST", Perm::RW, 200, {"-", "", "[]", "array"}},
      {action("force-netmap-update"), "POST", Perm::RW, 200, done},
      {"debug-rotate-disco-key", "GET", Perm::RW, 405, {"", "", "POST required", ""}},
      {"debug-rotate-disco-key", "POST", Perm::RW, 200, done},
      {"component-debug-logging?component=magicsock&secs=5", "POST", Perm::RO, 403, {"", "", "debug access denied", ""}},
      {"component-debug-logging?component=magicsock&secs=5", "POST", Perm::RW, 200, {"application/json", "Error", "\"Error\":\"\"", ""}},
      {"component-debug-logging?component=magicsock", "POST", Perm::RW, 200, {"application/json", "Error", "\"Error\":\"\"", ""}},
      {"component-debug-logging?component=frob&secs=5", "POST", Perm::RW, 200, {"application/json", "Error", "unknown component", ""}},
      {"debug-dial-types?ip=100.64.0.1&port=abc&network=tcp", "POST", Perm::RW, 400, {"", "", "invalid address", ""}},
      {"debug-dial-types?ip=127.0.0.1&port=1&network=tcp", "POST", Perm::RW, 200, {"", "", "[BareDial] connected=false", ""}},
      {"debug-dial-types?ip=127.0.0.1&port=1", "POST", Perm::RO, 403, {"", "", "debug-dial-types access denied", ""}},
      {"debug-log", "POST", Perm::RO, 403, {"", "", "debug-log access denied", ""}},
      {"debug-log", "POST", Perm::RW, 400, {"", "", "invalid JSON body", ""}, "nope"},
      {"debug-log", "POST", Perm::RW, 204, {"", "", "", ""}, R"({"Lines":["realnode line"],"Prefix":"routes"})"},
      {"dev-set-state-store?key=k&value=v", "POST", Perm::RO, 403, {"", "", "debug access denied", ""}},
      {"dev-set-state-store?key=k&value=v", "POST", Perm::RW, 401, {"", "", "must be a local admin", ""}},
      {"debug-packet-filter-rules", "GET", Perm::RW, 200, {"application/json", "", "SrcIPs", "array"}},
      {"debug-packet-filter-matches", "GET", Perm::RW, 200, {"application/json", "", "Srcs", "array"}},
      {"debug-packet-filter-rules", "GET", Perm::RO, 403, {"", "", "debug access denied", ""}},
      {"debug-peer-endpoint-changes?ip=" + b4, "GET", Perm::RO, 200, {"application/json", "", "", "array"}},
      {"debug-peer-endpoint-changes?ip=" + a4, "GET", Perm::RO, 500, {"", "", "is local Corvane IP", ""}},
      {"debug-peer-endpoint-changes", "GET", Perm::RO, 400, {"", "", "missing 'ip' parameter", ""}},
      {"debug-bus-events", "POST", Perm::RW, 405, {"", "", "GET required", ""}},
      {"debug-bus-events", "GET", Perm::RO, 403, {"", "", "event bus access denied", ""}},
      {"debug-bus-graph", "GET", Perm::RO, 200, {"application/json", "Topics", "ipnlocal.LocalBackend", ""}},
      {"debug-bus-graph", "POST", Perm::RO, 405, {"", "", "GET required", ""}},
      {"debug-bus-queues", "GET", Perm::RO, 200, {"application/json", "Clients", "magicsock.Conn", ""}},
      {"debug-optional-features", "GET", Perm::RO, 200, {"application/json", "Features", "", ""}},
      {"debug-derp-region?region=1", "POST", Perm::RO, 403, {"", "", "debug access denied", ""}},
      {"debug-derp-region?region=1", "GET", Perm::RW, 405, {"", "", "POST required", ""}},
      {"debug-derp-region?region=1", "POST", Perm::RW, 200, {"application/json", "Info", "Successfully established a DERP connection", ""}},
      {"debug-derp-region?region=zz", "POST", Perm::RW, 200, {"application/json", "Errors", "no such region", ""}},
  };
  runRouteCases(w(), cases);
}

// Certificates, serving, policy and shared folders.
TEST_F(RealNodeRoutes, CertServePolicyDrive) {
  // The serve-config rows form a sequence: a body that won't decode is refused, a forward on port
  // 9999 is stored, the read-only handler then reads it back, and a null body ends the sequence so
  // that the forward does not stay for later tests. For drive/shares, a read-only DELETE is
  // refused for its missing permission, while read-write callers get as far as the capability
  // refusal.
  std::vector<RouteCase> cases = {
      {"cert/node-a.hollin.test?type=pair", "GET", Perm::RO, 403, {"", "", "cert access denied", ""}},
      // The map grants no certificate domain, so the backend refuses before any ACME exchange
      // (issuance through an ACME server is the certificate route's own suite).
      {"cert/node-a.hollin.test?type=pair", "GET", Perm::RW, 500,
       {"", "", "your Corvane account does not support getting TLS certs", ""}},
      {"serve-config", "GET", Perm::RO, 200, {"application/json", "", "", "object"}},
      {"serve-config", "POST", Perm::RO, 403, {"", "", "serve config denied", ""}, "{}"},
      {"serve-config", "POST", Perm::RW, 500, {"application/json", "error", "decoding config: ", ""}, "nope"},
      {"serve-config", "POST", Perm::RW, 200, {"", "", "", ""}, R"({"TCP":{"9999":{"TCPForward":"127.0.0.1:1"}}})"},
      {"serve-config", "GET", Perm::RO, 200, {"application/json", "TCP", "9999", ""}},
      {"serve-config", "POST", Perm::RW, 200, {"", "", "", ""}, "null"},
      {"policy/user", "GET", Perm::RO, 200, {"application/json", "", "", "object"}},
      {"policy/device", "POST", Perm::RO, 200, {"application/json", "", "", "object"}},
      {"policy/nowhere", "GET", Perm::RO, 400, {"", "", "is not a valid scope", ""}},
      {"policy/user", "PUT", Perm::RO, 405, {"", "", "unsupported method", ""}},
      {"drive/fileserver-address", "PUT", Perm::RO, 403, {"", "", "drive access denied", ""}, "127.0.0.1:1"},
      {"drive/fileserver-address", "GET", Perm::RW, 405, {"", "", "only PUT allowed", ""}},
      // No shared-folder server runs in this program: the backend refuses every address.
      {"drive/fileserver-address", "PUT", Perm::RW, 500, {"", "", "Velldrive not enabled", ""}, "127.0.0.1:1"},
      // The map grants no "drive:share": every method meets the capability test first.
      {"drive/shares", "GET", Perm::RO, 403, {"", "", "velldrive sharing not enabled", ""}},
      {"drive/shares", "PUT", Perm::RW, 403, {"", "", "velldrive sharing not enabled", ""},
       R"({"Name":"tmp","Path":"/tmp"})"},
      {"drive/shares", "POST", Perm::RW, 403, {"", "", "velldrive sharing not enabled", ""}, R"(["a","b"])"},
      {"drive/shares", "DELETE", Perm::RW, 403, {"", "", "velldrive sharing not enabled", ""}, "a"},
      {"drive/shares", "DELETE", Perm::RO, 403, {"", "", "drive access denied", ""}, "a"},
  };
  runRouteCases(w(), cases);
}

// The two endless streams: each opens with its greeting line, and ends when the caller goes.
TEST_F(RealNodeRoutes, Streams) {
  struct Case {
    std::string route, first;
  };
  // In these raw strings the \n is a backslash and a letter, the JSON escape inside the message.
  // The real newline that ends the greeting comes after the closing brace and is not part of the
  // expected text.
  for (const Case& c : std::vector<Case>{{"logtap", R"({"text":"[logtap connected]\n"})"},
                                         {"debug-bus-events", R"({"Event":"[event listener connected]\n"})"}}) {
    SCOPED_TRACE(c.route);
    auto [ctx, cancel] = WithTimeout(Background(), 20s);
    auto req = http::NewRequest(ctx, "GET", "http://local-corvaned.sock/localapi/v0/" + c.route, "");
    ASSERT_TRUE(req.ok());
    // Calls the client directly, since the helper used by the tables would wait for an end of body
    // that never comes.
    auto res = w().rw->client.Do(*req);
    ASSERT_TRUE(res.ok()) << res.err().Message();
    EXPECT_EQ((*res)->StatusCode, 200);
    std::string got;
    std::array<uint8_t, 512> buf{};
    // A read may return only part of the line, so the loop collects until a newline shows up. An
    // error or an empty read breaks out, and the comparison below then fails with what did arrive.
    while (got.find('\n') == std::string::npos) {
      auto n = (*res)->Body->Read(buf);
      if (!n.ok() || *n == 0) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    // Compares the first line alone, since an event may already have followed the greeting in the
    // same read.
    EXPECT_EQ(got.substr(0, got.find('\n')), c.first);
    // Ends the request from the caller's side while the stream is still open, which is how these
    // routes are meant to finish.
    cancel();
    (void)(*res)->Body->Close();
  }
}

// The control-to-node requests, handed to the node's dispatcher as the control client hands them.
TEST_F(RealNodeRoutes, ControlToNode) {
  // This test runs a server of its own, because these requests go straight to the backend's
  // handleC2N and pass neither the local API handler nor its permissions.
  auto ln = memnet::Listen("c2n.test:80");
  http::Server srv;
  // A weak pointer keeps the handler from prolonging the backend's life. Were the backend gone,
  // the handler would return without writing anything.
  std::weak_ptr<ipnlocal::LocalBackend> weak = w().a->Backend();
  srv.Handler = http::HandlerFunc([weak](http::ResponseWriter& rw, http::Request& r) {
    if (auto b = weak.lock()) b->handleC2N(rw, r);
  });
  // The thread uses srv and ln by reference, so it has to be joined before this scope ends. For
  // that reason the test body contains no ASSERT of its own: an early return would skip the join
  // and destroy a joinable thread, which ends the process.
  std::thread serving([&] { (void)srv.Serve(ln); });
  auto client = realNodeClient([ln](const Context& ctx, std::string_view n, std::string_view a) {
    return ln->Dial(ctx, n, a);
  });
  // Like RouteCase but without a permission, since this path has a single kind of caller.
  struct Case {
    std::string method, path;
    int status;
    Shape shape;
    std::string body = "";
  };
  // Two rows for /logvell/flush separate the method check from the handler: GET stops at 405,
  // while POST gets through and fails with 500. An unknown path is a 400 here, not a 404. The
  // netmap POST names a field that does not exist beside a real one and must still succeed.
  std::vector<Case> cases = {
      {"POST", "/echo", 200, {"", "", "ping-body", ""}, "ping-body"},
      // Nothing installs a log flusher in this program.
      {"POST", "/logvell/flush", 500, {"", "", "no log flusher wired up", ""}},
      // This build has no socket-statistics logger.
      {"POST", "/sockstats", 500, {"text/plain", "", "no sockstatLogger", ""}},
      {"GET", "/debug/pprof/heap", 200, {"application/xml", "", "<malloc", ""}},
      {"GET", "/debug/pprof/allocs?debug=1", 200, {"text/plain", "", "allocator: ", ""}},
      {"GET", "/debug/stacks", 200, {"text/plain", "", "running tasks", ""}},
      {"GET", "/debug/prefs", 200, {"application/json", "ControlURL", "", ""}},
      {"GET", "/debug/metrics", 200, {"text/plain", "", "# TYPE ", ""}},
      {"GET", "/debug/component-logging?component=magicsock&secs=0", 200,
       {"application/json", "Error", "\"Error\":\"\"", ""}},
      {"GET", "/debug/component-logging?component=frob&secs=5", 200,
       {"application/json", "Error", "unknown component", ""}},
      {"GET", "/debug/logheap?gc=1", 200, {"application/xml", "", "<malloc", ""}},
      {"GET", "/debug/netmap", 200, {"application/json", "current", "node-b", ""}},
      {"POST", "/debug/netmap", 200, {"application/json", "current", "", ""},
       R"({"omitFields":["NoSuchField","Peers"]})"},
      {"PUT", "/debug/netmap", 405, {"", "", "method not allowed", ""}},
      {"GET", "/debug/health", 200, {"application/json", "Warnings", "", ""}},
      {"POST", "/netfilter-kind?kind=nftables", 204, {"", "", "", ""}},
      {"GET", "/no/such/route", 400, {"", "", "unknown c2n path", ""}},
      {"GET", "/logvell/flush", 405, {"", "", "bad method", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto [ctx, cancel] = WithTimeout(Background(), 20s);
    auto r = realNodeDo(client, ctx, c.method, "http://c2n.test" + c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 600);
    // Keeps a route that only reports itself as missing from passing on its status alone.
    EXPECT_EQ(r.body.find("not implemented"), std::string::npos) << r.body.substr(0, 600);
    if (r.status == c.status) checkShape(r, c.shape);
  }
  // The named profiles say what they are.
  {
    // Asks for the heap profile once more because Shape has no field for X-Content-Type-Options.
    auto [ctx, cancel] = WithTimeout(Background(), 20s);
    auto r = realNodeDo(client, ctx, "GET", "http://c2n.test/debug/pprof/heap", "");
    EXPECT_NE(r.header.Get("Content-Type"), "");
    EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
  }
  (void)srv.Close();
  // Returns only because srv was closed just before; in the other order the join would wait
  // forever.
  serving.join();
}

// The peer's peer API, reached from this node through the relay as any peer reaches it.
TEST_F(RealNodeRoutes, PeerAPI) {
  // The peer API's port is not fixed, so the test first learns the URL from a peerapi ping sent
  // through the local API, and then talks to that URL directly.
  auto [pctx, pcancel] = WithTimeout(Background(), 20s);
  auto ping = realNodeDo(w().rw->client, pctx, "POST",
                         "http://local-corvaned.sock/localapi/v0/ping?ip=" + w().b4 + "&type=peerapi", "");
  ASSERT_EQ(ping.status, 200) << ping.body;
  json::Value pv;
  ASSERT_FALSE(json::Unmarshal(ping.body, pv));
  ASSERT_NE(pv.Find("PeerAPIURL"), nullptr) << ping.body;
  const std::string base = pv.Find("PeerAPIURL")->AsString();
  // Checks that the URL names B's own IPv4 address followed by a port, before the cases below are
  // sent there.
  ASSERT_EQ(base.rfind("http://" + w().b4 + ":", 0), 0u) << base;
  // The dial function holds its own reference to node A. Connections are opened by the node and
  // not by the host's sockets, so they cross the mesh to reach B.
  auto a = w().a;
  auto client = realNodeClient([a](const Context& ctx, std::string_view n, std::string_view addr) {
    return a->Dial(ctx, n, addr);
  });
  struct Case {
    std::string method, path;
    int status;
    Shape shape;
    // Used by one row: /v0/env answers 200 without headers and 403 with a Referer, so the header
    // alone makes the difference.
    std::map<std::string, std::string> headers = {};
  };
  std::vector<Case> cases = {
      {"GET", "/", 200, {"text/html", "", "<html>", ""}},
      {"GET", "/v0/env", 200, {"application/json", "Hostinfo", "", ""}},
      {"GET", "/v0/dnsfwd", 200, {"text/html", "", "DNS forwards", ""}},
      {"GET", "/v0/magicsock", 200, {"text/html", "", "<h1>magicsock</h1>", ""}},
      {"GET", "/v0/sockstats", 200, {"text/html; charset=utf-8", "", "Socket stats are not available for this client", ""}},
      {"GET", "/v0/stacks", 200, {"", "", "running tasks", ""}},
      {"GET", "/v0/interfaces", 200, {"text/html; charset=utf-8", "", "<h1>Interfaces</h1>", ""}},
      {"GET", "/v0/metrics", 200, {"text/plain", "", "# TYPE ", ""}},
      // The peer resolves for its peers through the host's own resolver, which this namespace
      // lacks: the JSON form carries the failure.
      {"GET", "/dns-query?q=node-a.hollin.test.", 200, {"application/json", "Error", "DNS RCode = ", ""}},
      // The map grants no "drive:share".
      {"GET", "/v0/drive", 404, {"", "", "velldrive not enabled", ""}},
      {"GET", "/v0/ingress", 403, {"", "", "denied; no ingress cap", ""}},
      {"GET", "/v0/nosuch", 404, {"", "", "unsupported peerapi path", ""}},
      {"GET", "/v0/env", 403, {"", "", "invalid peerapi request", ""}, {{"Referer", "http://x/"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto [ctx, cancel] = WithTimeout(Background(), 20s);
    auto h = c.headers;
    // Each path starts with a slash and is appended to the URL the ping returned.
    auto r = realNodeDo(client, ctx, c.method, base + c.path, "", h);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 600);
    EXPECT_EQ(r.body.find("not wired up"), std::string::npos) << r.body.substr(0, 600);
    if (r.status == c.status) checkShape(r, c.shape);
  }
}

// The dial upgrade turns the request into a stream to the peer's web server, through the relay.
TEST_F(RealNodeRoutes, DialUpgradeReachesPeer) {
  // Opens a bare connection to the read-write handler, because after the upgrade the test has to
  // read and write raw bytes on it, which the HTTP client's request and reply calls don't offer.
  auto c = w().rw->ln->Dial(Background(), "tcp", std::string(kLocalHost) + ":80");
  ASSERT_TRUE(c.ok()) << c.err().Message();
  // The blank line ends the request and its body is declared empty, so whatever is written after
  // this belongs to the upgraded stream. WriteString returns an error, hence the ASSERT_FALSE.
  ASSERT_FALSE(net::WriteString(**c, "POST /localapi/v0/dial HTTP/1.1\r\nHost: " + std::string(kLocalHost) +
                                         "\r\nConnection: upgrade\r\nUpgrade: cv-dial\r\nDial-Host: " +
                                         w().b4 + "\r\nDial-Port: 8080\r\nContent-Length: 0\r\n\r\n"));
  std::string got;
  std::array<uint8_t, 1024> buf{};
  // Reads until the blank line that closes the response header. The last read may already contain
  // the first bytes of the stream behind it.
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto n = (*c)->Read(buf);
    ASSERT_TRUE(n.ok() && *n > 0) << got;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  // Must be settled before anything more is sent: without a 101 the connection is still plain
  // HTTP, and the GET below would go to the local API and not to the peer.
  ASSERT_EQ(got.rfind("HTTP/1.1 101", 0), 0u) << got;
  // Skips the four bytes of the blank line and keeps the rest. In "HTTP/1.1 101 X\r\n\r\nab" the
  // separator is at 14, so the stream starts at 18 with "ab". Dropping this part could lose the
  // start of the peer's answer.
  std::string rest = got.substr(got.find("\r\n\r\n") + 4);
  // HTTP/1.0 without keep-alive has the peer's server close the connection after its answer, and
  // that close is what lets ReadAll below come to an end.
  ASSERT_FALSE(net::WriteString(**c, "GET /hello HTTP/1.0\r\nHost: peer\r\n\r\n"));
  auto tail = io::ReadAll(**c);
  ASSERT_TRUE(tail.ok()) << tail.err().Message();
  // Puts the early bytes in front of the later ones, so the greeting is found even if it was split
  // between the two reads.
  rest += *tail;
  EXPECT_NE(rest.find("hello from node-b"), std::string::npos) << rest;
  (void)(*c)->Close();
}

// Last, since it shuts down the node's TCP connections: the break action with the hook the program
// installs at load.
TEST_F(RealNodeRoutes, ZBreakTCPConnsAction) {
  // The hook is set for this test alone and cleared afterwards. googletest runs tests in the order
  // they are defined unless told to shuffle, so the place at the end of the file is what makes
  // this one last.
  breakTCPConnsHook = ipnlocal::BreakTCPConns;
  // The request and its answer travel over the in-memory listener, not over TCP, so the action
  // does not cut off its own reply.
  runRouteCases(w(), {{"debug?action=break-tcp-conns", "POST", Perm::RW, 200, {"text/plain", "", "done\n", ""}}});
  // Always reached, because runRouteCases reports failures without leaving this test body.
  breakTCPConnsHook = nullptr;
}

}  // namespace
}  // namespace hollin::localapi
