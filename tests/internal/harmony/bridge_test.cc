#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <random>
#include <thread>

#include "base/net/sock.h"
#include "envknob/envknob.h"
#include "internal/harmony/bridge_fixture.h"

namespace hollin::harmony {
namespace {

using cvnettest::FakeServer;

const netip::Addr kIP4 = netip::MustParseAddr("100.64.0.1");
const netip::Addr kIP6 = netip::MustParseAddr("fd7a:115c:a1e0::1");

constexpr std::string_view kStillStopping =
    "上一次网桥仍在停止中（cvnet Up 未返回），请稍后重试";

void Running(FakeServer& s) {
  s.SetIPs({kIP4, kIP6});
  s.SetState("Running");
}

TEST_F(BridgeTest, StatusBeforeAnyStartHasEveryKeyInOrder) {
  EXPECT_EQ(bridgeStatus(),
            R"({"started":false,"ready":false,"proxyAddr":"","backendState":"","ips":null,)"
            R"("authUrl":"","err":"","logPath":""})");
}

TEST_F(BridgeTest, ConfigErrors) {
  std::string file = dir_ + "/plain-file";
  std::ofstream(file) << "x";
  struct Case {
    std::string config;
    std::string wantPrefix;
  };
  const std::vector<Case> cases = {
      {"", "config json: "},
      {"{", "config json: "},
      {R"({"statedir": 5})", "config json: "},
      {R"({"statedir":"/x"} {})", "config json: "},
      {"[]", "config json: "},
      {"null", "statedir 必填"},
      {"{}", "statedir 必填"},
      {R"({"hostname":"h","statedir":""})", "statedir 必填"},
      {R"({"statedir":")" + file + R"(/sub"})", "statedir: "},
      {R"({"statedir":")" + dir_ + R"(/a\u0000b"})", "statedir: path holds a NUL character"},
      {R"({"statedir":")" + dir_ + "/" + std::string(PATH_MAX, 'a') + R"("})",
       "statedir: path is " + std::to_string(dir_.size() + 1 + PATH_MAX) +
           " bytes long, the system's limit is " + std::to_string(PATH_MAX - 1)},
  };
  for (const Case& c : cases) {
    Error err = startBridge(c.config);
    ASSERT_TRUE(err) << c.config;
    EXPECT_EQ(err.Message().rfind(c.wantPrefix, 0), 0u) << c.config << " -> " << err.Message();
    if (c.wantPrefix.rfind("statedir ", 0) == 0 || c.wantPrefix.rfind("statedir: path ", 0) == 0) {
      EXPECT_EQ(err.Message(), c.wantPrefix);
    }
  }
  EXPECT_EQ(Status(), bridgeState{});
  EXPECT_TRUE(Servers().empty());
  // Nothing was created besides the file the test made.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_)) {
    (void)e;
    entries++;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(BridgeTest, DefaultsAndStateDirKeyInAnyCase) {
  for (std::string key : {"statedir", "StateDir", "STATEDIR"}) {
    SCOPED_TRACE(key);
    std::string sub = dir_ + "/" + key + "/a/b";
    Error err = startBridge("{\"" + key + "\":\"" + sub + "\"}");
    // The default proxy port may be taken on this machine; the defaults show either way.
    if (err) {
      EXPECT_EQ(err.Message().rfind("proxy listen 127.0.0.1:18078: ", 0), 0u) << err.Message();
    }
    auto srv = Servers().back();
    EXPECT_EQ(srv->Hostname, "quexfield-harmony");
    EXPECT_EQ(srv->Dir, sub + "/cvnet");
    EXPECT_EQ(srv->ControlURL, "");
    EXPECT_EQ(Status().ProxyAddr, "127.0.0.1:18078");
    EXPECT_EQ(Status().LogPath, sub + "/hollin.log");
    struct stat st;
    ASSERT_EQ(stat(sub.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(Logged("hostname=quexfield-harmony control= proxy=127.0.0.1:18078 ===\n"));
    stopBridge();
    WaitBridgeTasksForTest();
  }
}

// Runs fn on a thread with a 1 MiB stack, the size the host gives its worker threads.
void OnSmallStack(std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t t;
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, &fn), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST_F(BridgeTest, DeepStateDirOnASmallStack) {
  // Thousands of short components: created one after the other within the path limit, and a
  // configuration error beyond it.
  std::string deep = dir_;
  while (deep.size() + 2 < PATH_MAX - 64) deep += "/d";
  std::string tooDeep = dir_;
  while (tooDeep.size() < 8192) tooDeep += "/d";
  Error deepErr, tooDeepErr;
  OnSmallStack([&] {
    deepErr = startBridge(R"({"statedir":")" + deep + R"(","proxylisten":"127.0.0.1:0"})");
    stopBridge();
    tooDeepErr = startBridge(R"({"statedir":")" + tooDeep + R"("})");
  });
  EXPECT_FALSE(deepErr) << deepErr.Message();
  struct stat st;
  EXPECT_EQ(stat(deep.c_str(), &st), 0);
  ASSERT_TRUE(tooDeepErr);
  EXPECT_EQ(tooDeepErr.Message().rfind("statedir: path is ", 0), 0u) << tooDeepErr.Message();
}

TEST_F(BridgeTest, StopInsideAStartClosesThatStartsProxyListener) {
  std::string addr;
  bool dialedBefore = false;
  SetProxyOpenedHookForTest([&](const net::Listener& ln) {
    addr = ln.Addr()->String();
    auto c = net::Dial("tcp", addr);
    dialedBefore = c.ok();
    if (c.ok()) (void)(*c)->Close();
    stopBridge();
  });
  Error err = startBridge(Config());
  SetProxyOpenedHookForTest({});
  EXPECT_FALSE(err) << err.Message();
  ASSERT_FALSE(addr.empty());
  EXPECT_TRUE(dialedBefore);
  EXPECT_FALSE(net::Dial("tcp", addr).ok()) << "the listener outlived the stop";
  EXPECT_FALSE(Status().Started);
  EXPECT_EQ(Status().BackendState, "Stopped");
  WaitBridgeTasksForTest();
  ASSERT_EQ(Servers().size(), 1u);
  EXPECT_EQ(Server()->CloseCount(), 1);
}

TEST_F(BridgeTest, ReachesRunningThroughTheReadinessWatch) {
  OnNewServer([](FakeServer& s) {
    s.SetState("Starting");
    s.SetAuthURL("https://login.example/a");
  });
  ASSERT_FALSE(startBridge(Config(R"(,"hostname":"h1","control":"http://127.0.0.1:1")")));
  auto srv = Server();
  EXPECT_EQ(srv->Hostname, "h1");
  EXPECT_EQ(srv->ControlURL, "http://127.0.0.1:1");
  EXPECT_TRUE(Logged("=== 启动网桥(第 1 次) hostname=h1 control=http://127.0.0.1:1 proxy=127.0.0.1:0 ===\n"));
  EXPECT_TRUE(Logged("cvnet 状态目录: " + dir_ + "/cvnet\n"));
  EXPECT_TRUE(Eventually([] { return Status().BackendState == "Starting"; }));
  bridgeState st = Status();
  EXPECT_TRUE(st.Started);
  EXPECT_FALSE(st.Ready);
  EXPECT_EQ(st.AuthURL, "https://login.example/a");

  srv->SetAuthURL("");  // an empty URL keeps the last one shown
  Running(*srv);
  ASSERT_TRUE(Eventually([] { return Status().Ready; }));
  st = Status();
  EXPECT_EQ(st.BackendState, "Running");
  EXPECT_EQ(st.IPs, (std::vector<std::string>{"100.64.0.1", "fd7a:115c:a1e0::1"}));
  EXPECT_EQ(st.AuthURL, "https://login.example/a");
  EXPECT_EQ(st.Err, "");
  EXPECT_TRUE(Logged("cvnet Up 完成: [100.64.0.1 fd7a:115c:a1e0::1]\n"));
  EXPECT_TRUE(Logged("网桥就绪，节点 IP: [100.64.0.1 fd7a:115c:a1e0::1]\n"));

  // The node's own lines come through the bridge log with their prefix.
  srv->Logf("magicsock: %d paths", 3);
  EXPECT_TRUE(Logged(" [cvnet] magicsock: 3 paths\n"));
}

TEST_F(BridgeTest, StatusTextsAreEscaped) {
  OnNewServer([](FakeServer& s) {
    s.SetAuthURL("https://login.example/?a=1&b=<2>\u2028");
    s.SetState("NeedsLogin");
  });
  ASSERT_FALSE(startBridge(Config()));
  ASSERT_TRUE(Eventually([] { return Status().BackendState == "NeedsLogin"; }));
  EXPECT_NE(bridgeStatus().find(R"("authUrl":"https://login.example/?a=1\u0026b=\u003c2\u003e\u2028")"),
            std::string::npos)
      << bridgeStatus();
}

TEST_F(BridgeTest, SecondStartWhileRunningKeepsTheFirstConfiguration) {
  OnNewServer(Running);
  ASSERT_FALSE(startBridge(Config(R"(,"hostname":"first")")));
  ASSERT_TRUE(Eventually([] { return Status().Ready; }));
  bridgeState before = Status();
  EXPECT_FALSE(startBridge(R"({"statedir":")" + dir_ + R"(/other","hostname":"second"})"));
  EXPECT_EQ(Servers().size(), 1u);
  EXPECT_EQ(Status(), before);
  EXPECT_EQ(Server()->CloseCount(), 0);
}

TEST_F(BridgeTest, SecondStartWhileUpRunsFailsAfterItsWait) {
  OnNewServer([](FakeServer& s) { s.SetState("Starting"); });
  ASSERT_FALSE(startBridge(Config()));
  ASSERT_TRUE(Server()->UpEntered().WaitFor(seconds(10)));
  ASSERT_TRUE(Eventually([] { return Status().BackendState == "Starting"; }));
  bridgeState before = Status();
  Error err = startBridge(Config(R"(,"hostname":"second")"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), kStillStopping);
  EXPECT_EQ(Status(), before);
  EXPECT_EQ(Servers().size(), 1u);
  EXPECT_EQ(Server()->CloseCount(), 0);
}

TEST_F(BridgeTest, StopDuringUpLeavesTheCloseToTheNodeStartTask) {
  ASSERT_FALSE(startBridge(Config()));
  auto first = Server();
  ASSERT_TRUE(first->UpEntered().WaitFor(seconds(10)));
  stopBridge();
  // The next start waits for the abandoned node's close.
  ASSERT_FALSE(startBridge(Config()));
  EXPECT_TRUE(first->Closed().Closed());
  EXPECT_TRUE(Eventually([&] { return first->CloseCount() == 1; }));
  EXPECT_EQ(first->ClosedBy(), std::vector<std::string>{"cvnetUp"});
  EXPECT_EQ(Servers().size(), 2u);
  bridgeState st = Status();
  EXPECT_TRUE(st.Started);
  EXPECT_EQ(st.Err, "");  // the cancelled Up of the old run reports nothing
  EXPECT_TRUE(Logged("=== 启动网桥(第 2 次)"));
}

TEST_F(BridgeTest, StopAfterRunningClosesOnTheCallersThread) {
  OnNewServer(Running);
  ASSERT_FALSE(startBridge(Config()));
  ASSERT_TRUE(Eventually([] { return Status().Ready; }));
  // Logged after the node-start task has settled who closes the server.
  ASSERT_TRUE(Logged("cvnet Up 完成"));
  stopBridge();
  EXPECT_EQ(Server()->ClosedBy(), std::vector<std::string>{""});
}

TEST_F(BridgeTest, StopWithoutStart) {
  stopBridge();
  EXPECT_EQ(bridgeStatus(),
            R"({"started":false,"ready":false,"proxyAddr":"","backendState":"Stopped","ips":null,)"
            R"("authUrl":"","err":"","logPath":""})");
  EXPECT_TRUE(Logged(" === 停止网桥 ===\n"));
}

// Watch results that arrive after a stop or a failed start leave the status they wrote alone.
TEST_F(BridgeTest, LateWatchResultsDoNotReviveTheStatus) {
  std::mt19937 rnd(3);
  for (int i = 0; i < 100; i++) {
    OnNewServer([](FakeServer& s) { s.SetState("Starting"); });
    ASSERT_FALSE(startBridge(Config()));
    std::this_thread::sleep_for(std::chrono::microseconds(rnd() % 3000));
    stopBridge();
    WaitBridgeTasksForTest();
    bridgeState st = Status();
    ASSERT_EQ(st.BackendState, "Stopped");
    ASSERT_FALSE(st.Started);
    ASSERT_EQ(st.Err, "");
  }
}

TEST_F(BridgeTest, StopKeepsAddressesAndLogsPastTheDetachedFile) {
  OnNewServer(Running);
  ASSERT_FALSE(startBridge(Config()));
  ASSERT_TRUE(Eventually([] { return Status().Ready; }));
  stopBridge();
  bridgeState st = Status();
  EXPECT_FALSE(st.Started);
  EXPECT_FALSE(st.Ready);
  EXPECT_EQ(st.BackendState, "Stopped");
  EXPECT_TRUE(st.IPs.empty());
  // The address bound, not the configured port 0.
  EXPECT_EQ(st.ProxyAddr.rfind("127.0.0.1:", 0), 0u) << st.ProxyAddr;
  EXPECT_NE(st.ProxyAddr, "127.0.0.1:0");
  EXPECT_EQ(st.LogPath, dir_ + "/hollin.log");
  EXPECT_NE(bridgeStatus().find(R"("ips":null)"), std::string::npos);
  EXPECT_TRUE(Logged("=== 停止网桥 ===\n"));
  std::string file = ReadFile(dir_ + "/hollin.log");
  EXPECT_NE(file.find("=== 启动网桥(第 1 次)"), std::string::npos);
  EXPECT_EQ(file.find("停止网桥"), std::string::npos);
}

TEST_F(BridgeTest, ProxyAddressInUseFailsTheStart) {
  auto taken = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  std::string addr = (*taken)->Addr()->String();
  auto probe = net::Listen("tcp", addr);
  ASSERT_FALSE(probe.ok());
  std::string listenErr = probe.err().Message();

  Error err = startBridge(R"({"statedir":")" + dir_ + R"(","proxylisten":")" + addr + R"("})");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "proxy listen " + addr + ": " + listenErr);
  bridgeState st = Status();
  EXPECT_FALSE(st.Started);
  EXPECT_FALSE(st.Ready);
  EXPECT_EQ(st.BackendState, "Stopped");
  EXPECT_EQ(st.Err, "proxy: " + listenErr);
  EXPECT_EQ(st.ProxyAddr, addr);
  WaitBridgeTasksForTest();
  EXPECT_EQ(Status(), st);  // the run's tasks ended without touching it
  EXPECT_EQ(Server()->CloseCount(), 1);
  // The log file was closed with the failed start.
  blog("after the failed start");
  EXPECT_EQ(ReadFile(dir_ + "/hollin.log").find("after the failed start"), std::string::npos);
  // And the bridge can start again.
  ASSERT_FALSE(startBridge(Config()));
  EXPECT_TRUE(Status().Started);
}

// A failed start and its node-start task decide at the same time who closes the server; across
// every interleaving exactly one of them does.
TEST_F(BridgeTest, FailedStartClosesEachServerExactlyOnce) {
  auto taken = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  std::string cfg = R"({"statedir":")" + dir_ + R"(","proxylisten":")" +
                    (*taken)->Addr()->String() + R"("})";
  std::mt19937 rnd(7);
  for (int i = 0; i < 150; i++) {
    int mode = i % 3;
    int delayUs = static_cast<int>(rnd() % 300);
    std::thread releaser;
    OnNewServer([&](FakeServer& s) {
      if (mode == 0) s.FailUp(NewError("early"));  // Up returns before the proxy fails
      if (mode == 1) {
        releaser = std::thread([&s, delayUs] {
          std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
          s.SetIPs({kIP4});
          s.SetState("Running");
        });
      }
      // mode 2: Up returns only when the clean-up cancels it
    });
    ASSERT_TRUE(startBridge(cfg));
    if (releaser.joinable()) releaser.join();
    WaitBridgeTasksForTest();
  }
  for (auto& s : Servers()) ASSERT_EQ(s->CloseCount(), 1);
}

TEST_F(BridgeTest, StartsAndStopsCloseEachServerExactlyOnce) {
  std::mt19937 rnd(11);
  for (int i = 0; i < 60; i++) {
    bool running = rnd() % 2 == 0;
    OnNewServer([running](FakeServer& s) {
      if (running) Running(s);
    });
    ASSERT_FALSE(startBridge(Config()));
    std::this_thread::sleep_for(std::chrono::microseconds(rnd() % 500));
    stopBridge();
  }
  WaitBridgeTasksForTest();
  for (auto& s : Servers()) ASSERT_EQ(s->CloseCount(), 1);
}

std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; e++) out.emplace_back(*e);
  return out;
}

TEST_F(BridgeTest, KnobsForTheNodeWithoutWritingTheEnvironment) {
  auto alwaysDerp = envknob::RegisterBool("CV_DEBUG_ALWAYS_USE_DERP");
  envknob::Setenv("HTTPS_PROXY", "http://127.0.0.1:3128");
  const std::vector<std::string> before = ProcessEnviron();
  ASSERT_FALSE(startBridge(Config(R"(,"authkey":"cvkey-first")")));
  EXPECT_EQ(ProcessEnviron(), before);
  EXPECT_TRUE(alwaysDerp());
  EXPECT_EQ(envknob::Getenv("CV_NO_LOGS_NO_SUPPORT"), "1");
  EXPECT_EQ(envknob::Getenv("CVNET_PLAIN_SYSTEM_DIAL"), "1");
  EXPECT_EQ(envknob::Getenv("CV_AUTHKEY"), "cvkey-first");
  EXPECT_EQ(envknob::Getenv("HTTPS_PROXY"), "");
  EXPECT_EQ(::getenv("CV_AUTHKEY"), nullptr);
  stopBridge();
  // The key of the first start does not carry over into a start without one.
  ASSERT_FALSE(startBridge(Config()));
  EXPECT_EQ(envknob::Getenv("CV_AUTHKEY"), "");
  stopBridge();
  EXPECT_EQ(ProcessEnviron(), before);
}

// Runs itself again in a child process whose environment held a key and a relay knob at load.
TEST_F(BridgeTest, ValuesTheProcessHadAtLoadStay) {
  if (envknob::Getenv("HOLLIN_BRIDGE_LOAD_CHILD") == "1") {
    EXPECT_EQ(envknob::Getenv("CV_AUTHKEY"), "cvkey-load");
    ASSERT_FALSE(startBridge(Config(R"(,"authkey":"cvkey-first")")));
    EXPECT_EQ(envknob::Getenv("CV_AUTHKEY"), "cvkey-first");
    EXPECT_EQ(envknob::Getenv("QXLINK_DERP_INSECURE_TLS"), "0");
    stopBridge();
    ASSERT_FALSE(startBridge(Config()));
    EXPECT_EQ(envknob::Getenv("CV_AUTHKEY"), "cvkey-load");
    for (const std::string& kv : envknob::ChildEnviron()) {
      EXPECT_EQ(kv.find("cvkey"), std::string::npos) << "a child process would see " << kv;
    }
    return;
  }
  // The program's own path from readlink of /proc/self/exe: under qemu-user, /proc/<pid>/exe
  // names the emulator, while /proc/self/exe answers with the program as the kernel does.
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  std::string cmd = "HOLLIN_BRIDGE_LOAD_CHILD=1 CV_AUTHKEY=cvkey-load QXLINK_DERP_INSECURE_TLS=0 '" +
                    std::string(self, static_cast<size_t>(n)) +
                    "' --gtest_filter=BridgeTest.ValuesTheProcessHadAtLoadStay 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  EXPECT_EQ(pclose(p), 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST_F(BridgeTest, RelayVariablesAreSetOnlyWhenEmpty) {
  struct Case {
    std::string before;
    std::string after;
  };
  for (const Case& c : std::vector<Case>{{"", "1"}, {"0", "0"}, {"yes", "yes"}}) {
    envknob::Setenv("QXLINK_DERP_INSECURE_TLS", c.before);
    envknob::Setenv("QXLINK_DERP_HOSTMAP", "relay.test=127.0.0.1");
    ASSERT_FALSE(startBridge(Config()));
    EXPECT_EQ(envknob::Getenv("QXLINK_DERP_INSECURE_TLS"), c.after);
    EXPECT_EQ(envknob::Getenv("QXLINK_DERP_HOSTMAP"), "relay.test=127.0.0.1");
    stopBridge();
    WaitBridgeTasksForTest();
  }
}

TEST_F(BridgeTest, ProxyVariablesAreClearedAndLoggedWithoutCredentials) {
  envknob::Setenv("HTTPS_PROXY", "http://alice:s3cret@127.0.0.1:3128");
  envknob::Setenv("all_proxy", "socks5://127.0.0.1:1080");
  envknob::Setenv("no_proxy", "localhost,127.0.0.1");
  ASSERT_FALSE(startBridge(Config()));
  for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy",
                        "https_proxy", "all_proxy", "no_proxy"}) {
    EXPECT_EQ(envknob::Getenv(v), "") << v;
  }
  std::string logs = Drained();
  EXPECT_NE(logs.find(" 清除代理环境变量 HTTPS_PROXY=http://[REDACTED]@127.0.0.1:3128\n"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find(" 清除代理环境变量 all_proxy=socks5://127.0.0.1:1080\n"), std::string::npos);
  EXPECT_NE(logs.find(" 清除代理环境变量 no_proxy=localhost,127.0.0.1\n"), std::string::npos);
  EXPECT_EQ(logs.find("清除代理环境变量 HTTP_PROXY"), std::string::npos);
  EXPECT_EQ(logs.find("s3cret"), std::string::npos);
  EXPECT_EQ(ReadFile(dir_ + "/hollin.log").find("s3cret"), std::string::npos);
  // In the order the variables are listed.
  EXPECT_LT(logs.find("HTTPS_PROXY="), logs.find("all_proxy="));
  EXPECT_LT(logs.find("all_proxy="), logs.find("no_proxy="));
}

TEST(RedactUserInfo, Table) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"http://alice:pw@proxy.test:8080", "http://[REDACTED]@proxy.test:8080"},
      {"http://alice@proxy.test:8080/", "http://[REDACTED]@proxy.test:8080/"},
      {"alice:pw@proxy.test:3128", "[REDACTED]@proxy.test:3128"},
      {"http://a:p@ss@proxy.test", "http://[REDACTED]@proxy.test"},
      {"http://proxy.test:8080/path@x?q=@", "http://proxy.test:8080/path@x?q=@"},
      {"proxy.test:3128", "proxy.test:3128"},
      {"localhost,.example", "localhost,.example"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redactUserInfo(c.in), c.want) << c.in;
}

