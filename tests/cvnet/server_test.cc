/*
 * Drives an embedded node through starting, dialing, listening and closing, mostly with a control
 * URL that refuses connections, and at the end once against a scripted coordination server and a
 * relay. Most tests build a server with newServer in a directory of their own, adjust its public
 * fields before the first Start or Listen, and then check the errors and files that result. Hooks
 * on the server do the rest: one records the name of what is being closed, one stops or fails a
 * start at a named step, one replaces the log flush. An Error that converts to true means failure,
 * so EXPECT_FALSE on a call expects success.
 */
#include "cvnet/server.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/crypto/sha256.h"
#include "base/fmt.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/net/errors.h"
#include "ipn/backend.h"
#include "ipn/ipn_view.h"
#include "ipn/ipnlocal/authkey.h"
#include "ipn/ipnlocal/local.h"
#include "feature/oauthkey/oauthkey.h"
#include "ipn/store/mem/mem.h"
#include "base/eventually.h"
#include "base/json/value.h"
#include "envknob/envknob.h"
#include "support/controlserver/control_server.h"
#include "support/controlserver/machine_api.h"
#include "support/derpserver/derpserver.h"

namespace hollin::cvnet {
namespace {

// Nothing in these tests may reach a coordination server: a refusing local port.
constexpr const char* kNoControl = "http://127.0.0.1:1";

// Owns a fresh directory under /tmp and removes it with its contents on destruction. Declare it
// before the server that uses it: locals are destroyed in reverse order, so the server goes first
// and the directory after it.
class TempDir {
 public:
  TempDir() {
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/cvnet_test.XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string path;
};

// Replaces any existing content. The stream is flushed and closed when the function returns, so a
// server started afterwards reads the whole body.
void writeFile(const std::string& p, std::string_view body) {
  std::ofstream f(p, std::ios::binary);
  f << body;
}

// Returns a server that is configured but not started, so a test can still change its fields. When
// closed is given, the hook keeps the bare pointer and appends to it during teardown, so the
// vector must outlive the server.
std::shared_ptr<Server> newServer(const std::string& dir, std::vector<std::string>* closed = nullptr) {
  auto s = std::make_shared<Server>();
  s->Dir = dir;
  s->ControlURL = kNoControl;
  s->UserLogf = hollin::Logf();
  if (closed) s->OnCloseForTest = [closed](std::string_view w) { closed->emplace_back(w); };
  return s;
}

// The product's OAuth exchange, with a client-secret prefix of this test's own: every other key
// passes through unchanged.
constexpr std::string_view kTestSecretPrefix = "cvsecret-tst-";
// The variable exists for its initializer, which installs the hook during static initialization,
// before any test body runs. The hook is process-wide and so serves the servers of all tests here.
[[maybe_unused]] const bool kAuthKeyHookInstalled = [] {
  ipnlocal::HookResolveAuthKey.Set([](const Context& ctx, const ipnlocal::ResolveAuthKeyArgs& args) {
    return oauthkey::resolveAuthKey(ctx, args, kTestSecretPrefix, "");
  });
  return true;
}();

// Runs a table of broken setups, each on a new directory and server. A case must give the expected
// error, close just what had been built by then, keep returning the same error, and leave no task
// or descriptor behind.
TEST(Server, StartFailures) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir, Server& s)> setup;
    // An empty string accepts any text after "cvnet: ".
    std::string want;  // the error text after "cvnet: ", as a prefix
    // The names in the order the close hook reports them, so a change in teardown order fails the
    // case as well.
    std::vector<std::string> closed;
  };
  std::vector<Case> cases = {
      {"dir is a file",
       [](const std::string& dir, Server& s) {
         writeFile(dir + "/f", "x");
         s.Dir = dir + "/f";
       },
       "mkdir ", {}},
      {"no coordination server anywhere",
       [](const std::string&, Server& s) { s.ControlURL.clear(); },
       "control: no coordination server URL given (ControlURL, CV_CONTROL_URL) and none built in", {}},
      {"memory store without Ephemeral",
       [](const std::string&, Server& s) { s.Store = std::make_shared<mem::Store>(); },
       "in-memory store is only supported for Ephemeral nodes", {}},
      {"corrupt log config",
       [](const std::string& dir, Server&) { writeFile(dir + "/corvaned.log.conf", "{not json"); },
       "logpolicy.LoadConfig for ", {"bus"}},
      {"foreign log config",
       [](const std::string& dir, Server&) {
         writeFile(dir + "/corvaned.log.conf",
                   R"({"Collection":"other.example","PrivateID":"0000000000000000000000000000000000000000000000000000000000000001","PublicID":"00"})");
       },
       "logpolicy.", {"bus"}},
      {"directory at the log buffer",
       [](const std::string& dir, Server&) { ::mkdir((dir + "/corvaned.log1.txt").c_str(), 0700); },
       "error creating filch: ", {"bus"}},
      {"state file not an object",
       [](const std::string& dir, Server&) { writeFile(dir + "/corvaned.state", "[1,2]"); },
       "", {"netstack", "engine", "dialer", "netmon", "logvell", "logbuffer", "bus"}},
      {"OAuth secret without tags",
       [](const std::string&, Server& s) { s.ClientSecret = std::string(kTestSecretPrefix) + "k1"; },
       "error resolving auth key: oauth authkeys require --advertise-tags",
       {"backend", "netstack", "engine", "dialer", "netmon", "logvell", "logbuffer", "bus"}},
      // With tags the secret goes on to the exchange, whose error is returned as it is.
      {"OAuth exchange fails",
       [](const std::string&, Server& s) {
         // The secret goes in as AuthKey here and as ClientSecret in the case above; both reach
         // the same exchange. The baseURL parameter points the exchange at the refusing port,
         // which is why that address appears in the expected error.
         s.AuthKey = std::string(kTestSecretPrefix) + "k2?baseURL=" + kNoControl;
         s.AdvertiseTags = {"tag:test"};
       },
       std::string("error resolving auth key: Post \"") + kNoControl +
           "/api/v2/vellnet/-/keys\": oauth2: cannot fetch token: ",
       {"backend", "netstack", "engine", "dialer", "netmon", "logvell", "logbuffer", "bus"}},
      {"fail after the logger",
       [](const std::string&, Server& s) {
         // The hook is called with a step's name, and an empty Error lets the start go on. Failing
         // at "logger" leaves the bus, the log buffer and the log uploader to undo, so three names
         // are expected; failing at "localapi" further down expects ten.
         s.FailAtForTest = [](std::string_view step) {
           return step == "logger" ? NewError("boom") : Error();
         };
       },
       "boom", {"logvell", "logbuffer", "bus"}},
      {"fail after the backend starts",
       [](const std::string&, Server& s) {
         s.FailAtForTest = [](std::string_view step) {
           return step == "backend start" ? NewError("boom") : Error();
         };
       },
       "starting backend: boom",
       {"backend", "netstack", "engine", "dialer", "netmon", "logvell", "logbuffer", "bus"}},
      {"fail after the local API",
       [](const std::string&, Server& s) {
         s.FailAtForTest = [](std::string_view step) {
           return step == "localapi" ? NewError("boom") : Error();
         };
       },
       "boom",
       {"localapi listener", "tasks", "backend", "netstack", "engine", "dialer", "netmon", "logvell",
        "logbuffer", "bus"}},
  };
  // Counts this process's open descriptors. The iterator's own descriptor on /proc/self/fd is open
  // while counting, but it adds one to both counts and so cancels out.
  auto fds = [] {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.exists() ? 1 : 0;
    return n;
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t tasks0 = LiveTasks().size();
    const int fds0 = fds();
    {
      TempDir dir;
      std::vector<std::string> closed;
      auto s = newServer(dir.path, &closed);
      c.setup(dir.path, *s);
      Error err = s->Start();
      ASSERT_TRUE(err);
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(err.Message().rfind("cvnet: " + c.want, 0), 0u) << err.Message();
      // The three prefixes mark failures that come before the bus exists, where an empty list
      // really means that nothing may be closed. For another error an empty list leaves the order
      // open, and only the bus being last is checked.
      if (!c.closed.empty() || c.want.rfind("mkdir", 0) == 0 || c.want.rfind("in-memory", 0) == 0 ||
          c.want.rfind("control:", 0) == 0) {
        EXPECT_EQ(closed, c.closed);
      } else {
        ASSERT_FALSE(closed.empty());
        EXPECT_EQ(closed.back(), "bus");
      }
      // The stored result: the disk is not touched again.
      std::system(("rm -rf '" + dir.path + "'/*").c_str());
      EXPECT_EQ(s->Start(), err);
      struct stat st {};
      // The directory was emptied just before the second Start, so a start that really ran again
      // and got as far as the log setup would have put this file back.
      EXPECT_NE(::stat((dir.path + "/corvaned.log.conf").c_str(), &st), 0);
      auto dial = s->Dial(Background(), "tcp", "127.0.0.1:1");
      ASSERT_FALSE(dial.ok());
      EXPECT_EQ(dial.err(), err);
      EXPECT_FALSE(s->Close());
    }
    // Nothing of the failed start is left running or open.
    EXPECT_TRUE(Eventually([&] { return LiveTasks().size() <= tasks0; })) << DumpTasks();
    // Compared after the wait for tasks, because a task that is still ending could hold a
    // descriptor open.
    EXPECT_EQ(fds(), fds0);
  }
}

