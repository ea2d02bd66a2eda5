#include "internal/harmony/bridge.h"

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/task.h"
#include "cvnet/server.h"
#include "envknob/envknob.h"
#include "internal/harmony/build_settings.h"
#include "internal/harmony/config.h"
#include "internal/harmony/device.h"
#include "internal/harmony/log.h"
#include "internal/harmony/proxy.h"
#include "internal/harmony/state.h"
#include "types/logger/stdlog/stdlog.h"

namespace hollin::harmony {

bridgeGlobals& globals() {
  static auto* g = new bridgeGlobals();  // bridge tasks may still log during exit
  return *g;
}

namespace {

struct Seams {
  std::mutex mu;
  NodeFactory factory;
  BridgeTimings timings;
  std::function<void(const net::Listener&)> proxyOpened;
};

Seams& seams() {
  static auto* s = new Seams();
  return *s;
}

BridgeTimings timings() {
  Seams& s = seams();
  std::lock_guard<std::mutex> l(s.mu);
  return s.timings;
}

cvnet::EmbeddedNodePtr newServer(const NodeParams& p) {
  NodeFactory f;
  {
    Seams& s = seams();
    std::lock_guard<std::mutex> l(s.mu);
    f = s.factory;
  }
  if (f) return f(p);
  auto srv = std::make_shared<cvnet::Server>();
  srv->Hostname = p.Hostname;
  srv->Dir = p.Dir;
  srv->ControlURL = p.ControlURL;
  srv->Logf = p.Logf;
  return srv;
}

// The owner of the bridge's named tasks. The bridge is process-wide, so is this. A stop waits for
// the tasks of the run it ends (RunTasks); tests wait for all of them.
WaitGroup& bridgeTasks() {
  static auto* wg = new WaitGroup();
  return *wg;
}

// The run whose task the current thread is running, if any.
thread_local RunTasks* currentRunTasks = nullptr;

// How long a stop waits for the tasks of the run it ends.
constexpr Duration kStopWait = seconds(10);

// The lexical clean-up of a joined path: no doubled or trailing separators, no "." elements, ".."
// taken back where it can be.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    if (e.empty() || e == ".") {
    } else if (e == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
    } else {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string p(dir);
  p += '/';
  p += name;
  return cleanPath(p);
}

// A state directory the system can take: no NUL (the path would be cut short there, and another
// directory used) and within the system's path limit.
Error checkStateDir(std::string_view dir) {
  if (dir.find('\0') != std::string_view::npos) return NewError("statedir: path holds a NUL character");
  if (dir.size() >= PATH_MAX) {
    return NewError(Sprintf("statedir: path is %d bytes long, the system's limit is %d", dir.size(), PATH_MAX - 1));
  }
  return {};
}

// Creates path and its missing parents with mode, one component after the other from the root,
// so a deep path costs neither stack nor repeated copies.
Error mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return ErrnoErr(ENOTDIR, "mkdir " + path);
  }
  std::string prefix;
  prefix.reserve(path.size());
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    prefix.append(path, i, j - i);
    i = j;
    while (i < path.size() && path[i] == '/') i++;
    bool component = !prefix.empty() && prefix.back() != '/';
    if (component && ::mkdir(prefix.c_str(), mode) != 0) {
      int e = errno;
      if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return ErrnoErr(e == EEXIST ? ENOTDIR : e, "mkdir " + prefix);
      }
    }
    if (j < path.size()) prefix += '/';
  }
  return {};
}

void logTaskFailure(const std::string& name, std::string_view what) {
  try {
    std::string stack = CurrentStack();
    blog("PANIC[%s]: %v", name, what);
    blog("STACK[%s]:\n%s", name, stack);
  } catch (...) {
  }
}

constexpr std::string_view kStillStopping = "上一次网桥仍在停止中（cvnet Up 未返回），请稍后重试";

constexpr std::string_view kProxyVars[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
                                           "http_proxy", "https_proxy", "all_proxy", "no_proxy"};