TEST_F(BridgeTest, DeviceAddressAndStaticMonitor) {
  envknob::Setenv("ZAZIZU_ZIVIR_UROVEV_AZIDUR", "1");
  envknob::Setenv("CVNET_STATIC_NETMON", "");
  ASSERT_FALSE(startBridge(Config(R"(,"deviceip":"192.0.2.7")")));
  EXPECT_EQ(envknob::Getenv("CVNET_STATIC_NETMON"), "1");
  EXPECT_EQ(loadDeviceIPv4(), "192.0.2.7");
  EXPECT_TRUE(Logged(" 使用 ArkTS 传入的本机 IPv4: 192.0.2.7\n"));
  stopBridge();
  EXPECT_EQ(loadDeviceIPv4(), "192.0.2.7");
  envknob::Setenv("ZAZIZU_ZIVIR_UROVEV_AZIDUR", "");
}

TEST_F(BridgeTest, UpFailureIsReportedAndTheWatchGoesOn) {
  OnNewServer([](FakeServer& s) {
    s.SetState("NeedsLogin");
    s.FailUp(NewError("backend: boom"));
  });
  ASSERT_FALSE(startBridge(Config()));
  EXPECT_TRUE(Logged(" cvnet Up 失败: cvnet.Up: backend: boom\n"));
  EXPECT_TRUE(Eventually([] { return Status().Err == "up: cvnet.Up: backend: boom"; }));
  int calls = Server()->StatusCalls();
  EXPECT_TRUE(Eventually([&] { return Server()->StatusCalls() > calls + 2; }));
  EXPECT_TRUE(Status().Started);
  EXPECT_EQ(Status().BackendState, "NeedsLogin");
}

