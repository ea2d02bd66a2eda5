// HTTP requests through the serve web handler's reverse proxy against the same client hitting the
// loopback origin directly: 8 keep-alive client connections, 32 requests each per iteration. The
// origin counts the connections it accepted; pooling must keep them at or under the concurrency.
#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "base/http/request.h"
#include "base/http/server.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/net/sock.h"
#include "base/strconv.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/serve.h"

namespace {

using namespace hollin;

constexpr int kConns = 8;
constexpr int kPerConn = 32;

class countingListener final : public net::Listener {
 public:
  explicit countingListener(net::ListenerPtr in) : in_(std::move(in)) {}
  Result<net::ConnPtr> Accept() override {
    auto c = in_->Accept();
    if (c) accepted++;
    return c;
  }
  Error Close() override { return in_->Close(); }
  net::AddrPtr Addr() const override { return in_->Addr(); }
  std::atomic<int> accepted{0};

 private:
  net::ListenerPtr in_;
};

// A loopback origin answering "ok"; lives for the process.
struct origin {
  std::shared_ptr<http::Server> srv = std::make_shared<http::Server>();
  std::shared_ptr<countingListener> ln;
  std::string addr;
  origin() {
    auto tcp = *net::Listen("tcp4", "127.0.0.1:0");
    addr = tcp->AddrPort().String();
    ln = std::make_shared<countingListener>(tcp);
    srv->Handler = http::HandlerFunc([](http::ResponseWriter& w, http::Request&) {
      (void)w.Write(AsBytes(std::string_view("ok")));
    });
    std::thread([s = srv, l = ln] { (void)s->Serve(l); }).detach();
  }
};

// A backend serving "/" by proxy to an origin on port 80, behind a loopback listener.
struct front {
  origin o;
  std::unique_ptr<ipnlocaltest::TestBackend> t;
  std::string addr;
  front() {
    ipnlocaltest::TestBackendOptions opt;
    opt.realClock = true;
    t = ipnlocaltest::newTestBackend(opt);
    auto* b = t->b.get();
    ipn::Prefs p = ipn::NewPrefs();
    p.WantRunning = true;
    persist::Persist ps;
    ps.PrivateNodeKey = key::NewNode();
    ps.NodeID = vellcfg::StableNodeID("n1");
    ps.UserProfile.ID = vellcfg::UserID(1);
    ps.UserProfile.LoginName = "u1@example.com";
    p.Persist = Box<persist::Persist>(std::move(ps));
    {
      MutexLock l(ipnlocal::LocalBackendTestAccess::mu(*b));
      (void)ipnlocal::LocalBackendTestAccess::pm(*b).SetPrefs(
          ipn::View(std::make_shared<const ipn::Prefs>(std::move(p))),
          ipn::NetworkProfile{"tail.example", "example.com", ""});
    }
    auto nm = std::make_shared<netmap::NetworkMap>();
    auto self = std::make_shared<vellcfg::Node>();
    self->ID = vellcfg::NodeID(1);
    self->Name = "self.example.net.";
    nm->SelfNode = self;
    // The client is a known peer: an unknown source costs the identity lookup's retries.
    auto peer = std::make_shared<vellcfg::Node>();
    peer->ID = vellcfg::NodeID(2);
    peer->StableID = vellcfg::StableNodeID("stable2");
    peer->Name = "user.example.net.";
    peer->Key = key::NewNode().Public();
    auto pa = netip::MustParseAddr("100.64.0.2");
    peer->Addresses = {netip::PrefixFrom(pa, pa.BitLen())};
    peer->AllowedIPs = peer->Addresses;
    peer->User = vellcfg::UserID(7);
    nm->Peers.push_back(peer);
    auto up = std::make_shared<vellcfg::UserProfile>();
    up->ID = vellcfg::UserID(7);
    up->LoginName = "user@example.com";
    up->DisplayName = "User";
    nm->UserProfiles[7] = up;
    b->currentNode()->SetNetMap(nm);
    ipn::ServeConfig sc;
    (void)json::Unmarshal(Sprintf(R"({"TCP":{"80":{"HTTP":true}},"Web":{"self.tail.example:80":{
        "Handlers":{"/":{"Proxy":"%s"}}}}})", o.addr), sc);
    if (Error e = b->SetServeConfig(&sc, "")) std::abort();
    auto h = b->tcpHandlerForServe(80, netip::MustParseAddrPort("100.64.0.2:1234"), nullptr);
    if (!h) std::abort();
    auto ln = *net::Listen("tcp4", "127.0.0.1:0");
    addr = ln->AddrPort().String();
    std::thread([ln, h] {
      for (;;) {
        auto c = ln->Accept();
        if (!c) return;
        std::thread([h, c = *c] { (void)h(c); }).detach();
      }
    }).detach();
  }
};