// The node-start task's decision, under bridgeMu, of who closes its server: itself when its
// generation was abandoned or has changed. Clearing upDone here, in the same critical section,
// is what tells stop and a failed start that the decision has been taken.
bool settleUp(const Signal& upDone, uint64_t myGen, const Error& upErr) {
  bridgeGlobals& g = globals();
  MutexLock l(g.bridgeMu);
  bool abandoned = g.abandonedGens.erase(myGen) > 0;
  if (g.upDone && *g.upDone == upDone) g.upDone.reset();
  bool genChanged = g.runGen != myGen;
  if (!genChanged && !abandoned && upErr) g.curState.Err = "up: " + upErr.Message();
  return genChanged || abandoned;
}

void closeQuietly(const cvnet::EmbeddedNodePtr& srv) {
  if (srv) (void)srv->Close();
}

void runGuarded(const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    logTaskFailure(name, e.what());
  } catch (...) {
    logTaskFailure(name, "unknown exception");
  }
}

// Starts fn as a task of run, in a slot reserved before; the slot is given back once fn and what
// it holds (the server above all) are gone.
void startRunTask(std::shared_ptr<RunTasks> run, std::string name, std::function<void()> fn) {
  bridgeTasks().Go(name, [run = std::move(run), name, fn = std::move(fn)]() mutable {
    currentRunTasks = run.get();
    {
      std::function<void()> f = std::move(fn);
      runGuarded(name, f);
    }
    currentRunTasks = nullptr;
    run->Release();
  });
}

// "You are logged out. The last login error was: X" in the node's health list gives X.
constexpr std::string_view kLoginErrPrefix = "You are logged out. The last login error was: ";

std::string lastLoginError(const ipnstate::Status& st) {
  if (!st.Health) return {};
  for (const std::string& h : *st.Health) {
    if (h.rfind(kLoginErrPrefix, 0) == 0) return h.substr(kLoginErrPrefix.size());
  }
  return {};
}

void cvnetUpTask(Signal upDone, cvnet::EmbeddedNodePtr srv, Context runCtx, uint64_t myGen) {
  blog("cvnet Up ...");
  std::optional<Result<ipnstate::Status>> st;
  try {
    st.emplace(srv->Up(runCtx));
  } catch (...) {
    // The failure ends the task, but the server still gets exactly one closer and a later start
    // is not kept waiting on this task for ever.
    if (settleUp(upDone, myGen, Error())) closeQuietly(srv);
    upDone.Close();
    throw;
  }
  Error upErr = st->ok() ? Error() : st->err();
  if (settleUp(upDone, myGen, upErr)) {
    closeQuietly(srv);
    upDone.Close();
    return;
  }
  if (upErr) {
    blog("cvnet Up 失败: %v", upErr);
  } else {
    blog("cvnet Up 完成: %v", (*st)->CorvaneIPs);
  }
  upDone.Close();
}

// Whether the run of myGen with srv is still the bridge's current one. A stop keeps runGen but
// takes the server, so a watch result that arrives after it changes nothing.
bool runCurrentLocked(bridgeGlobals& g, uint64_t myGen, const cvnet::EmbeddedNodePtr& srv)
    HOLLIN_REQUIRES(g.bridgeMu) {
  return g.runGen == myGen && g.curSrv == srv;
}

