/*
 * Plays the coordination server for test nodes: it registers them, lets a GET approve them, and
 * streams to each the map of its network. The state is the node table, keyed by node key and
 * guarded by mu_. serveRegister creates and authorizes records, serveMap stores what a node
 * reports about itself, and both call changed() to wake the open map streams, which then send a
 * freshly built map. A node must therefore register before it polls. The JSON is joined as text
 * without escaping, so names, keys and endpoints are filtered on arrival.
 */
#include "support/meshcontrol/mesh_control.h"

#include <cctype>

#include "base/crypto/random.h"
#include "base/json/json.h"
#include "base/json/value.h"
#include "base/net/io.h"
#include "base/select.h"
#include "base/strconv.h"
#include "base/zstd/zstd.h"

namespace hollin::testsupport {
namespace {

constexpr std::string_view kUser =
    R"({"ID":7,"LoginName":"alice@example.test","DisplayName":"Alice"})";

// The part of a map request that RelayHostinfo passes on.
struct meshHostinfoOnly {
  // Raw text, so the node's Hostinfo goes to its peers unchanged, with fields this code does not
  // know.
  json::RawMessage Hostinfo;
  HOLLIN_RECORD(meshHostinfoOnly, "meshcontrol.hostinfoOnly", HOLLIN_FIELD(Hostinfo))
};

std::string str(const json::Value* v) { return v && v->IsString() ? v->AsString() : std::string(); }

// Host names end up in DNS names and in JSON text: letters, digits and '-' only.
std::string label(std::string_view h) {
  std::string out;
  for (char c : h) {
    // tolower is undefined for most negative values, hence the cast through unsigned char.
    // "Alice's Phone" comes out as "alicesphone".
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') out += c;
  }
  return out.empty() ? "node" : out;
}

// Keys arrive as "<kind>:<hex>"; anything else is not echoed into the map.
std::string keyText(std::string_view k) {
  for (char c : k) {
    // One bad character rejects the whole key rather than being dropped, since a shortened key
    // would be another key.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == ':')) return {};
  }
  return std::string(k);
}

// A map request's endpoint list as JSON for the peers' records, "" when any entry is not an
// address and port (only digits, hex, '.', ':', '[', ']' reach the map's text).
std::string endpointsJSON(const json::Value& list) {
  std::string out = "[";
  for (const json::Value& e : list.Elements()) {
    const std::string& ap = e.AsString();
    if (ap.empty()) return {};
    for (char c : ap) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '.' && c != ':' && c != '[' && c != ']') return {};
    }
    if (out.size() > 1) out += ",";
    out += "\"" + ap + "\"";
  }
  // An empty list gives "[]", not "", so serveMap can tell a node that now has no endpoints from
  // one whose list is refused.
  return out + "]";
}

// One frame of the map stream: 4-byte little-endian length, then the zstd-compressed JSON.
std::string frame(std::string_view jsonText) {
  zstd::Encoder enc;
  std::string z;
  if (Error e = enc.EncodeAll(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(jsonText.data()), jsonText.size()), z)) {
    Fatal("mesh control: zstd: " + e.Message());
  }
  std::string f;
  const uint32_t n = uint32_t(z.size());
  // Low byte first: a length of 300 (0x12c) becomes 2c 01 00 00.
  for (int i = 0; i < 4; i++) f.push_back(char(n >> (8 * i)));
  return f + z;
}

}  // namespace

// The handlers keep a pointer to this object, so it must outlive the serving of requests; Close
// releases the waiting ones but does not wait for them to return.
MeshControl::MeshControl(ControlServer& cs, Options opts) : cs_(cs), opts_(std::move(opts)) {
  auto& mux = *cs.Mux();
  mux.HandleFunc("/machine/register", [this](http::ResponseWriter& w, http::Request& r) { serveRegister(w, r); });
  mux.HandleFunc("/machine/map", [this](http::ResponseWriter& w, http::Request& r) { serveMap(w, r); });
  auto ok = [](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    (void)net::WriteString(w, "{}");
  };
  mux.HandleFunc("/machine/set-dns", ok);
  mux.HandleFunc("/machine/set-device-attr", ok);
  cs.OuterMux()->HandleFunc("/a/", [this](http::ResponseWriter& w, http::Request& r) { serveApprove(w, r); });
}

MeshControl::~MeshControl() { Close(); }

void MeshControl::Close() { closed_.Close(); }

int MeshControl::Registrations() const {
  MutexLock l(mu_);
  return registrations_;
}

int MeshControl::LivePolls() const {
  MutexLock l(mu_);
  return livePolls_;
}

std::vector<std::string> MeshControl::BackendLogIDs() const {
  MutexLock l(mu_);
  return logIDs_;
}