// Two rounds over one directory: the first creates the node's files, the second must load them and
// arrive at the same public log ID.
TEST(Server, StartFilesIDsAndClose) {
  TempDir dir;
  logid::PublicID first;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    std::vector<std::string> closed;
    // The subdirectory does not exist in the first round, so the mode checked below is the one
    // Start gave it, not the one from mkdtemp.
    auto s = newServer(dir.path + "/node", &closed);
    ASSERT_FALSE(s->Start());
    struct stat st {};
    ASSERT_EQ(::stat((dir.path + "/node").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir.path + "/node/corvaned.log.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (i == 0) first = s->PublicLogID();
    EXPECT_EQ(s->PublicLogID(), first);
    EXPECT_FALSE(s->PublicLogID().IsZero());
    // The public ID is the SHA-256 of the stored private ID's bytes.
    {
      std::ifstream f(dir.path + "/node/corvaned.log.conf");
      std::string conf((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      const std::string key = "\"PrivateID\": \"";
      auto at = conf.find(key);
      ASSERT_NE(at, std::string::npos) << conf;
      std::string hex = conf.substr(at + key.size(), 64);
      std::vector<uint8_t> priv;
      // Two hex digits make one byte: "0aff" would give 10 and 255, and the 64 digits give the 32
      // bytes that are hashed.
      for (size_t k = 0; k + 1 < hex.size(); k += 2) priv.push_back(std::stoi(hex.substr(k, 2), nullptr, 16));
      ASSERT_EQ(priv.size(), 32u);
      std::string want;
      for (uint8_t b : crypto::Sha256Sum(priv)) want += Sprintf("%02x", b);
      EXPECT_EQ(s->PublicLogID().String(), want);
    }

    // No network map yet.
    auto [v4, v6] = s->CorvaneIPs();
    EXPECT_FALSE(v4.IsValid());
    EXPECT_FALSE(v6.IsValid());
    // The host name is the program's when none is given.
    EXPECT_EQ(s->Backend()->Prefs().Hostname(), "test_cvnet");

    // One stack per process.
    {
      TempDir other;
      // It has its own directory, so the refusal comes from the stack that s still holds in this
      // process and not from shared files.
      auto s2 = newServer(other.path);
      Error err = s2->Start();
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message().rfind("cvnet: netstack.Create: ", 0), 0u) << err.Message();
    }

    // A dial waiting for Running ends with its context.
    {
      auto [ctx, cancel] = WithCancel(Background());
      cancel();
      auto c = s->Dial(ctx, "tcp", "100.64.0.2:80");
      ASSERT_FALSE(c.ok());
    }

    EXPECT_FALSE(s->Close());
    // The log flush runs beside the teardown; the bus goes last.
    ASSERT_FALSE(closed.empty());
    EXPECT_EQ(closed.back(), "bus");
    // How the two sequences interleave is not fixed, so the names are split and the order is
    // checked within each. For example netstack, logvell, backend, logbuffer gives netstack,
    // backend on one side and logvell, logbuffer on the other.
    std::vector<std::string> teardown, flush;
    for (const auto& w : closed) {
      if (w == "bus") continue;
      (w == "logvell" || w == "logbuffer" ? flush : teardown).push_back(w);
    }
    // Not the order of a failed start: here netstack goes before the backend and the local API
    // listener comes last, while the failure cases above close the listener first and the backend
    // before netstack.
    EXPECT_EQ(teardown, (std::vector<std::string>{"netstack", "backend", "netmon", "dialer",
                                                  "localapi listener"}));
    EXPECT_EQ(flush, (std::vector<std::string>{"logvell", "logbuffer"}));
    Error again = s->Close();
    ASSERT_TRUE(again);
    EXPECT_TRUE(Is(again, net::ErrClosed()));
    EXPECT_EQ(again.Message().rfind("cvnet: ", 0), 0u);
  }
}

// Closing a server that was never started succeeds and is final: the later Start reports it closed
// and writes no log config.
TEST(Server, StartAfterCloseFails) {
  TempDir dir;
  auto s = newServer(dir.path);
  EXPECT_FALSE(s->Close());
  Error err = s->Start();
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, net::ErrClosed()));
  struct stat st {};
  EXPECT_NE(::stat((dir.path + "/corvaned.log.conf").c_str(), &st), 0);
}