TEST_F(BridgeTest, LocalClientFailureEndsTheWatch) {
  OnNewServer([](FakeServer& s) {
    Running(s);
    s.FailLocalClient(NewError("no client"));
  });
  ASSERT_FALSE(startBridge(Config()));
  EXPECT_TRUE(Logged(" LocalClient 失败: no client\n"));
  EXPECT_TRUE(Eventually([] { return Status().Err == "localclient: no client"; }));
  WaitBridgeTasksForTest();
  EXPECT_FALSE(Status().Ready);
  EXPECT_EQ(Server()->StatusCalls(), 0);
}

TEST_F(BridgeTest, FailedStatusQueriesAreLoggedAndRetried) {
  OnNewServer([](FakeServer& s) { s.FailStatus(NewError("flaky")); });
  ASSERT_FALSE(startBridge(Config()));
  EXPECT_TRUE(Logged(" 状态查询失败: flaky\n"));
  EXPECT_EQ(Status().Err, "");
  EXPECT_EQ(Status().BackendState, "starting");
  Server()->FailStatus({});
  Running(*Server());
  EXPECT_TRUE(Eventually([] { return Status().Ready; }));
}

TEST_F(BridgeTest, ReadinessWatchGivesUp) {
  BridgeTimings t;
  t.statusPoll = std::chrono::milliseconds(10);
  t.readyDeadline = std::chrono::milliseconds(100);
  SetBridgeTimingsForTest(t);
  OnNewServer([](FakeServer& s) { s.SetState("Starting"); });
  ASSERT_FALSE(startBridge(Config()));
  EXPECT_TRUE(Logged(" 等待就绪超时\n"));
  EXPECT_FALSE(Status().Ready);
}

