// Assembly, start and the server's two log functions.
#include "cvnet/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/net/errors.h"
#include "base/select.h"
#include "client/local/local.h"
#include "control/controlknobs/controlknobs.h"
#include "cvd/cvd.h"
#include "envknob/envknob.h"
#include "health/health.h"
#include "hostinfo/hostinfo.h"
#include "base/http/server.h"
#include "ipn/ipnauth/ipnauth.h"
#include "ipn/ipnlocal/authkey.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/neighbours.h"
#include "ipn/ipnlocal/peer_lookups.h"
#include "ipn/localapi/backendadapter/adapter.h"
#include "ipn/localapi/localapi.h"
#include "ipn/prefs.h"
#include "ipn/store/mem/mem.h"
#include "ipn/store/store.h"
#include "logpolicy/logpolicy.h"
#include "logvell/filch/filch.h"
#include "logvell/logvell.h"
#include "net/cvdial/cvdial.h"
#include "net/cvtun/cvtun.h"
#include "net/dns/manager.h"
#include "net/memnet/memnet.h"
#include "net/netmon/netmon.h"
#include "util/clientmetric/clientmetric.h"
#include "wgengine/magicsock/magicsock.h"
#include "wgengine/netstack/netstack.h"
#include "wgengine/wgengine.h"

namespace hollin::cvnet {
namespace {

constinit envknob::BoolKnob knobStaticNetmon("CVNET_STATIC_NETMON");
constinit envknob::StringKnob knobAuthKey("CV_AUTHKEY");
constinit envknob::StringKnob knobAuthKey2("CV_AUTH_KEY");
constinit envknob::StringKnob knobControlURL("CV_CONTROL_URL");
constinit envknob::StringKnob knobClientSecret("CV_CLIENT_SECRET");

// The log service's collection and host; uploads stay on the device unless a build names one.
constexpr std::string_view kLogCollection = "corvaned.log.hollin.test";
constexpr std::string_view kLogHost = "log.hollin.test";

// Installs the neighbours adapter once per process.
void installNeighbours() {
  static std::once_flag once;
  std::call_once(once, [] { ipnlocal::SetNeighboursFromSystem(neighboursOf); });
}

using Pool = std::vector<std::pair<std::string, std::function<void()>>>;

Result<std::string> programName() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n < 0) return ErrnoErr(errno, "readlink /proc/self/exe");
  std::string p(buf, static_cast<size_t>(n));
  if (auto i = p.rfind('/'); i != std::string::npos) p = p.substr(i + 1);
  for (char& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (p.size() > 4 && p.ends_with(".exe")) p.resize(p.size() - 4);
  return p;
}

Result<std::string> userConfigDir() {
  auto xdg = envknob::Getenv("XDG_CONFIG_HOME");
  if (!xdg.empty()) return xdg;
  auto home = envknob::Getenv("HOME");
  if (home.empty()) return Errorf("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return home + "/.config";
}

Error mkdirAll(const std::string& path, mode_t mode) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string dir = path.substr(0, i);
    if (::mkdir(dir.c_str(), mode) == 0) continue;
    int e = errno;
    struct stat st {};
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return ErrnoErr(ENOTDIR, "mkdir " + path);
    }
    return ErrnoErr(e, "mkdir " + dir);
  }
  return {};
}

