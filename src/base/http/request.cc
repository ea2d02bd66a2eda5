#include "base/http/request.h"

#include <algorithm>

#include "base/http/body.h"
#include "base/strconv.h"

namespace hollin::http {

const Error& ErrServerClosed() {
  static const Error& e = *new Error(NewError("http: Server closed"));
  return e;
}
const Error& ErrHijacked() {
  static const Error& e = *new Error(NewError("http: connection has been hijacked"));
  return e;
}
const Error& ErrBodyNotAllowed() {
  static const Error& e = *new Error(NewError("http: request method or response status code does not allow body"));
  return e;
}
const Error& ErrContentLength() {
  static const Error& e = *new Error(NewError("http: wrote more than the declared Content-Length"));
  return e;
}
const Error& ErrBodyReadAfterClose() {
  static const Error& e = *new Error(NewError("http: invalid Read on closed Body"));
  return e;
}
const Error& ErrNotSupported() {
  static const Error& e = *new Error(NewError("feature not supported"));
  return e;
}
const Error& ErrRequestCanceled() {
  static const Error& e = *new Error(NewError("net/http: request canceled"));
  return e;
}

namespace {

class StringReadCloser final : public net::ReadCloser {
 public:
  explicit StringReadCloser(std::string s) : r_(std::move(s)) {}
  Result<size_t> Read(std::span<uint8_t> p) override { return r_.Read(p); }
  Error Close() override { return {}; }