// Close waits for a start in progress, then tears down everything it built; the node stays closed.
TEST(Server, CloseWaitsForAStartInProgress) {
  TempDir dir;
  auto closed = std::make_shared<std::vector<std::string>>();
  auto s = newServer(dir.path);
  s->OnCloseForTest = [closed](std::string_view w) { closed->emplace_back(w); };
  // A handshake that parks the start at a known point: inStart tells the test that the "engine"
  // step was reached, and release keeps the start there until the closing task has been launched.
  Signal inStart, release;
  s->FailAtForTest = [inStart, release](std::string_view step) mutable {
    if (step == "engine") {
      inStart.Close();
      release.Wait();
    }
    return Error();
  };
  WaitGroup wg;
  auto startErr = std::make_shared<Error>();
  wg.Go("start", [s, startErr] { *startErr = s->Start(); });
  inStart.Wait();
  Signal closeDone;
  wg.Go("close", [s, closeDone]() mutable {
    EXPECT_FALSE(s->Close());
    closeDone.Close();
  });
  release.Close();
  closeDone.Wait();
  wg.Wait();
  // The local API listener is built late, after the engine step, so finding it here shows that the
  // start ran on after its release and that Close undid the later parts too.
  EXPECT_NE(std::find(closed->begin(), closed->end(), "backend"), closed->end());
  EXPECT_NE(std::find(closed->begin(), closed->end(), "localapi listener"), closed->end());
  EXPECT_EQ(closed->back(), "bus");
  Error again = s->Start();
  ASSERT_TRUE(again);
  EXPECT_TRUE(Is(again, net::ErrClosed()));
  auto c = s->Dial(Background(), "tcp", "100.64.0.2:80");
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(Is(c.err(), net::ErrClosed()));
}