// Follows the node's state for the whole run, so the status says at every moment what the node
// is: ready while it is Running, and the last login error while it waits for a login.
void readyWatchTask(cvnet::EmbeddedNodePtr srv, uint64_t myGen, Context runCtx, Signal readyCh) {
  bridgeGlobals& g = globals();
  auto lc = srv->LocalClient();
  if (!lc.ok()) {
    blog("LocalClient 失败: %v", lc.err());
    MutexLock l(g.bridgeMu);
    if (runCurrentLocked(g, myGen, srv)) g.curState.Err = "localclient: " + lc.err().Message();
    return;
  }
  std::shared_ptr<cvnet::StatusClient> client = *lc;
  const BridgeTimings t = timings();
  Clock& clock = DefaultClock();
  const Time deadline = clock.Now().Add(t.readyDeadline);
  bool wasRunning = false;
  bool everRunning = false;
  bool timedOut = false;
  for (;;) {
    if (runCtx.Err()) return;
    auto [qctx, qcancel] = WithTimeout(runCtx, t.statusTimeout);
    Result<ipnstate::Status> st = client->Status(qctx);
    qcancel();
    if (!st.ok()) {
      {
        MutexLock l(g.bridgeMu);
        if (!runCurrentLocked(g, myGen, srv)) return;
      }
      blog("状态查询失败: %v", st.err());
    } else {
      std::vector<std::string> ips;
      const bool running = st->BackendState == "Running";
      const std::string loginErr = st->BackendState == "NeedsLogin" ? lastLoginError(*st) : "";
      {
        MutexLock l(g.bridgeMu);
        if (!runCurrentLocked(g, myGen, srv)) return;
        g.curState.BackendState = st->BackendState;
        if (!st->AuthURL.empty()) g.curState.AuthURL = st->AuthURL;
        if (st->Self) {
          for (const netip::Addr& a : st->Self->CorvaneIPs) ips.push_back(a.String());
          g.curState.IPs = ips;
        }
        if (running) readyCh.Close();
        g.curState.Ready = running;
        if (!loginErr.empty()) {
          g.curState.Err = "login: " + loginErr;
        } else if (g.curState.Err.rfind("login: ", 0) == 0) {
          g.curState.Err.clear();
        }
      }
      if (running && !wasRunning) blog("网桥就绪，节点 IP: %v", ips);
      if (!running && wasRunning) blog("网桥不再就绪，后端状态: %s", st->BackendState);
      wasRunning = running;
      everRunning = everRunning || running;
    }
    if (!everRunning && !timedOut && !clock.Now().Before(deadline)) {
      timedOut = true;
      bool current;
      {
        MutexLock l(g.bridgeMu);
        current = runCurrentLocked(g, myGen, srv);
      }
      if (!current) return;
      blog("等待就绪超时");
    }
    if (runCtx.Done().WaitFor(t.statusPoll)) return;
  }
}

// What a start that could not open its proxy undoes. The node-start task may be deciding at the
// same time who closes the server; here that is decided in the same critical section that retires
// the generation, from the upDone field the task clears as it decides, so exactly one of the two
// closes it, and no task of the retired generation touches the status afterwards.
void failedStartCleanup(const Error& err, const cvnet::EmbeddedNodePtr& srv,
                        const std::shared_ptr<LogFile>& myLog, const CancelFunc& cancel,
                        uint64_t myGen, const Signal& myUpDone) {
  bridgeGlobals& g = globals();
  std::shared_ptr<LogFile> lf;
  bool srvOurs;
  bool taskCloses = false;
  {
    MutexLock l(g.bridgeMu);
    g.curState.Err = "proxy: " + err.Message();
    g.curState.Started = false;
    g.curState.Ready = false;
    g.curState.BackendState = "Stopped";
    g.proxyLn.reset();
    // A stop that ran meanwhile has taken the server, and decided its close itself.
    srvOurs = g.curSrv == srv;
    if (srvOurs) g.curSrv.reset();
    if (g.logFile == myLog) {
      lf = g.logFile;
      g.logFile.reset();
    }
    if (g.runGen == myGen) g.runGen++;
    if (g.upDone && *g.upDone == myUpDone) {
      if (srvOurs) {
        g.abandonedGens.insert(myGen);
        taskCloses = true;
      }
      g.upDone.reset();
    }
  }
  cancel();
  if (srvOurs && !taskCloses) closeQuietly(srv);
  if (lf) lf->SyncAndClose();
}

}  // namespace

void RunTasks::Reserve(int n) {
  MutexLock l(mu);
  live += n;
}

void RunTasks::Release() {
  MutexLock l(mu);
  live--;
  cv.Broadcast();
}