std::vector<std::string> MeshControl::PendingAuthURLs() const {
  MutexLock l(mu_);
  std::vector<std::string> out;
  for (const auto& [path, key] : pending_) out.push_back("http://" + cs_.Addr() + path);
  return out;
}

// Call with mu_ held. Streams wait on copies of the old signal, which closing wakes; the new one
// is for the change after this.
void MeshControl::changed() {
  change_.Close();
  change_ = Signal();
}

void MeshControl::serveRegister(http::ResponseWriter& w, http::Request& r) {
  auto body = r.Body ? net::ReadAll(*r.Body) : Result<std::string>(std::string());
  json::Value req;
  if (!body.ok() || json::Unmarshal(*body, req) || !req.IsObject()) {
    return http::ReplyError(w, "bad register request", 400);
  }
  std::string nodeKey = keyText(str(req.Find("NodeKey")));
  if (nodeKey.empty()) return http::ReplyError(w, "bad node key", 400);
  const json::Value* hi = req.Find("Hostinfo");
  std::string host = label(str(hi ? hi->Find("Hostname") : nullptr));
  std::string authKey;
  if (const json::Value* a = req.Find("Auth")) authKey = str(a->Find("AuthKey"));
  std::string followup = str(req.Find("Followup"));

  bool authorized = false;
  std::string authURL;
  Signal approved = Signal::Never();
  {
    MutexLock l(mu_);
    ++registrations_;
    if (std::string id = str(hi ? hi->Find("BackendLogID") : nullptr); !id.empty()) logIDs_.push_back(id);
    auto& n = nodes_[nodeKey];
    // The number is given once and kept when the same key registers again, because the node's ID
    // and addresses come from it.
    if (n.n == 0) n.n = ++next_;
    n.nodeKey = nodeKey;
    n.host = host;
    for (const auto& k : opts_.AuthKeys) {
      // Registration sets this to true and does not clear it, so a node once authorized stays so
      // when it registers again without a key.
      if (!authKey.empty() && k == authKey) n.authorized = true;
    }
    authorized = n.authorized;
    std::string prefix = "http://" + cs_.Addr();
    if (!authorized && !followup.empty() && followup.rfind(prefix, 0) == 0) {
      auto it = approved_.find(followup.substr(prefix.size()));
      // An unknown follow-up keeps the Never signal and so waits until the client leaves or Close
      // is called.
      if (it != approved_.end()) approved = it->second;
    } else if (!authorized) {
      std::array<uint8_t, 8> b{};
      crypto::RandomBytes(b);
      std::string path = "/a/" + HexEncode(b);
      pending_[path] = nodeKey;
      approved_[path] = Signal();
      authURL = prefix + path;
    }
  }
  if (!authorized && authURL.empty()) {
    // A follow-up waits for the approval, as long as the client does.
    int i = Select({OnSignal(approved, {}), OnSignal(r.Context().Done(), {}), OnSignal(closed_, {})});
    // The client has gone or the server is closing, so no reply is written. The wait holds no
    // lock, since serveApprove needs mu_ to close the signal.
    if (i != 0) return;
    MutexLock l(mu_);
    authorized = nodes_[nodeKey].authorized = true;
    changed();
  }
  std::string resp = R"({"User":{"ID":7,"DisplayName":"Alice"},"Login":{"ID":3,"LoginName":"alice@example.test","DisplayName":"Alice"},"MachineAuthorized":)";
  resp += authorized ? "true" : "false";
  if (!authURL.empty()) resp += R"(,"AuthURL":")" + authURL + "\"";
  resp += "}";
  w.WriteHeader(200);
  (void)net::WriteString(w, resp);
}

void MeshControl::serveApprove(http::ResponseWriter& w, http::Request& r) {
  MutexLock l(mu_);
  auto it = approved_.find(r.URL.Path);
  if (it == approved_.end()) return http::ReplyError(w, "unknown auth URL", 404);
  it->second.Close();
  // Only the pending entry goes. approved_ keeps its closed signal, so a follow-up that arrives
  // after the approval does not wait.
  pending_.erase(r.URL.Path);
  w.WriteHeader(200);
  (void)net::WriteString(w, "approved\n");
}

std::string MeshControl::nodeJSON(const node& n) const {
  std::string i = std::to_string(n.n);
  std::string s = R"({"ID":)" + i + R"(,"StableID":"n)" + i + R"(","Name":")" + n.host +
                  R"(.hollin.test.","User":7,"Key":")" + n.nodeKey + "\"";
  if (!n.discoKey.empty()) s += R"(,"DiscoKey":")" + n.discoKey + "\"";
  std::string a = R"(["100.64.0.)" + i + R"(/32","fd7a:115c:a1e0::)" + i + R"(/128"])";
  s += R"(,"Addresses":)" + a + R"(,"AllowedIPs":)" + a +
       (opts_.RelayEndpoints && !n.endpoints.empty() ? R"(,"Endpoints":)" + n.endpoints : std::string()) +
       R"(,"HomeDERP":1,"MachineAuthorized":true,"Online":true,"Hostinfo":)" +
       (opts_.RelayHostinfo && !n.hostinfo.empty() ? n.hostinfo : R"({"Hostname":")" + n.host + "\"}") + "}";
  return s;
}