 private:
  net::StringReader r_;
};

}  // namespace

BodyPtr StringBody(std::string s) { return std::make_shared<StringReadCloser>(std::move(s)); }
BodyPtr NoBody() { return std::make_shared<StringReadCloser>(std::string()); }

// ---- MessageBody ----

MessageBody::MessageBody(std::unique_ptr<wire::Parser> parser, net::BufferedReader* br,
                         std::function<void(bool)> onEnd, std::function<void()> onFirstRead)
    : parser_(std::move(parser)), br_(br), onEnd_(std::move(onEnd)), onFirstRead_(std::move(onFirstRead)) {
  MutexLock l(mu_);
  if (parser_->Done()) complete_ = true;
}

MessageBody::~MessageBody() { End(false); }

void MessageBody::End(bool complete) {
  if (ended_.exchange(true)) return;
  if (onEnd_) onEnd_(complete);
}

Result<size_t> MessageBody::Read(std::span<uint8_t> p) {
  if (closed_.load()) return ErrBodyReadAfterClose();
  bool ended = false;
  Result<size_t> r = size_t(0);
  {
    MutexLock l(mu_);
    if (complete_) {
      ended = true;
      r = net::ErrEOF();
    } else if (err_) {
      return err_;
    } else {
      if (!touched_) {
        touched_ = true;
        if (onFirstRead_) onFirstRead_();
      }
      r = parser_->ReadBody(*br_, p);
      if (!r.ok()) {
        if (r.err() == net::ErrEOF()) {
          complete_ = true;
          ended = true;
        } else {
          err_ = mapErr_ ? mapErr_(r.err()) : r.err();
          r = err_;
        }
      } else if (parser_->Done()) {
        complete_ = true;
        ended = true;
      }
    }
  }
  if (ended) End(true);
  return r;
}

Error MessageBody::Close() {
  if (closed_.exchange(true)) return {};
  bool complete;
  {
    // Only a brief look: a Read blocked in another thread holds mu_, so do not wait for it.
    if (mu_.TryLock()) {
      complete = complete_;
      mu_.Unlock();
    } else {
      complete = false;
    }
  }
  End(complete);
  return {};
}

bool MessageBody::Complete() {
  MutexLock l(mu_);
  return complete_;
}

bool MessageBody::Drain(int64_t limit) {
  uint8_t buf[4096];
  int64_t got = 0;
  for (;;) {
    {
      MutexLock l(mu_);
      if (complete_) break;
      if (err_ || got > limit) return false;
      auto r = parser_->ReadBody(*br_, buf);
      if (!r.ok()) {
        if (r.err() != net::ErrEOF()) {
          err_ = r.err();
          return false;
        }
        complete_ = true;
        break;
      }
      got += int64_t(*r);
      if (parser_->Done()) {
        complete_ = true;
        break;
      }
    }
  }
  End(true);
  return true;
}

Header MessageBody::Trailer() {
  MutexLock l(mu_);
  return complete_ ? parser_->trailer() : Header();
}

// ---- writing ----

Error WriteBody(net::Writer& w, net::Reader* body, int64_t contentLength, bool chunked, const Header& trailer) {
  std::vector<uint8_t> buf(32 * 1024);
  if (!chunked) {
    int64_t left = contentLength;
    while (body && left > 0) {
      auto n = body->Read(std::span<uint8_t>(buf.data(), size_t(std::min<int64_t>(left, int64_t(buf.size())))));
      if (!n.ok()) {
        if (n.err() == net::ErrEOF()) {
          return NewError("http: ContentLength=" + std::to_string(contentLength) + " with Body length " +
                          std::to_string(contentLength - left));
        }
        return n.err();
      }
      if (Error e = net::WriteAll(w, std::span<const uint8_t>(buf.data(), *n))) return e;
      left -= int64_t(*n);
    }
    return {};
  }
  while (body) {
    auto n = body->Read(buf);
    if (!n.ok()) {
      if (n.err() == net::ErrEOF()) break;
      return n.err();
    }
    if (*n == 0) continue;
    if (Error e = net::WriteString(w, wire::ChunkHeader(*n))) return e;
    if (Error e = net::WriteAll(w, std::span<const uint8_t>(buf.data(), *n))) return e;
    if (Error e = net::WriteString(w, "\r\n")) return e;
  }
  return net::WriteString(w, wire::LastChunk(trailer));
}

namespace {

bool MethodExpectsBody(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

}  // namespace

std::string RequestHead(Request& r, bool absoluteForm, const Header* extra, bool* chunked) {
  std::string host = !r.Host.empty() ? r.Host : r.URL.Host;
  std::string target;
  if (r.Method == "CONNECT" && r.URL.Path.empty()) {
    target = host;
  } else if (absoluteForm) {
    target = r.URL.Scheme + "://" + host + r.URL.RequestURI();
  } else {
    target = r.URL.RequestURI();
  }
  // The fields that differ from the request's own, by key (an empty list drops one): written
  // over r.Header without copying it.
  struct Override {
    std::string_view key;
    std::vector<std::string_view> values;
  };
  std::vector<Override> ov;
  auto find = [&](std::string_view k) -> Override* {
    for (auto& o : ov) {
      if (o.key == k) return &o;
    }
    return nullptr;
  };
  auto set = [&](std::string_view k, std::vector<std::string_view> v) {
    if (Override* o = find(k)) {
      o->values = std::move(v);
    } else {
      ov.push_back({k, std::move(v)});
    }
  };
  set("Host", {});  // written first
  if (!r.Header.Has("User-Agent")) {
    set("User-Agent", {"hollin-http/1.1"});
  } else if (r.Header.Get("User-Agent").empty()) {
    set("User-Agent", {});
  }
  set("Content-Length", {});
  set("Transfer-Encoding", {});
  *chunked = false;
  std::string length;
  if (r.Body && r.ContentLength < 0) {
    set("Transfer-Encoding", {"chunked"});
    *chunked = true;
  } else if (r.ContentLength > 0 || (r.ContentLength == 0 && MethodExpectsBody(r.Method))) {
    length = std::to_string(r.ContentLength);
    set("Content-Length", {length});
  }
  if (r.Close && !HeaderValuesContainToken(r.Header.Values("Connection"), "close")) set("Connection", {"close"});
  if (extra) {
    for (const auto& [k, vs] : *extra) {
      Override* o = find(k);
      if (!o) {
        std::vector<std::string_view> base;
        if (auto it = r.Header.raw().find(k); it != r.Header.raw().end()) base.assign(it->second.begin(), it->second.end());
        ov.push_back({k, std::move(base)});
        o = &ov.back();
      }
      o->values.insert(o->values.end(), vs.begin(), vs.end());
    }
  }
  std::sort(ov.begin(), ov.end(), [](const Override& a, const Override& b) { return a.key < b.key; });

  std::string out;
  out.reserve(r.Method.size() + target.size() + host.size() + 512);
  out.append(r.Method);
  out.push_back(' ');
  out.append(target);
  out.append(" HTTP/1.1\r\n");
  wire::AppendHeaderField(out, "Host", host);
  auto it = r.Header.begin();
  auto o = ov.begin();
  while (it != r.Header.end() || o != ov.end()) {
    if (o == ov.end() || (it != r.Header.end() && std::string_view(it->first) < o->key)) {
      if (it->first != "Host") {
        for (const auto& v : it->second) wire::AppendHeaderField(out, it->first, v);
      }
      ++it;
      continue;
    }
    if (it != r.Header.end() && std::string_view(it->first) == o->key) ++it;
    if (o->key != "Host") {
      for (auto v : o->values) wire::AppendHeaderField(out, o->key, v);
    }
    ++o;
  }
  out.append("\r\n");
  return out;
}

Result<RequestPtr> ReadRequest(net::BufferedReader& br, size_t maxHeaderBytes) {
  auto parser = std::make_unique<wire::Parser>(true);
  if (Error e = parser->ReadHead(br, maxHeaderBytes)) return e;
  wire::Head& h = parser->head();
  auto req = std::make_shared<Request>();
  req->Method = h.method;
  req->RequestURI = h.target;
  req->ProtoMajor = h.major;
  req->ProtoMinor = h.minor;
  req->Proto = "HTTP/" + std::to_string(h.major) + "." + std::to_string(h.minor);
  if (req->Method == "CONNECT" && !h.target.empty() && h.target[0] != '/') {
    req->URL.Host = h.target;
  } else {
    auto u = URL::ParseRequestURI(h.target);
    if (!u.ok()) return Error(std::make_shared<wire::MalformedError>("malformed HTTP request: " + u.err().Message()));
    req->URL = *u;
  }
  req->Header = std::move(h.header);
  req->Host = !req->URL.Host.empty() ? req->URL.Host : req->Header.Get("Host");
  req->Header.Del("Host");
  req->Close = !h.keepAlive;
  if (h.chunked) {
    req->ContentLength = -1;
    req->TransferEncoding = {"chunked"};
    req->Header.Del("Transfer-Encoding");
  } else {
    req->ContentLength = h.contentLength ? int64_t(*h.contentLength) : 0;
  }
  if (h.noBody) {
    req->Body = NoBody();
  } else {
    req->Body = std::make_shared<MessageBody>(std::move(parser), &br);
  }
  return req;
}

ResponsePtr ResponseFromHead(wire::Head& h) {
  auto resp = std::make_shared<Response>();
  resp->StatusCode = h.status;
  resp->Status = std::to_string(h.status) + (h.reason.empty() ? "" : " " + h.reason);
  resp->ProtoMajor = h.major;
  resp->ProtoMinor = h.minor;
  resp->Proto = "HTTP/" + std::to_string(h.major) + "." + std::to_string(h.minor);
  resp->Header = std::move(h.header);
  resp->Close = !h.keepAlive;
  if (h.chunked) {
    resp->ContentLength = -1;
    resp->TransferEncoding = {"chunked"};
    resp->Header.Del("Transfer-Encoding");
  }
  return resp;
}

Result<ResponsePtr> ReadResponse(net::BufferedReader& br, const Request* req, size_t maxHeaderBytes) {
  std::unique_ptr<wire::Parser> parser;
  for (;;) {
    parser = std::make_unique<wire::Parser>(false);
    if (req && req->Method == "HEAD") parser->SkipBody();
    if (Error e = parser->ReadHead(br, maxHeaderBytes)) return e;
    int s = parser->head().status;
    if (s < 100 || s >= 200 || s == 101) break;
  }
  wire::Head& h = parser->head();
  ResponsePtr resp = ResponseFromHead(h);
  if (!h.chunked && h.contentLength) {
    resp->ContentLength = int64_t(*h.contentLength);
  } else if (!h.chunked && h.noBody) {
    resp->ContentLength = 0;
  }
  if (h.noBody || h.status == 101) {
    resp->Body = NoBody();
  } else {
    resp->Body = std::make_shared<MessageBody>(std::move(parser), &br);
  }
  return resp;
}

Error WriteRequest(net::Writer& w, Request& r) {
  if (r.Host.empty() && r.URL.Host.empty()) return NewError("http: Request.Write on Request with no Host");
  bool chunked = false;
  std::string head = RequestHead(r, false, nullptr, &chunked);
  net::BufferedWriter bw(&w, 4096);
  if (Error e = bw.WriteStr(head)) return e;
  if (r.Body) {
    if (Error e = WriteBody(bw, r.Body.get(), r.ContentLength, chunked, r.Trailer)) return e;
  }
  return bw.Flush();
}

// ---- Request ----

std::shared_ptr<Request> Request::WithContext(hollin::Context ctx) const {
  auto r = std::make_shared<Request>(*this);
  r->ctx_ = std::move(ctx);
  return r;
}

std::shared_ptr<Request> Request::Clone(hollin::Context ctx) const { return WithContext(std::move(ctx)); }

std::string Request::PathValue(std::string_view name) const {
  auto it = pathValues_.find(name);
  return it == pathValues_.end() ? std::string() : it->second;
}

void Request::SetPathValue(std::string_view name, std::string value) {
  pathValues_[std::string(name)] = std::move(value);
}

std::optional<std::pair<std::string, std::string>> Request::BasicAuth() const {
  std::string auth = Header.Get("Authorization");
  static constexpr std::string_view prefix = "Basic ";
  if (auth.size() < prefix.size() || !EqualFold(std::string_view(auth).substr(0, prefix.size()), prefix)) {
    return std::nullopt;
  }
  auto raw = Base64Decode(std::string_view(auth).substr(prefix.size()));
  if (!raw.ok()) return std::nullopt;
  std::string s(raw->begin(), raw->end());
  size_t colon = s.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(s.substr(0, colon), s.substr(colon + 1));
}

void Request::SetBasicAuth(std::string_view user, std::string_view password) {
  std::string cred = std::string(user) + ":" + std::string(password);
  Header.Set("Authorization", "Basic " + Base64Encode(std::string_view(cred)));
}

Error Request::ParseForm() {
  if (form_) return formErr_;
  form_.emplace();
  if ((Method == "POST" || Method == "PUT" || Method == "PATCH") && Body) {
    std::string ct = Header.Get("Content-Type");
    std::string_view media = std::string_view(ct).substr(0, ct.find(';'));
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
    if (EqualFold(media, "application/x-www-form-urlencoded")) {
      constexpr int64_t kMaxFormSize = int64_t(10) << 20;
      io::LimitedReader lr(*Body, kMaxFormSize + 1);
      auto body = io::ReadAll(lr);
      if (!body) {
        formErr_ = body.err();
      } else if (int64_t(body->size()) > kMaxFormSize) {
        formErr_ = NewError("http: POST too large");
      } else {
        auto vs = ParseQuery(*body);
        if (!vs) formErr_ = vs.err();
        const Values& got = vs ? *vs : Values();
        for (const auto& [k, list] : got.raw()) {
          for (const auto& v : list) form_->Add(k, v);
        }
      }
    }
  }
  auto q = ParseQuery(URL.RawQuery);
  if (!q && !formErr_) formErr_ = q.err();
  if (q) {
    for (const auto& [k, list] : q->raw()) {
      for (const auto& v : list) form_->Add(k, v);
    }
  }
  return formErr_;
}

const Values& Request::FormValues() {
  (void)ParseForm();
  return *form_;
}

std::string Request::FormValue(std::string_view key) { return FormValues().Get(key); }

bool Request::ExpectsContinue() const { return HeaderValuesContainToken(Header.Values("Expect"), "100-continue"); }

Result<RequestPtr> NewRequest(const Context& ctx, std::string_view method, std::string_view url, BodyPtr body,
                              int64_t contentLength) {
  auto u = URL::Parse(url);
  if (!u.ok()) return u.err();
  auto r = std::make_shared<Request>();
  r->Method = method.empty() ? "GET" : std::string(method);
  r->URL = *u;
  r->Host = u->Host;
  r->Body = std::move(body);
  r->ContentLength = r->Body ? contentLength : 0;
  r->SetContext(ctx);
  return r;
}

Result<RequestPtr> NewRequest(const Context& ctx, std::string_view method, std::string_view url, std::string body) {
  int64_t n = int64_t(body.size());
  return NewRequest(ctx, method, url, n > 0 ? StringBody(std::move(body)) : nullptr, n);
}

}  // namespace hollin::http