// The process's standard logger: local date and time, a blank, the line.
void stdLog(const std::string& line) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char ts[32];
  std::strftime(ts, sizeof(ts), "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out = ts + line;
  if (out.empty() || out.back() != '\n') out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace

void SetHostNodeKnobs() {
  envknob::Setenv("CV_NO_LOGS_NO_SUPPORT", "1");
  envknob::Setenv("CVNET_PLAIN_SYSTEM_DIAL", "1");
  envknob::Setenv("CV_DEBUG_ALWAYS_USE_DERP", "1");
}

Server::~Server() {
  (void)Close();
  if (sinks_) {
    WriterLock l(sinks_->mu);
    sinks_->logvell = nullptr;
  }
}

hollin::Clock& Server::clock() const { return Clock ? *Clock : DefaultClock(); }

void Server::noteClose(std::string_view what) {
  if (!OnCloseForTest) return;
  MutexLock l(noteMu_);
  OnCloseForTest(what);
}

void Server::logSinks::upload(std::string_view line) {
  ReaderLock l(mu);
  if (logvell) (void)logvell->Write(line);
}

void Server::logSinks::userLog(std::string_view format, std::span<const FmtArg> args) {
  std::string line = VSprintf(format, args);
  upload(line);
  if (user) {
    user("%s", line);
  } else {
    stdLog(line);
  }
}

void Server::logSinks::nodeLog(std::string_view format, std::span<const FmtArg> args) {
  {
    ReaderLock l(mu);
    if (logvell) (void)logvell->Write(VSprintf(format, args));
  }
  if (node) node.Log(format, args);
}

Error Server::Start() {
  hostinfo::SetPackage("cvnet");
  initOnce_.Do([this] { doInit(); });
  if (initErr_) return initErr_;
  // A node that was closed stays closed.
  if (closing_.load()) return Errorf("cvnet: %w", net::ErrClosed());
  return {};
}

void Server::doInit() {
  MutexLock l(startMu_);
  auto [ctx, cancel] = WithCancel(Background());
  shutdownCtx_ = ctx;
  shutdownCancel_ = cancel;
  started_ = true;
  sinks_ = std::make_shared<logSinks>();
  sinks_->node = Logf;
  sinks_->user = UserLogf;
  logf_ = hollin::Logf([s = sinks_](std::string_view f, std::span<const FmtArg> a) { s->userLog(f, a); });
  nodeLogf_ = hollin::Logf([s = sinks_](std::string_view f, std::span<const FmtArg> a) { s->nodeLog(f, a); });
  if (closed_) {
    initErr_ = Errorf("cvnet: %w", net::ErrClosed());
    return;
  }
  if (Error err = start()) initErr_ = Errorf("cvnet: %w", err);
}

Result<std::string> Server::resolveAuthKey() {
  std::string key = !AuthKey.empty() ? AuthKey : knobAuthKey();
  if (key.empty()) key = knobAuthKey2();
  auto [hook, set] = ipnlocal::HookResolveAuthKey.GetOk();
  if (!set) return key;
  ipnlocal::ResolveAuthKeyArgs args;
  args.AuthKey = !key.empty() ? key : !ClientSecret.empty() ? ClientSecret : knobClientSecret();
  args.Tags = AdvertiseTags;
  return hook(shutdownCtx_, args);
}

Error Server::startLogger(Pool& pool, const hollin::Logf& nlog) {
  std::string confPath = rootPath_ + "/corvaned.log.conf";
  logpolicy::Config cfg;
  auto loaded = logpolicy::ConfigFromFile(confPath);
  if (loaded.ok()) {
    cfg = *loaded;
  } else if (Is(loaded.err(), ErrnoErr(ENOENT))) {
    cfg = logpolicy::NewConfig(kLogCollection);
    if (Error err = cfg.Save(confPath)) return Errorf("logpolicy.Config.Save for %v: %w", confPath, err);
  } else {
    return Errorf("logpolicy.LoadConfig for %v: %w", confPath, loaded.err());
  }
  if (Error err = cfg.Validate(kLogCollection)) {
    return Errorf("logpolicy.Config.Validate for %v: %w", confPath, err);
  }
  logid_ = cfg.PublicID;

  auto f = filch::Filch::New(rootPath_ + "/corvaned");
  if (!f.ok()) return Errorf("error creating filch: %w", f.err());
  logbuffer_ = std::shared_ptr<filch::Filch>(std::move(*f));
  pool.emplace_back("logbuffer", [this] { (void)logbuffer_->Close(); });

  auto ht = sys_->HealthTracker.Get();
  logvell::LoggerConfig lc;
  lc.Collection = cfg.Collection;
  lc.PrivateID = cfg.PrivateID;
  auto hc = std::make_shared<http::Client>();
  hc->Transport = logpolicy::NewLogvellTransport(std::string(kLogHost), nullptr, ht.get(), nlog);
  lc.HTTPC = hc;
  lc.Stderr = logvell::DiscardWriter();
  lc.Bus = sys_->Bus.Get();
  lc.Buffer = logvell::FilchBuffer(logbuffer_);
  lc.CompressLogs = true;
  lc.MetricsDelta = [] { return clientmetric::EncodeLogVellMetricsDelta(); };
  lc.Clock = Clock;
  logvell_ = std::shared_ptr<logvell::Logger>(logvell::NewLogger(std::move(lc)));
  {
    WriterLock l(sinks_->mu);
    sinks_->logvell = logvell_.get();
  }
  pool.emplace_back("logvell", [this] { logvell_->Close(); });
  return {};
}

Error Server::start() {
  Pool pool;
  bool ok = false;
  auto fail = [&](std::string_view step) -> Error {
    return FailAtForTest ? FailAtForTest(step) : Error();
  };
  struct Unwind {
    Server* s;
    Pool* pool;
    bool* ok;
    ~Unwind() {
      if (*ok) return;
      for (auto it = pool->rbegin(); it != pool->rend(); ++it) {
        s->noteClose(it->first);
        it->second();
      }
      if (s->sys_) {
        if (auto [bus, set] = s->sys_->Bus.GetOK(); set) {
          s->noteClose("bus");
          bus.Close();
        }
      }
    }
  } unwind{this, &pool, &ok};

  // Without a coordination server the node could only wait for ever.
  if (ControlURL.empty() && knobControlURL().empty() && ipn::DefaultControlURL().empty()) {
    return NewError("control: no coordination server URL given (ControlURL, CV_CONTROL_URL) and none built in");
  }
  auto prog = programName();
  if (!prog.ok()) return prog.err();
  hostname_ = Hostname.empty() ? *prog : Hostname;
  rootPath_ = Dir;
  if (Store && std::dynamic_pointer_cast<mem::Store>(Store) && !Ephemeral) {
    return Errorf("in-memory store is only supported for Ephemeral nodes");
  }
  if (rootPath_.empty()) {
    auto d = userConfigDir();
    if (!d.ok()) return d.err();
    rootPath_ = *d + "/cvnet-" + *prog;
  }
  if (Error err = mkdirAll(rootPath_, 0700)) return err;
  struct stat rst {};
  if (::stat(rootPath_.c_str(), &rst) != 0) return ErrnoErr(errno, "stat " + rootPath_);
  if (!S_ISDIR(rst.st_mode)) return Errorf("%v is not a directory", rootPath_);

  cvd::Init();
  sys_ = cvd::NewSystem();
  if (!sys_->ControlKnobs()) sys_->SetControlKnobs(std::make_shared<controlknobs::Knobs>());
  if (Error err = startLogger(pool, nodeLogf_)) return err;
  if (Error err = fail("logger")) return err;

  if (knobStaticNetmon()) {
    netMon_ = netmon::Monitor::NewStatic();
  } else {
    auto m = netmon::Monitor::New(sys_->Bus.Get(), nodeLogf_);
    if (!m.ok()) return m.err();
    netMon_ = std::move(*m);
  }
  pool.emplace_back("netmon", [this] { (void)netMon_->Close(); });
  if (Error err = fail("netmon")) return err;

  dialer_ = std::make_shared<cvdial::Dialer>();
  dialer_->Logf = nodeLogf_;
  dialer_->SetBus(sys_->Bus.Get());
  pool.emplace_back("dialer", [this] { (void)dialer_->Close(); });

  cvtun::Wrapper* tun = nullptr;
  wgengine::MagicConn* magic = nullptr;
  dns::Manager* dnsMgr = nullptr;
  {
    wgengine::Config c;
    c.ListenPort = Port;
    c.NetMon = netMon_.get();
    c.HealthTracker = *sys_->HealthTracker.Get();
    c.Metrics = &sys_->UserMetricsRegistry();
    c.Dialer = dialer_;
    c.ControlKnobs = sys_->ControlKnobs().get();
    c.EventBus = sys_->Bus.Get();
    std::shared_ptr<magicsock::Conn> sock;
    c.NewMagicConn = [this, &sock](wgengine::MagicConnOptions o) {
      auto m = wgengine::NewMagicConn(std::move(o), &sock);
      if (m.ok()) sys_->Set(sock);
      return m;
    };
    c.SetSubsystem = [&](std::string_view kind, void* p) {
      // The engine owns these and outlives the registry's readers (both are the server's).
      if (kind == "tun" && p) {
        tun = static_cast<cvtun::Wrapper*>(p);
        sys_->Set(std::shared_ptr<cvtun::Wrapper>(std::shared_ptr<void>(), tun));
      } else if (kind == "magicsock") {
        magic = static_cast<wgengine::MagicConn*>(p);
      } else if (kind == "dns" && p) {
        dnsMgr = static_cast<dns::Manager*>(p);
        sys_->Set(std::shared_ptr<dns::Manager>(std::shared_ptr<void>(), dnsMgr));
      } else if (kind == "dialer") {
        sys_->Set(dialer_);
      } else if (kind == "netmon") {
        sys_->Set(netMon_);
      }
    };
    auto e = wgengine::NewUserspaceEngine(nodeLogf_, std::move(c));
    if (!e.ok()) return e.err();
    engine_ = *e;
  }
  // Until the backend owns it, the engine closes here.
  pool.emplace_back("engine", [this] { engine_->Close(); });
  sys_->Set(engine_);
  sys_->HealthTracker.Get()->SetMetricsRegistry(&sys_->UserMetricsRegistry());
  if (Error err = fail("engine")) return err;

  auto ns = netstack::Impl::Create(nodeLogf_, tun, engine_.get(), magic, dialer_.get(), dnsMgr,
                                   &sys_->ProxyMapper());
  if (!ns.ok()) return Errorf("netstack.Create: %w", ns.err());
  netstack_ = *ns;
  pool.emplace_back("netstack", [this] { netstack_->Close(); });
  sys_->Set(std::static_pointer_cast<cvd::NetstackImpl>(netstack_));
  netstack_->ProcessLocalIPs = true;
  netstack_->ProcessSubnets = true;
  std::weak_ptr<Server> weak = weak_from_this();
  netstack_->GetTCPHandlerForFlow = [this](netip::AddrPort src, netip::AddrPort dst) {
    auto [h, claimed] = getTCPHandlerForFlow(src, dst);
    return std::pair<netstack::ConnHandler, bool>(std::move(h), claimed);
  };
  netstack_->GetUDPHandlerForFlow = [this](netip::AddrPort, netip::AddrPort dst)
      -> std::pair<netstack::PacketConnHandler, bool> {
    std::shared_ptr<listener> ln;
    {
      MutexLock l(mu_);
      ln = listenerForDstAddr("udp", dst, false);
    }
    if (!ln) return {nullptr, true};
    return {[this, ln](std::shared_ptr<net::PacketConn> pc) {
              handleUDP(ln, std::move(pc));
            },
            true};
  };

  {
    cvdial::StackHooks h;
    h.UseNetstackForIP = [this](netip::Addr ip) {
      auto lb = lb_;
      return lb && lb->PeerLookups()->PeerForIP(ip).second;
    };
    h.NetstackDialTCP = [this](const Context& ctx, netip::AddrPort dst) -> Result<net::ConnPtr> {
      auto [v4, v6] = CorvaneIPs();
      auto c = netstack_->DialContextTCPWithBind(ctx, dst.Addr().Is6() ? v6 : v4, dst);
      if (!c.ok()) return c.err();
      return net::ConnPtr(*c);
    };
    h.NetstackDialUDP = [this](const Context& ctx, netip::AddrPort dst) -> Result<net::ConnPtr> {
      auto [v4, v6] = CorvaneIPs();
      auto c = netstack_->DialContextUDPWithBind(ctx, dst.Addr().Is6() ? v6 : v4, dst);
      if (!c.ok()) return c.err();
      return net::ConnPtr(*c);
    };
    dialer_->SetStackHooks(std::move(h));
  }

  if (!Store) {
    std::string path = rootPath_ + "/corvaned.state";
    logf_("cvnet running state path %s", path);
    auto s = store::New(nodeLogf_, path);
    if (!s.ok()) return s.err();
    Store = *s;
  }
  sys_->Set(Store);
  if (Error err = fail("store")) return err;

  installNeighbours();
  int flags = ipnlocal::LoginFlagOSNeutralProfiles;
  if (Ephemeral) flags |= ipnlocal::LoginFlagEphemeral;
  auto lb = ipnlocal::LocalBackend::NewLocalBackend(nodeLogf_, logid_, sys_, flags);
  if (!lb.ok()) return Errorf("NewLocalBackend: %v", lb.err());
  lb_ = *lb;
  lb_->SetTCPHandlerForIngrailFlow(
      [this](netip::AddrPort src, uint16_t port) { return getTCPHandlerForIngrailFlow(src, port); });
  lb_->SetVarRoot(rootPath_);
  logf_("cvnet starting with hostname %q, varRoot %q", hostname_, rootPath_);

  // The registry holds the stack and the backend holds the registry: the stack's view of the
  // backend does not own it (the server closes the stack before it lets the backend go).
  if (Error err = netstack_->Start(stackBackendOf(lb_.get()))) {
    return Errorf("failed to start netstack: %w", err);
  }
  // The backend's shutdown closes the engine and the control client.
  pool.emplace_back("backend", [this] { lb_->Shutdown(); });
  if (Error err = fail("netstack start")) return err;

  ipn::Prefs prefs = ipn::NewPrefs();
  prefs.RouteAll = false;
  prefs.Hostname = hostname_;
  prefs.WantRunning = true;
  prefs.ControlURL = ControlURL.empty() ? knobControlURL() : ControlURL;
  prefs.RunWebClient = RunWebClient;
  prefs.AdvertiseTags = AdvertiseTags;

  auto key = resolveAuthKey();
  if (!key.ok()) return Errorf("error resolving auth key: %w", key.err());
  if (Error err = fail("auth key")) return Errorf("error resolving auth key: %w", err);

  ipn::Options opts;
  opts.UpdatePrefs = prefs;
  opts.AuthKey = *key;
  if (Error err = lb_->Start(opts)) return Errorf("starting backend: %w", err);
  if (Error err = fail("backend start")) return Errorf("starting backend: %w", err);

  ipn::State st = lb_->State();
  if (st == ipn::State::NeedsLogin || envknob::Bool("CVNET_FORCE_LOGIN")) {
    logf_("LocalBackend state is %v; running StartLoginInteractive...", ipn::String(st));
    if (Error err = lb_->StartLoginInteractive(shutdownCtx_)) {
      return Errorf("StartLoginInteractive: %w", err);
    }
  } else if (!key->empty()) {
    logf_("Authkey is set; but state is %v. Ignoring authkey. Re-run with CVNET_FORCE_LOGIN=1 to "
          "force use of authkey.",
          ipn::String(st));
  }

  tasks_.Go("cvnet-authloop", [this] { printAuthURLLoop(); });
  // The server's tasks end before anything they use closes.
  pool.emplace_back("tasks", [this] {
    shutdownCancel_();
    tasks_.Wait();
  });

  auto handler = localapi::NewHandler(ipnauth::Self(), localapi::NewLocalBackendAdapter(lb_),
                                      nodeLogf_, logid_, sys_->Bus.Get());
  handler->PermitRead = true;
  handler->PermitWrite = true;
  localAPIListener_ = memnet::Listen(std::string(localapi::kLocalHost) + ":80");
  localClient_ = std::make_shared<local::Client>();
  localClient_->Dial = [ln = localAPIListener_](const Context& ctx, std::string_view network,
                                                std::string_view addr) {
    return ln->Dial(ctx, network, addr);
  };
  lb_->ConfigureWebClient(localClient_);
  localAPIServer_ = std::make_shared<http::Server>();
  localAPIServer_->Handler = handler;
  tasks_.Go("cvnet-localapi", [this, srv = localAPIServer_, ln = localAPIListener_] {
    Error err = srv->Serve(ln);
    if (err && !Is(err, http::ErrServerClosed()) && !Is(err, net::ErrClosed())) {
      logf_("localapi serve error: %v", err);
    }
  });
  pool.emplace_back("localapi listener", [this] { (void)localAPIListener_->Close(); });
  if (Error err = fail("localapi")) return err;
  (void)weak;
  ok = true;
  return {};
}

void Server::printAuthURLLoop() {
  auto [ctx, cancel] = WithCancel(shutdownCtx_);
  Chan<bool> wake(1);
  WaitGroup watch;
  watch.Go("cvnet-authloop-watch", [this, ctx = ctx, wake] {
    lb_->WatchNotifications(ctx, ipn::NotifyInitialState, nullptr, [wake](const ipn::Notify& n) {
      if (n.State) (void)wake.TrySend(true);
      return true;
    });
  });
  while (!shutdownCtx_.Err()) {
    ipn::State st = lb_->State();
    if (st != ipn::State::NoState && st != ipn::State::NeedsLogin) {
      logf_("AuthLoop: state is %v; done", ipn::String(st));
      break;
    }
    ipnstate::StatusBuilder sb;
    lb_->UpdateStatus(sb);
    if (std::string url = sb.Status().AuthURL; !url.empty()) {
      logf_("To start this cvnet server, restart with CV_AUTHKEY set, or go to: %s", url);
    }
    bool done = false;
    Select({
        OnSignal(shutdownCtx_.Done(), [&] { done = true; }),
        OnRecv(wake),
        OnTimeout(std::chrono::seconds(5), {}, &clock()),
    });
    if (done) break;
  }
  cancel();
  watch.Wait();
}

}  // namespace hollin::cvnet