bool RunTasks::WaitIdle(Duration d) {
  const int own = currentRunTasks == this ? 1 : 0;
  const auto end = std::chrono::steady_clock::now() + d;
  MutexLock l(mu);
  while (live > own) {
    if (!cv.WaitUntil(l, end) && live > own) return false;
  }
  return true;
}

void startTask(std::string name, std::function<void()> fn) {
  bridgeTasks().Go(name, [name, fn = std::move(fn)] { runGuarded(name, fn); });
}

std::string redactUserInfo(std::string_view v) {
  size_t start = 0;
  if (size_t s = v.find("://"); s != std::string_view::npos) start = s + 3;
  size_t end = v.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = v.size();
  size_t at = v.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(v);
  std::string out(v.substr(0, start));
  out += envknob::RedactedValue;
  out += v.substr(start + at);
  return out;
}

std::string loadDeviceIPv4() {
  bridgeGlobals& g = globals();
  MutexLock l(g.bridgeMu);
  return g.deviceIPv4;
}

void storeDeviceIPv4(std::string ip) {
  bridgeGlobals& g = globals();
  MutexLock l(g.bridgeMu);
  g.deviceIPv4 = std::move(ip);
}

Error startBridge(std::string_view configJSON) {
  bridgeGlobals& g = globals();
  const BridgeTimings t = timings();

  bridgeConfig cfg;
  if (Error err = json::Unmarshal(configJSON, cfg)) return Errorf("config json: %w", err);
  if (cfg.Hostname.empty()) cfg.Hostname = DefaultHostname;
  if (cfg.ProxyListen.empty()) cfg.ProxyListen = DefaultProxyListen;
  if (cfg.StateDir.empty()) return NewError("statedir 必填");
  if (Error err = checkStateDir(cfg.StateDir)) return err;
  if (Error err = checkConfig(cfg)) return err;
  if (Error err = mkdirAll(cfg.StateDir, 0700)) return Errorf("statedir: %w", err);

  for (int i = 0; i < 3; i++) {
    std::optional<Signal> prev;
    {
      MutexLock l(g.bridgeMu);
      prev = g.upDone;
    }
    if (!prev) break;
    if (!prev->WaitFor(t.upWait)) return NewError(kStillStopping);
  }

  const std::string logPath = joinPath(cfg.StateDir, "hollin.log");
  std::shared_ptr<LogFile> logFile;
  Signal readyCh;
  Signal upDone;
  uint64_t myGen;
  int64_t startCount;
  std::shared_ptr<RunTasks> run;
  auto [runCtx, cancelRun] = WithCancel(Background());
  {
    MutexLock l(g.bridgeMu);
    if (g.curState.Started || g.curSrv) {
      l.Unlock();
      cancelRun();
      return {};
    }
    rotateLogIfNeeded(logPath, LogRotateSize);
    auto f = LogFile::Open(logPath, LogRotateSize);
    if (!f.ok()) {
      l.Unlock();
      cancelRun();
      return Errorf("log file: %w", f.err());
    }
    logFile = *f;
    startCount = ++g.startCount;
    g.logFile = logFile;
    g.proxyLn.reset();
    g.readyCh = readyCh;
    myGen = ++g.runGen;
    g.upDone = upDone;
    g.cancelRun = cancelRun;
    run = std::make_shared<RunTasks>();
    run->Reserve(1);  // netProbe
    g.runTasks = run;
    bridgeState st;
    st.Started = true;
    st.ProxyAddr = cfg.ProxyListen;
    st.BackendState = "starting";
    st.LogPath = logPath;
    g.curState = std::move(st);
  }

  logFile->RedirectStderr();
  stdlog::SetOutput([logFile](std::string_view line) { logFile->WriteLine(line); });
  stdlog::SetFlags(stdlog::Time | stdlog::Microseconds);

  blog("=== 启动网桥(第 %d 次) hostname=%s control=%s proxy=%s ===", startCount, cfg.Hostname,
       cfg.Control, cfg.ProxyListen);
  for (const std::string& key : unknownConfigKeys(configJSON)) blog("配置中的未知键 %s 已忽略", key);

  // A key given to an earlier start does not carry over into this one.
  envknob::Setenv("CV_AUTHKEY", !cfg.AuthKey.empty() ? cfg.AuthKey : envknob::InitialValue("CV_AUTHKEY"));
  cvnet::SetHostNodeKnobs();

  for (std::string_view name : kProxyVars) {
    std::string v = envknob::Getenv(name);
    if (v.empty()) continue;
    blog("清除代理环境变量 %s=%s", name, redactUserInfo(v));
    envknob::Setenv(name, "");
  }

  if (envknob::Getenv("QXLINK_DERP_HOSTMAP").empty() && !settings::RelayHostMap.empty()) {
    envknob::Setenv("QXLINK_DERP_HOSTMAP", settings::RelayHostMap);
  }
  if (envknob::Getenv("QXLINK_DERP_INSECURE_TLS").empty()) {
    envknob::Setenv("QXLINK_DERP_INSECURE_TLS", "1");
  }

  if (!cfg.DeviceIP.empty()) {
    storeDeviceIPv4(cfg.DeviceIP);
    blog("使用 ArkTS 传入的本机 IPv4: %s", cfg.DeviceIP);
  }
  if (!envknob::Getenv("QXLINK_CUSTOM_RESOLVER").empty()) installResolver();
  registerInterfaceGetter();
  startRunTask(run, "netProbe", [] { netProbe(); });
  if (!envknob::Getenv("ZAZIZU_ZIVIR_UROVEV_AZIDUR").empty()) {
    envknob::Setenv("CVNET_STATIC_NETMON", "1");
  }

  NodeParams params;
  params.Hostname = cfg.Hostname;
  params.Dir = joinPath(cfg.StateDir, "cvnet");
  params.ControlURL = cfg.Control;
  params.Logf = WithPrefix(BlogLogf(), "[cvnet] ");
  cvnet::EmbeddedNodePtr srv = newServer(params);
  blog("cvnet 状态目录: %s", params.Dir);
  bool current;
  {
    MutexLock l(g.bridgeMu);
    // A stop that ran since the run was published found no server to close: this start closes it
    // and starts nothing, and lets a later start go on at once.
    current = g.runGen == myGen && g.curState.Started && !g.curSrv;
    if (current) {
      g.curSrv = srv;
      run->Reserve(2);
    } else if (g.upDone && *g.upDone == upDone) {
      g.upDone.reset();
    }
  }
  if (!current) {
    cancelRun();
    closeQuietly(srv);
    upDone.Close();
    blog("启动期间网桥已停止，本次节点已关闭");
    return {};
  }

  startRunTask(run, "cvnetUp", [upDone, srv, runCtx = runCtx, myGen] {
    cvnetUpTask(upDone, srv, runCtx, myGen);
  });
  startRunTask(run, "readyWatch", [srv, myGen, runCtx = runCtx, readyCh] {
    readyWatchTask(srv, myGen, runCtx, readyCh);
  });

  HostMap hosts = parseHostMap(cfg.ProxyHosts);
  if (hosts.empty()) hosts = parseHostMap(settings::DefaultProxyHosts);
  blog("代理静态解析表条目: %d", hosts.size());

  auto ln = startProxy(cfg.ProxyListen, srv, readyCh,
                       std::make_shared<const HostMap>(std::move(hosts)));
  if (!ln.ok()) {
    failedStartCleanup(ln.err(), srv, logFile, cancelRun, myGen, upDone);
    return Errorf("proxy listen %s: %w", cfg.ProxyListen, ln.err());
  }
  {
    std::function<void(const net::Listener&)> hook;
    {
      Seams& s = seams();
      std::lock_guard<std::mutex> l(s.mu);
      hook = s.proxyOpened;
    }
    if (hook) hook(**ln);
  }
  bool stillCurrent;
  // The address bound, so a configured port 0 shows the port the app must use.
  net::AddrPtr bound = (*ln)->Addr();
  std::string boundAddr = bound ? bound->String() : cfg.ProxyListen;
  {
    MutexLock l(g.bridgeMu);
    // A stop that ran meanwhile found no listener to close.
    stillCurrent = g.curSrv == srv;
    if (stillCurrent) {
      g.proxyLn = *ln;
      g.curState.ProxyAddr = boundAddr;
    }
  }
  if (!stillCurrent) {
    (void)(*ln)->Close();
    return {};
  }
  blog("代理监听已启动: %s", boundAddr);
  return {};
}

