// Helpers of the local-services tests: reaching into the backend, and a started backend whose
// state directory is a fresh temporary one.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "base/io/io.h"
#include "base/net/sock.h"
#include "ipn/ipnlocal/peerapi.h"
#include "net/memnet/memnet.h"
#include "road.h"

namespace hollin::ipnlocal {

// Each helper that reads guarded state or calls a method ending in Locked takes b.mu itself, so a
// test must not hold it already. onHomeDERPUpdate is called without the mutex.
struct localServicesTestAccess {
  static void homeDERPChanged(LocalBackend& base, int64_t oldRegion, int64_t newRegion) {
    localBackendImpl& b = implOf(base);
    b.onHomeDERPUpdate(oldRegion, newRegion);
  }
  static void setNetMap(LocalBackend& base, std::shared_ptr<const netmap::NetworkMap> nm) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    b.setNetMapLocked(std::move(nm));
  }
  static void initPeerAPIListener(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    b.initPeerAPIListenerLocked();
  }
  // Returns a shared pointer copied under the lock, so the listener stays alive after the lock is
  // released; null when there is none.
  static std::shared_ptr<peerAPIListener> firstPeerAPIListener(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    return b.peerAPIListeners.empty() ? nullptr : b.peerAPIListeners[0];
  }
  static std::string profileID(LocalBackend& base) {
    localBackendImpl& b = implOf(base);
    MutexLock l(b.mu);
    return b.pm->CurrentProfile().ID();
  }
};