TEST_F(BridgeTest, TaskFailuresAreLoggedAndEndOnlyTheTask) {
  OnNewServer([](FakeServer& s) { s.ThrowInLocalClient("watch exploded"); });
  ASSERT_FALSE(startBridge(Config()));
  EXPECT_TRUE(Logged(" PANIC[readyWatch]: watch exploded\n"));
  EXPECT_TRUE(Logged(" STACK[readyWatch]:\n"));
  stopBridge();
  WaitBridgeTasksForTest();

  OnNewServer([](FakeServer& s) { s.ThrowInUp("up exploded"); });
  ASSERT_FALSE(startBridge(Config()));
  EXPECT_TRUE(Logged(" PANIC[cvnetUp]: up exploded\n"));
  stopBridge();
  WaitBridgeTasksForTest();
  // A node-start task that failed does not hold up the next start.
  OnNewServer(Running);
  ASSERT_FALSE(startBridge(Config()));
  EXPECT_TRUE(Eventually([] { return Status().Ready; }));
  stopBridge();
  WaitBridgeTasksForTest();
  for (auto& s : Servers()) EXPECT_EQ(s->CloseCount(), 1);
}

// A stop between the start's publishing of the run and its recording of the server: the start
// closes that server itself, starts nothing, and the next start runs normally.
TEST_F(BridgeTest, StopBeforeTheStartRecordsItsServerLeavesNothingRunning) {
  std::atomic<bool> stopInFactory{true};
  OnNewServer([&](FakeServer&) {
    if (stopInFactory.exchange(false)) stopBridge();
  });
  ASSERT_FALSE(startBridge(Config()));
  ASSERT_EQ(Servers().size(), 1u);
  auto first = Server();
  EXPECT_EQ(first->CloseCount(), 1);
  EXPECT_FALSE(first->UpEntered().Closed());
  bridgeState st = Status();
  EXPECT_FALSE(st.Started);
  EXPECT_EQ(st.BackendState, "Stopped");
  EXPECT_EQ(st.Err, "");
  WaitBridgeTasksForTest();
  EXPECT_EQ(first->StatusCalls(), 0);

  OnNewServer(Running);
  ASSERT_FALSE(startBridge(Config()));
  ASSERT_EQ(Servers().size(), 2u);
  EXPECT_TRUE(Eventually([] { return Status().Ready; }));
  auto c = net::Dial("tcp", Status().ProxyAddr);
  EXPECT_TRUE(c.ok()) << Status().ProxyAddr;
  if (c.ok()) (void)(*c)->Close();
}