// Reads one message head (through the blank line) and, from its Content-Length, the body.
bool readMessage(io::BufferedReader& br, std::string& out) {
  out.clear();
  size_t length = 0;
  for (;;) {
    auto line = br.ReadString('\n');
    if (!line.ok()) return false;
    out += *line;
    if (*line == "\r\n") break;
    if (EqualFold(std::string_view(*line).substr(0, 15), "content-length:")) length = std::stoul(line->substr(15));
  }
  std::string body(length, '\0');
  if (length > 0 && io::ReadFull(br, std::span<uint8_t>(reinterpret_cast<uint8_t*>(body.data()), length))) {
    return false;
  }
  out += body;
  return true;
}

// The least an HTTP-aware proxy with its own backend connection can do: per client connection
// one task and one origin connection, each request and answer passed on as read. What it costs
// against the direct line is the price of the extra hop alone.
struct relay {
  origin o;
  std::string addr;
  relay() {
    auto ln = *net::Listen("tcp4", "127.0.0.1:0");
    addr = ln->AddrPort().String();
    std::thread([ln, to = o.addr] {
      for (;;) {
        auto c = ln->Accept();
        if (!c) return;
        std::thread([c = *c, to] {
          auto back = net::Dial("tcp4", to);
          if (!back) return;
          io::BufferedReader cr(c.get()), br((*back).get());
          std::string msg;
          while (readMessage(cr, msg) && (*back)->Write(AsBytes(std::string_view(msg))).ok() &&
                 readMessage(br, msg) && c->Write(AsBytes(std::string_view(msg))).ok()) {
          }
          (void)(*back)->Close();
          (void)c->Close();
        }).detach();
      }
    }).detach();
  }
};

struct client {
  net::ConnPtr c;
  std::unique_ptr<io::BufferedReader> br;
  explicit client(const std::string& addr) : c(*net::Dial("tcp4", addr)) {
    br = std::make_unique<io::BufferedReader>(c.get());
  }
  bool get() {
    static constexpr std::string_view req = "GET / HTTP/1.1\r\nHost: self\r\n\r\n";
    if (!c->Write(AsBytes(req))) return false;
    auto r = http::ReadResponse(*br, nullptr);
    if (!r || (*r)->StatusCode != 200) return false;
    auto body = io::ReadAll(*(*r)->Body);
    (void)(*r)->Body->Close();
    return body.ok() && *body == "ok";
  }
};

// The clients stay connected across runs, so the origin's count covers the whole process.
void run(benchmark::State& state, const std::string& addr, const countingListener& originLn) {
  static std::map<std::string, std::vector<std::unique_ptr<client>>> pools;
  auto& cs = pools[addr];
  while (cs.size() < kConns) cs.push_back(std::make_unique<client>(addr));
  std::atomic<int> failed{0};
  for (auto _ : state) {
    std::vector<std::thread> ts;
    for (auto& c : cs) {
      ts.emplace_back([cl = c.get(), &failed] {
        for (int i = 0; i < kPerConn; i++) {
          if (!cl->get()) failed++;
        }
      });
    }
    for (auto& t : ts) t.join();
  }
  if (failed) state.SkipWithError("request failed");
  state.SetItemsProcessed(int64_t(state.iterations()) * kConns * kPerConn);
  state.counters["backend_conns"] = originLn.accepted.load();
  state.counters["concurrency"] = kConns;
}

void BM_Direct(benchmark::State& state) {
  static auto* o = new origin;
  run(state, o->addr, *o->ln);
}
void BM_ServeProxied(benchmark::State& state) {
  static auto* f = new front;
  run(state, f->addr, *f->o.ln);
}
void BM_MinimalRelay(benchmark::State& state) {
  static auto* r = new relay;
  run(state, r->addr, *r->o.ln);
}
BENCHMARK(BM_Direct)->UseRealTime();
BENCHMARK(BM_MinimalRelay)->UseRealTime();
BENCHMARK(BM_ServeProxied)->UseRealTime();

}  // namespace