namespace localservices {

// A new directory under the test area, removed with the object.
struct TempDir {
  std::string path;
  TempDir() {
    const char* base = std::getenv("HOLLIN_TEST_TMP");
    // An unset variable and an empty one both fall back to /tmp.
    std::string root = base && *base ? base : "/tmp";
    std::filesystem::create_directories(root);
    std::string tmpl = root + "/ipnlocal-XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer ending in a NUL.
    // If it fails, path stays empty and the destructor removes nothing.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path = buf.data();
  }
  ~TempDir() {
    // With an error code remove_all reports failure instead of throwing, which a destructor must
    // not do.
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// The file names in dir, sorted; none when it does not exist.
inline std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Going through unsigned char keeps the index in 0 to 15 for bytes above 127 as well: 0xAB gives
  // d[10] and d[11], "ab".
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// A backend whose map has self (100.64.0.1, user 10) and whose peer API serves requests as a
// chosen peer over in-memory pipes.
struct PeerAPIRoad {
  // Members are destroyed in reverse order, so this reference to the listener is dropped before
  // the backend goes.
  std::unique_ptr<ipnlocaltest::TestBackend> t = ipnlocaltest::newTestBackend();
  std::shared_ptr<peerAPIListener> ln;
  vellcfg::Node self;

  // before runs ahead of the listeners' set-up (a DNS answerer, preferences).
  void Start(vellcfg::Node selfNode, const std::function<void(LocalBackend&)>& before = nullptr) {
    ASSERT_TRUE(t->b) << t->err.Message();
    self = selfNode;
    // The order matters: the hook runs first, then self's map is installed, and only then are the
    // listeners set up and the first one fetched.
    if (before) before(*t->b);
    SetSelf(selfNode);
    localServicesTestAccess::initPeerAPIListener(*t->b);
    ln = localServicesTestAccess::firstPeerAPIListener(*t->b);
    ASSERT_TRUE(ln);
  }
  // Swaps the map on the current node only; the listener stays, and the field self keeps the node
  // that Start was given.
  void SetSelf(vellcfg::Node selfNode) { t->b->currentNode()->SetNetMap(MapOf(std::move(selfNode))); }
  // A map of self alone whose capability set is self's attributes, as the control client makes it.
  static std::shared_ptr<netmap::NetworkMap> MapOf(vellcfg::Node selfNode) {
    auto nm = testing::Map({}, std::move(selfNode));
    // Only the capability names are copied, not their values.
    for (const auto& [c, _] : nm->SelfNode->CapMap) nm->AllCaps.insert(std::string(c));
    return nm;
  }
  localBackendImpl& b() { return *t->b; }

  static vellcfg::Node Self() {
    auto n = testing::Node(1, "self.example.net.", {"100.64.0.1", "fd7a:115c:a1e0::1"});
    n.User = vellcfg::UserID(10);
    return n;
  }
  // Self belongs to user 10, so Peer(10) is a node of the same user and any other number makes it
  // someone else's.
  static vellcfg::Node Peer(int user) {
    auto n = testing::Node(2, "peer.example.net.", {"100.64.0.2"});
    n.User = vellcfg::UserID(user);
    n.ComputedName = "peer";
    return n;
  }

  // Sends req to the peer API as peer and returns everything it answered.
  std::string As(const vellcfg::Node& peer, const std::string& req, vellcfg::PeerCapMap caps = {}) {
    vellcfg::UserProfile up;
    up.ID = peer.User;
    up.DisplayName = "Peer";
    auto pv = vellcfg::NodeView(std::make_shared<const vellcfg::Node>(peer));
    auto pair = memnet::NewConn("t", 1 << 20);
    auto client = pair.first;
    auto server = pair.second;
    // The server thread gets copies of everything it uses, so it does not touch this object.
    auto l = ln;
    std::thread th([l, pv, up, server, caps]() mutable {
      l->ServeConnAs(netip::MustParseAddrPort("100.64.0.2:4321"), pv, up, std::move(server),
                     [caps] { return caps; });
    });
    (void)client->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
    std::string out;
    // ReadAll runs until the server closes its end, which is why Request sends "Connection:
    // close". On a read error out stays empty, and Status then gives 0.
    if (auto all = io::ReadAll(*client); all.ok()) out = *all;
    (void)client->Close();
    // Joined after the client end is closed, so a handler still waiting for input sees the end of
    // the stream and can return.
    th.join();
    return out;
  }
};

// The peer API on a loopback port for outside clients (curl, Python): every connection is
// served as peer from 100.64.0.2:4321.
struct LoopbackPeerAPI {
  std::shared_ptr<net::TCPListener> ln;
  std::thread th;
  LoopbackPeerAPI(std::shared_ptr<peerAPIListener> api, const vellcfg::Node& peerNode,
                  std::string displayName = "") {
    // Port 0 lets the system pick a free port. If listening fails, ln stays null and no thread
    // starts, so check ln before calling URL, which dereferences it.
    auto l = net::Listen("tcp", "127.0.0.1:0");
    if (!l.ok()) return;
    ln = *l;
    auto peer = vellcfg::NodeView(std::make_shared<const vellcfg::Node>(peerNode));
    vellcfg::UserProfile up;
    up.ID = peerNode.User;
    up.DisplayName = std::move(displayName);
    th = std::thread([ln = ln, api, peer, up] {
      // The accepting thread owns the connection threads and joins them once its loop ends, so
      // none outlives it.
      std::vector<std::thread> conns;
      for (;;) {
        auto c = ln->Accept();
        // A failed Accept is the signal to stop; the destructor causes it by closing the listener.
        if (!c.ok()) break;
        conns.emplace_back([api, peer, up, c = *c]() mutable {
          api->ServeConnAs(netip::MustParseAddrPort("100.64.0.2:4321"), peer, up, std::move(c),
                           [] { return vellcfg::PeerCapMap{}; });
        });
      }
      for (auto& t : conns) t.join();
    });
  }
  ~LoopbackPeerAPI() {
    // Close must come before join, or the thread would stay in Accept. The join also waits for
    // connections still being served.
    if (ln) (void)ln->Close();
    if (th.joinable()) th.join();
  }
  std::string URL(std::string_view path) const {
    return "http://" + ln->AddrPort().String() + std::string(path);
  }
};

inline std::string Request(std::string_view method, std::string_view path,
                           std::string_view extraHeaders = "", std::string_view body = "") {
  // extraHeaders is inserted as it stands, so each header in it must end in "\r\n", as in "X-A:
  // 1\r\n".
  std::string r = Sprintf("%s %s HTTP/1.1\r\nHost: peer\r\nConnection: close\r\n%s", method,
                          path, extraHeaders);
  // POST and PUT state a length even for an empty body, "Content-Length: 0"; a GET without a body
  // has no such header.
  if (!body.empty() || method == "POST" || method == "PUT") {
    r += Sprintf("Content-Length: %d\r\n", body.size());
  }
  r += "\r\n";
  r += body;
  return r;
}

inline int Status(const std::string& resp) {
  // "HTTP/1.1 200" is 12 characters with the code at offset 9, where atoi reads up to the next
  // space. Anything shorter, such as an empty answer, gives 0.
  if (resp.size() < 12 || resp.compare(0, 5, "HTTP/") != 0) return 0;
  return std::atoi(resp.c_str() + 9);
}

inline std::string Body(const std::string& resp) {
  auto i = resp.find("\r\n\r\n");
  // The 4 skips the blank-line separator. The body is returned as received, with no transfer
  // coding undone.
  return i == std::string::npos ? std::string() : resp.substr(i + 4);
}

inline std::string HeaderOf(const std::string& resp, std::string_view name) {
  auto end = resp.find("\r\n\r\n");
  std::string head = resp.substr(0, end);
  // The leading line break ties the match to the start of a header line, so "Type" does not match
  // inside "Content-Type". The name must have the same letter case as in the response.
  std::string key = "\r\n" + std::string(name) + ": ";
  auto i = head.find(key);
  if (i == std::string::npos) return "";
  auto j = head.find("\r\n", i + key.size());
  // The head is cut before the blank line, so the last header has no line break after it and its
  // value runs to the end.
  return head.substr(i + key.size(), j == std::string::npos ? std::string::npos : j - i - key.size());
}

}  // namespace localservices
}  // namespace hollin::ipnlocal