// Stop returns only once the node-start task has closed the server it left to it, so the process
// may exit right after.
TEST_F(BridgeTest, StopDuringUpReturnsAfterTheNodeStartTaskEnded) {
  for (int i = 0; i < 20; i++) {
    OnNewServer([](FakeServer& s) { s.SetState("Starting"); });
    ASSERT_FALSE(startBridge(Config()));
    auto srv = Servers().back();
    ASSERT_TRUE(srv->UpEntered().WaitFor(seconds(10)));
    stopBridge();
    // No waiting here: stop itself waited.
    ASSERT_EQ(srv->CloseCount(), 1) << i;
    ASSERT_EQ(srv->ClosedBy(), std::vector<std::string>{"cvnetUp"});
  }
}

// The watch follows the node for the whole run: a node that leaves Running is no longer ready, one
// that needs a login longer than the watch's deadline still becomes ready, and a login that failed
// shows its error.
TEST_F(BridgeTest, StatusFollowsTheNodeForTheWholeRun) {
  BridgeTimings t;
  t.statusPoll = std::chrono::milliseconds(10);
  t.readyDeadline = std::chrono::milliseconds(50);
  SetBridgeTimingsForTest(t);
  OnNewServer([](FakeServer& s) {
    s.SetState("NeedsLogin");
    s.SetHealth({"Some other warning",
                 "You are logged out. The last login error was: fetch control key: connection refused"});
  });
  ASSERT_FALSE(startBridge(Config()));
  auto srv = Server();
  EXPECT_TRUE(Eventually([] { return Status().Err == "login: fetch control key: connection refused"; }))
      << Status().Err;
  EXPECT_EQ(Status().BackendState, "NeedsLogin");
  EXPECT_TRUE(Logged(" 等待就绪超时\n"));

  srv->SetHealth({});
  Running(*srv);
  ASSERT_TRUE(Eventually([] { return Status().Ready; }));
  EXPECT_EQ(Status().Err, "");
  EXPECT_TRUE(Logged("网桥就绪，节点 IP: [100.64.0.1 fd7a:115c:a1e0::1]\n"));

  srv->SetState("Starting");
  ASSERT_TRUE(Eventually([] { return !Status().Ready; }));
  EXPECT_EQ(Status().BackendState, "Starting");
  EXPECT_TRUE(Status().Started);
  EXPECT_TRUE(Logged("网桥不再就绪，后端状态: Starting\n"));

  srv->SetState("Running");
  EXPECT_TRUE(Eventually([] { return Status().Ready && Status().BackendState == "Running"; }));
}

}  // namespace
}  // namespace hollin::harmony
