/*
 * Connects the HTTP handlers and the test's own calls to one script process. Both build a JSON
 * object with an "op" member and pass it to cmd, which runs one command at a time under pmu_. The
 * handler first takes a queued Switch for its path, which can hold, replace or pad the answer.
 * Switches and the hold state have their own mutex, mu_, so a held request blocks neither commands
 * nor other requests.
 */
#include "support/controlserver/vka_server.h"

#include "base/context.h"
#include "base/json/json.h"
#include "base/net/io.h"
#include "base/select.h"
#include "base/strconv.h"

namespace hollin::testsupport {

namespace {

constexpr const char* kPaths[] = {
    "/machine/vka/init/begin", "/machine/vka/init/finish", "/machine/vka/bootstrap",
    "/machine/vka/sync/offer", "/machine/vka/sync/send",   "/machine/vka/disable",
    "/machine/vka/sign",       "/machine/vka/affected-sigs",
};

json::Value obj(std::initializer_list<std::pair<const char*, json::Value>> m) {
  json::Value v = json::Value::MakeObject();
  for (const auto& [k, x] : m) v.Set(k, x);
  return v;
}

std::string str(const json::Value& v, std::string_view k) {
  const json::Value* f = v.Find(k);
  return f && f->IsString() ? f->AsString() : std::string();
}

// Text that does not decode gives empty bytes, the same as a missing field.
Bytes unb64(const std::string& s) {
  auto b = Base64Decode(s);
  return b.ok() ? *b : Bytes();
}

}  // namespace

VKAServer::VKAServer(ControlServer& s) {
  p_ = ScriptProcess::Start("tests/support/controlserver/vka_responder.py", {});
  // A process that does not report ready is dropped. The handlers are registered all the same and
  // then answer 500 with cmd's error text.
  if (p_ && p_->ReadyLine() != "READY") p_.reset();
  for (const char* path : kPaths) {
    s.Mux()->HandleFunc(path, [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); });
  }
}

VKAServer::~VKAServer() {
  // Held requests are woken first; taking pmu_ then waits for a command in progress before the
  // process goes away. A request woken here finds no process and gets the error answer.
  closed_.Close();
  MutexLock l(pmu_);
  p_.reset();
}

// Failures come back as an object with an "error" member, which callers look for or notice by the
// member they miss.
json::Value VKAServer::cmd(const json::Value& c) {
  MutexLock l(pmu_);
  if (!p_) return obj({{"error", json::Value::String("responder not running")}});
  p_->Cmd(json::Marshal(c).value());
  auto lines = p_->Drain();
  json::Value out;
  // Exactly one line must come back. A count of 1 in the message means that the line did not
  // parse.
  if (lines.size() != 1 || json::Unmarshal(lines[0], out)) {
    return obj({{"error", json::Value::String("responder answered " + std::to_string(lines.size()) + " lines")}});
  }
  return out;
}

void VKAServer::serve(http::ResponseWriter& w, http::Request& r) {
  const std::string path = r.URL.Path;
  Switch sw;
  Signal release;
  {
    MutexLock l(mu_);
    // Each request uses up at most one Switch, the oldest for its path. Without one, the default
    // Switch changes nothing.
    auto it = next_.find(path);
    if (it != next_.end() && !it->second.empty()) {
      sw = it->second.front();
      it->second.erase(it->second.begin());
    }
    if (sw.Hold) {
      held_++;
      // Copied under the same lock that counts the request, because Release replaces release_.
      // Once Held counts a request, the next Release wakes it.
      release = release_;
    }
  }
  if (sw.Hold) {
    // The client giving up or the destructor also ends the wait; the request then goes on as if
    // released.
    Select({OnSignal(release), OnSignal(closed_), OnSignal(r.Context().Done())});
    MutexLock l(mu_);
    held_--;
  }
  if (sw.Status != 0) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(sw.Status);
    (void)net::WriteString(w, sw.Body);
    return;
  }
  auto body = r.Body ? net::ReadAll(*r.Body) : Result<std::string>(std::string());
  json::Value ans = cmd(obj({{"op", json::Value::String("req")},
                             {"path", json::Value::String(path)},
                             {"body", json::Value::String(body.ok() ? *body : std::string())}}));
  // No status means that cmd failed or the responder reported an error.
  const json::Value* st = ans.Find("status");
  if (!st) {
    w.WriteHeader(500);
    (void)net::WriteString(w, str(ans, "error"));
    return;
  }
  std::string out = str(ans, "body");
  const int status = int(st->AsInt().value_or(500));
  if (sw.Big && status == 200 && out.size() > 1 && out[0] == '{') {
    // An ignored member holds the padding, so the answer stays the same record.
    const std::string head = "{\"Padding\":\"";
    const std::string rest = out.substr(1);
    const bool empty = rest.rfind("}", 0) == 0;
    // Everything except the padding. For {"a":1} that is 12 for head, 1 for the closing quote, 1
    // for the comma and 6 for the rest, 20 in all, leaving 2097132 x's. For {} no comma is needed
    // and it is 14. The answer must be small enough that this stays within kBig, or the
    // subtraction wraps.
    const size_t fixed = head.size() + 1 + (empty ? 0 : 1) + rest.size();
    out = head + std::string(kBig - fixed, 'x') + "\"" + (empty ? "" : ",") + rest;
  }
  w.Header().Set("Content-Type", status == 200 ? "application/json" : "text/plain; charset=utf-8");
  w.WriteHeader(status);
  (void)net::WriteString(w, out);
}