// Call with mu_ held and a registered key, as at() throws on an unknown one.
std::string MeshControl::mapJSON(const std::string& nodeKey) const {
  const node& self = nodes_.at(nodeKey);
  std::string peers;
  for (const auto& [k, n] : nodes_) {
    // A peer without a disco key has not sent one in a map request yet; serveMap calls changed()
    // when it comes, and the node then appears.
    if (k == nodeKey || !n.authorized || n.discoKey.empty()) continue;
    if (!peers.empty()) peers += ",";
    peers += nodeJSON(n);
  }
  std::string selfJSON = nodeJSON(self);
  if (opts_.DebugCap) {
    // Takes off the closing brace so that CapMap lands inside the node; the added text ends with a
    // new brace.
    selfJSON.pop_back();
    selfJSON += R"(,"CapMap":{"https://corvane.com/cap/debug":null}})";
  }
  // Each map is complete, not a difference from the last. Region 1 is the one nodeJSON names as
  // HomeDERP.
  return R"({"Node":)" + selfJSON + R"(,"Peers":[)" + peers + "]" +
         R"(,"Domain":"hollin.test","UserProfiles":[)" + std::string(kUser) + "]" +
         R"(,"DERPMap":{"Regions":{"1":{"RegionID":1,"RegionCode":"t","RegionName":"test","Nodes":[{"Name":"1a","RegionID":1,"HostName":"127.0.0.1","IPv4":"127.0.0.1","IPv6":"none","STUNPort":-1,"DERPPort":)" +
         std::to_string(opts_.RelayPort) + R"(,"CertName":")" + opts_.RelayCertName + R"("}]}}})" +
         R"(,"DNSConfig":{"Resolvers":[],"Domains":["hollin.test"],"Proxied":true})" +
         R"(,"PacketFilter":[{"SrcIPs":["*"],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}}]}]})";
}

void MeshControl::serveMap(http::ResponseWriter& w, http::Request& r) {
  auto body = r.Body ? net::ReadAll(*r.Body) : Result<std::string>(std::string());
  json::Value req;
  if (!body.ok() || json::Unmarshal(*body, req) || !req.IsObject()) {
    return http::ReplyError(w, "bad map request", 400);
  }
  std::string nodeKey = keyText(str(req.Find("NodeKey")));
  std::string disco = keyText(str(req.Find("DiscoKey")));
  meshHostinfoOnly hi;
  if (opts_.RelayHostinfo) (void)json::Unmarshal(*body, hi);
  std::string endpoints;
  if (const json::Value* eps = req.Find("Endpoints"); opts_.RelayEndpoints && eps && eps->IsArray()) {
    endpoints = endpointsJSON(*eps);
  }
  const json::Value* stream = req.Find("Stream");
  const bool streaming = stream && stream->AsBool();
  {
    MutexLock l(mu_);
    auto it = nodes_.find(nodeKey);
    if (it == nodes_.end() || !it->second.authorized) return http::ReplyError(w, "unknown node", 403);
    // Compared first, so that a poll repeating known values does not wake the streams.
    if (!disco.empty() && it->second.discoKey != disco) {
      it->second.discoKey = disco;
      changed();
    }
    if (!hi.Hostinfo.empty() && hi.Hostinfo.str() != "null" && it->second.hostinfo != hi.Hostinfo.str()) {
      it->second.hostinfo = hi.Hostinfo.str();
      changed();
    }
    if (!endpoints.empty() && it->second.endpoints != endpoints) {
      it->second.endpoints = endpoints;
      changed();
    }
    if (streaming) ++livePolls_;
  }
  w.WriteHeader(200);
  (void)w.Flush();
  for (;;) {
    if (!streaming) break;
    std::string m;
    Signal next;
    {
      MutexLock l(mu_);
      m = mapJSON(nodeKey);
      // Taken under the same lock as the map: a change made after the unlock closes this very
      // signal, so the wait below returns at once and no update is missed.
      next = change_;
    }
    if (net::WriteString(w, frame(m)) || w.Flush()) break;
    int i = Select({OnSignal(next, {}), OnSignal(r.Context().Done(), {}), OnSignal(closed_, {})});
    if (i != 0) break;
  }
  if (streaming) {
    MutexLock l(mu_);
    --livePolls_;
  }
}

}  // namespace hollin::testsupport