// A Dial waiting for Running, with no deadline of its own, is ended by Close.
TEST(Server, CloseEndsAWaitingDial) {
  TempDir dir;
  auto s = newServer(dir.path);
  ASSERT_FALSE(s->Start());
  ipn::State st = s->Backend()->State();
  ASSERT_TRUE(st == ipn::State::NeedsLogin || st == ipn::State::Starting) << ipn::String(st);
  // Starts out holding an error of its own, so a result that was never written cannot pass for the
  // closed error. Shared ownership keeps it valid for the task.
  auto res = std::make_shared<Result<net::ConnPtr>>(NewError("not returned"));
  Signal dialDone;
  WaitGroup wg;
  wg.Go("dial", [s, res, dialDone]() mutable {
    *res = s->Dial(Background(), "tcp", "100.64.0.2:80");
    dialDone.Close();
  });
  // Staying open for 300 ms shows that the dial is really waiting; without this, Close could come
  // first and the test would cover only a dial on a closed server.
  EXPECT_FALSE(dialDone.WaitFor(std::chrono::milliseconds(300)));
  EXPECT_FALSE(s->Close());
  ASSERT_TRUE(dialDone.WaitFor(std::chrono::seconds(10)));
  wg.Wait();
  ASSERT_FALSE(res->ok());
  EXPECT_TRUE(Is(res->err(), net::ErrClosed())) << res->err().Message();
  EXPECT_EQ(res->err().Message().rfind("cvnet: ", 0), 0u) << res->err().Message();
}

// A log flush that hangs holds Close for the 5 s limit and no longer.
TEST(Server, CloseBoundsAHeldFlush) {
  TempDir dir;
  // Declared before the server, which keeps a pointer to it, so that the clock is destroyed later.
  FakeClock fc;
  auto s = newServer(dir.path);
  s->Clock = &fc;
  Signal flushing;
  // Stands for a flush that never finishes by itself: it returns only when its context ends, which
  // is how the limit takes effect.
  s->FlushForTest = [flushing](const Context& ctx) mutable {
    flushing.Close();
    ctx.Done().Wait();
  };
  ASSERT_FALSE(s->Start());
  Signal closed;
  std::thread t([s, closed]() mutable {
    EXPECT_FALSE(s->Close());
    closed.Close();
  });
  // Time may move only once the flush has its context; advancing earlier could shift the point the
  // limit counts from. Then 4999 ms must leave Close blocked, and 1 ms more makes 5000 and frees
  // it.
  flushing.Wait();
  fc.Advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(closed.Closed());
  fc.Advance(std::chrono::milliseconds(1));
  closed.Wait();
  t.join();
}