std::string bridgeStatus() {
  bridgeState st;
  {
    bridgeGlobals& g = globals();
    MutexLock l(g.bridgeMu);
    st = g.curState;
  }
  auto out = json::Marshal(st);
  return out.ok() ? *out : std::string("{}");
}

void stopBridge() {
  bridgeGlobals& g = globals();
  net::ListenerPtr ln;
  cvnet::EmbeddedNodePtr srv;
  std::shared_ptr<LogFile> lf;
  std::optional<CancelFunc> cancel;
  std::shared_ptr<RunTasks> run;
  bool taskCloses = false;
  {
    MutexLock l(g.bridgeMu);
    ln = std::move(g.proxyLn);
    g.proxyLn.reset();
    srv = std::move(g.curSrv);
    g.curSrv.reset();
    lf = std::move(g.logFile);
    g.logFile.reset();
    cancel = std::move(g.cancelRun);
    g.cancelRun.reset();
    run = std::move(g.runTasks);
    g.runTasks.reset();
    g.readyCh.reset();
    g.curState.Started = false;
    g.curState.Ready = false;
    g.curState.BackendState = "Stopped";
    g.curState.IPs.clear();
    g.curState.AuthURL.clear();
    g.curState.Err.clear();
    // The node-start task clears upDone as it decides; while it is set, the task is still inside
    // Up and closes the server itself once Up returns.
    if (srv && g.upDone && !g.upDone->Closed()) {
      g.abandonedGens.insert(g.runGen);
      taskCloses = true;
    }
  }
  blog("=== 停止网桥 ===");
  auto finish = [ln, srv, lf, cancel, run, taskCloses] {
    if (cancel) (*cancel)();
    if (ln) (void)ln->Close();
    if (srv && !taskCloses) closeQuietly(srv);
    if (lf) lf->SyncAndClose();
    // The app may exit once stop returns: nothing of the run may still be running then.
    if (run && !run->WaitIdle(kStopWait)) blog("网桥任务在 %v 内未结束", kStopWait);
  };
  // Called from the log hook, the caller may be a task of the run (a proxy connection, the node's
  // own logger) that the closes wait for: they run apart, and this stop does not wait.
  if (InLogHook() || currentRunTasks != nullptr) {
    startTask("stopBridge", finish);
    return;
  }
  finish();
}

void SetNodeFactoryForTest(NodeFactory f) {
  Seams& s = seams();
  std::lock_guard<std::mutex> l(s.mu);
  s.factory = std::move(f);
}

void SetBridgeTimingsForTest(const BridgeTimings& t) {
  Seams& s = seams();
  std::lock_guard<std::mutex> l(s.mu);
  s.timings = t;
}

void SetProxyOpenedHookForTest(std::function<void(const net::Listener&)> hook) {
  Seams& s = seams();
  std::lock_guard<std::mutex> l(s.mu);
  s.proxyOpened = std::move(hook);
}

void WaitBridgeTasksForTest() { bridgeTasks().Wait(); }

void ResetBridgeForTest() {
  bridgeGlobals& g = globals();
  MutexLock l(g.bridgeMu);
  g.curState = bridgeState{};
  g.curSrv.reset();
  g.proxyLn.reset();
  g.logFile.reset();
  g.cancelRun.reset();
  g.runTasks.reset();
  g.readyCh.reset();
  g.upDone.reset();
  g.abandonedGens.clear();
  g.startCount = 0;
  g.deviceIPv4.clear();
}

}  // namespace hollin::harmony