// Sends the whole list in one command. The result is dropped, so a failure here is not reported to
// the caller.
void VKAServer::SetNodes(const std::vector<Node>& nodes) {
  json::Value list = json::Value::MakeArray();
  for (const Node& n : nodes) {
    list.Elements().push_back(obj({{"id", json::Value::Int(n.ID)},
                                   {"key", json::Value::String(n.Key)},
                                   {"rot", json::Value::String(Base64Encode(n.Rotation))}}));
  }
  (void)cmd(obj({{"op", json::Value::String("nodes")}, {"nodes", list}}));
}

Error VKAServer::Seed(const std::vector<Bytes>& aums, const Bytes& secret) {
  json::Value list = json::Value::MakeArray();
  for (const Bytes& a : aums) list.Elements().push_back(json::Value::String(Base64Encode(a)));
  json::Value ans = cmd(obj({{"op", json::Value::String("seed")},
                             {"aums", list},
                             {"secret", json::Value::String(Base64Encode(secret))}}));
  if (ans.Find("error")) return NewError("vka responder: " + str(ans, "error"));
  return {};
}

void VKAServer::SetSecret(const Bytes& secret) {
  (void)cmd(obj({{"op", json::Value::String("secret")},
                 {"secret", json::Value::String(Base64Encode(secret))}}));
}

void VKAServer::TurnOff() { (void)cmd(obj({{"op", json::Value::String("turn_off")}})); }

// Stops the test when the input does not parse or no map comes back, rather than returning a map
// without the lock's data.
std::string VKAServer::Map(std::string_view mapJSON) {
  json::Value m;
  if (json::Unmarshal(mapJSON, m)) Fatal("vka server: map JSON does not parse");
  json::Value ans = cmd(obj({{"op", json::Value::String("map")}, {"map", m}}));
  const json::Value* out = ans.Find("map");
  if (!out) Fatal("vka server: " + str(ans, "error"));
  return json::Marshal(*out).value();
}

VKAServer::LockState VKAServer::State() {
  json::Value ans = cmd(obj({{"op", json::Value::String("state")}}));
  LockState s;
  if (const json::Value* e = ans.Find("error")) {
    // Reported as a violation, so a test that expects none also notices a responder that failed.
    // The other fields keep their defaults.
    s.Violations.push_back("responder: " + e->AsString());
    return s;
  }
  // A missing member counts as false.
  s.Enabled = ans.Find("enabled") && ans.Find("enabled")->AsBool();
  s.Disabled = ans.Find("disabled") && ans.Find("disabled")->AsBool();
  s.Head = str(ans, "head");
  if (const json::Value* n = ans.Find("length")) s.Length = int(n->AsInt().value_or(0));
  s.Secret = unb64(str(ans, "secret"));
  if (const json::Value* sigs = ans.Find("sigs")) {
    for (const auto& m : sigs->Members()) s.Sigs[m.key] = unb64(m.value.AsString());
  }
  if (const json::Value* o = ans.Find("offers")) s.Offers = o->Elements();
  if (const json::Value* v = ans.Find("violations")) {
    for (const auto& e : v->Elements()) s.Violations.push_back(e.AsString());
  }
  return s;
}

// Queued per path and used in order. The path must equal the request's URL path exactly, or the
// Switch is never picked up.
void VKAServer::Next(std::string path, Switch s) {
  MutexLock l(mu_);
  next_[std::move(path)].push_back(std::move(s));
}

int VKAServer::Held() const {
  MutexLock l(mu_);
  return held_;
}

// Wakes the requests held now. The fresh Signal makes later ones wait again; with the closed one
// they would pass straight through.
void VKAServer::Release() {
  MutexLock l(mu_);
  release_.Close();
  release_ = Signal();
}

}  // namespace hollin::testsupport