// Listeners: a second one on the same key is refused; Close ends Accept, and the second Close
// says it was closed.
TEST(Server, ListenerTable) {
  TempDir dir;
  auto s = newServer(dir.path);
  // Start is not called by hand here, and listening works although no coordination server can be
  // reached.
  auto ln = s->Listen("tcp", ":8080");
  ASSERT_TRUE(ln.ok()) << ln.err().Message();
  EXPECT_FALSE(s->Listen("tcp", ":8080").ok());
  // The network name is part of the key, so tcp6 does not collide with tcp on the same port.
  EXPECT_TRUE(s->Listen("tcp6", ":8080").ok());
  EXPECT_FALSE(s->Listen("sctp", ":1").ok());
  // The thread holds its own copy of the listener pointer. Accept may begin before or after the
  // Close below, and must fail in both cases.
  std::thread t([l = *ln] {
    auto c = l->Accept();
    EXPECT_FALSE(c.ok());
  });
  EXPECT_FALSE((*ln)->Close());
  t.join();
  Error again = (*ln)->Close();
  ASSERT_TRUE(again);
  EXPECT_TRUE(Is(again, net::ErrClosed()));
  EXPECT_TRUE(s->Listen("tcp", ":8080").ok());  // the key is free again
  EXPECT_FALSE(s->Close());
}

// The node registers with its auth key, takes its addresses from the first map, and Up returns.
TEST(Server, RegistersAndRuns) {
  envknob::Setenv("CV_ASSUME_NETWORK_UP_FOR_TEST", "true");
  testsupport::ControlServer cs{testsupport::ControlServer::Options{}};
  testsupport::MachineAPI api{cs};
  derpserver::Options ro;
  ro.IPv6 = false;
  auto relay = derpserver::Server::Start(ro);
  TempDir dir;
  auto s = newServer(dir.path);
  s->ControlURL = "http://" + cs.Addr();
  s->AuthKey = "hskey-auth-test";
  s->Hostname = "node-a";
  ASSERT_FALSE(s->Start());
  ASSERT_TRUE(Eventually([&] { return !api.Requests("/machine/register").empty(); }))
      << "no registration; state " << ipn::String(s->Backend()->State());
  // Kept as a local value because the pointers looked up below point into it.
  json::Value reg = api.Requests("/machine/register")[0];
  const json::Value* auth = reg.Find("Auth");
  ASSERT_NE(auth, nullptr);
  ASSERT_NE(auth->Find("AuthKey"), nullptr);
  EXPECT_EQ(auth->Find("AuthKey")->AsString(), "hskey-auth-test");
  const json::Value* hi = reg.Find("Hostinfo");
  ASSERT_NE(hi, nullptr);
  ASSERT_NE(hi->Find("BackendLogID"), nullptr);
  EXPECT_EQ(hi->Find("BackendLogID")->AsString(), s->PublicLogID().String());
  // The node generates this key itself, so the test has to read it from the registration before it
  // can send a map that describes this node.
  std::string nodeKey = reg.Find("NodeKey")->AsString();
  ASSERT_TRUE(Eventually([&] { return api.StreamsOpened() > 0; })) << "no map stream";
  api.SendMap(R"({"Node":{"ID":1,"StableID":"nA","Name":"node-a.hollin.test.","User":7,"Key":")" +
              nodeKey +
              R"(","Addresses":["100.64.0.1/32","fd7a:115c:a1e0::1/128"],"MachineAuthorized":true},)"
              R"("DERPMap":{"Regions":{"1":{"RegionID":1,"RegionCode":"t","Nodes":[{"Name":"1a","RegionID":1,"HostName":"127.0.0.1","IPv4":"127.0.0.1","IPv6":"none","STUNPort":-1,"DERPPort":)" +
              std::to_string(relay->Port4()) + R"(,"CertName":"sha256-raw:)" + relay->Leaf()->SHA256Hex() +
              R"("}]}}},)"
              R"("PacketFilter":[{"SrcIPs":["*"],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}}]}]})");
  // The timeout turns a node that never reaches Running into a failure with its state printed. The
  // cancel comes before the assertion because a failing ASSERT returns from the test at once.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(20));
  auto st = s->Up(ctx);
  cancel();
  ASSERT_TRUE(st.ok()) << st.err().Message() << "; state " << ipn::String(s->Backend()->State());
  auto [v4, v6] = s->CorvaneIPs();
  EXPECT_EQ(v4.String(), "100.64.0.1");
  EXPECT_EQ(v6.String(), "fd7a:115c:a1e0::1");
  EXPECT_FALSE(s->Close());
  cs.Close();
}

}  // namespace
}  // namespace hollin::cvnet
