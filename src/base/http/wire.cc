// libc++ 15 dropped std::result_of in C++20; tell Asio (pulled in by Beast) to use invoke_result.
#ifndef BOOST_ASIO_HAS_STD_INVOKE_RESULT
#define BOOST_ASIO_HAS_STD_INVOKE_RESULT 1
#endif

#include "base/http/wire.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>

#include <cstring>
#include <limits>

namespace hollin::http::wire {

namespace bh = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

namespace {

std::string_view SV(string_view s) { return {s.data(), s.size()}; }

Error Malformed(std::string msg) { return Error(std::make_shared<MalformedError>(std::move(msg))); }

std::string Sanitize(std::string_view v) {
  std::string s(v);
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return s;
}

template <class Serializer>
std::string Drain(Serializer& sr) {
  std::string out;
  error_code ec;
  sr.split(true);
  do {
    sr.next(ec, [&](error_code&, auto const& buffers) {
      for (auto b : boost::beast::buffers_range_ref(buffers)) out.append(static_cast<const char*>(b.data()), b.size());
      sr.consume(boost::asio::buffer_size(buffers));
    });
  } while (!ec && !sr.is_header_done());
  return out;
}

template <class Buffers>
std::string Flatten(const Buffers& buffers) {
  std::string out;
  for (auto b : boost::beast::buffers_range_ref(buffers)) out.append(static_cast<const char*>(b.data()), b.size());
  return out;
}

}  // namespace

constexpr size_t kLastChunkSize = 5;

const Error& ErrHeadTooLarge() {
  static const Error& e = *new Error(NewError("http: message head too large"));
  return e;
}

template <bool isRequest>
class BeastParser final : public bh::basic_parser<isRequest> {
 public:
  Head head;
  Header trailer;
  bool headerDone = false;
  // A chunk with data has been seen; until then the body may open with the last chunk.
  bool dataChunk = false;
  // Where body bytes go during ReadBody.
  uint8_t* dst = nullptr;
  size_t room = 0;
  size_t filled = 0;

 private:
  void on_request_impl(bh::verb, string_view method, string_view target, int version, error_code&) override {
    head.method = std::string(SV(method));
    head.target = std::string(SV(target));
    head.major = version / 10;
    head.minor = version % 10;
  }
  void on_response_impl(int code, string_view reason, int version, error_code&) override {
    head.status = code;
    head.reason = std::string(SV(reason));
    head.major = version / 10;
    head.minor = version % 10;
  }
  void on_field_impl(bh::field, string_view name, string_view value, error_code&) override {
    (headerDone ? trailer : head.header).Add(SV(name), std::string(SV(value)));
  }
  void on_header_impl(error_code&) override { headerDone = true; }
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return Take(body); }
  void on_chunk_header_impl(std::uint64_t size, string_view, error_code&) override { dataChunk |= size > 0; }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override { return Take(body); }
  void on_finish_impl(error_code&) override {}

  size_t Take(string_view body) {
    size_t n = std::min(body.size(), room - filled);
    memcpy(dst + filled, body.data(), n);
    filled += n;
    return n;
  }
};

struct Parser::Impl {
  bool request;
  BeastParser<true> req;
  BeastParser<false> res;

  template <class F>
  auto With(F&& f) {
    return request ? f(req) : f(res);
  }
};

Parser::Parser(bool request) : impl_(std::make_unique<Impl>()) {
  impl_->request = request;
  impl_->With([](auto& p) {
    // Limits are the caller's (MaxBytesReader); boost::none here trips a comparison bug in
    // Beast 1.74 for bodies with a Content-Length.
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    p.eager(false);
    return 0;
  });
}

Parser::~Parser() = default;

void Parser::SkipBody() { impl_->res.skip(true); }

const Head& Parser::head() const { return impl_->request ? impl_->req.head : impl_->res.head; }

Head& Parser::head() { return impl_->request ? impl_->req.head : impl_->res.head; }

const Header& Parser::trailer() const { return impl_->request ? impl_->req.trailer : impl_->res.trailer; }

bool Parser::Done() const { return impl_->With([](auto& p) { return p.is_done(); }); }

namespace {

// The length of the head at the front of view, through its blank line, when view holds all of it
// and it opens with no blank line; 0 otherwise.
size_t WholeHead(std::span<const uint8_t> view) {
  const char* p = reinterpret_cast<const char*>(view.data());
  size_t at = 0;
  bool first = true;
  while (at < view.size()) {
    const void* nl = memchr(p + at, '\n', view.size() - at);
    if (!nl) return 0;
    const size_t end = size_t(static_cast<const char*>(nl) - p) + 1;
    const size_t len = end - at;
    const bool blank = len == 1 || (len == 2 && p[at] == '\r');
    if (blank) return first ? 0 : end;
    first = false;
    at = end;
  }
  return 0;
}

}  // namespace

Error Parser::ReadHead(net::BufferedReader& br, size_t maxBytes) {
  auto feed = [&](const char* data, size_t size) -> Error {
    return impl_->With([&](auto& p) -> Error {
      p.header_limit(std::uint32_t(std::min<size_t>(maxBytes + 4, UINT32_MAX)));
      error_code ec;
      size_t n = p.put(boost::asio::buffer(data, size), ec);
      if (ec == bh::error::header_limit) return ErrHeadTooLarge();
      if (ec) return Malformed("malformed HTTP message: " + ec.message());
      if (!p.is_header_done() || n != size) return Malformed("malformed HTTP message: incomplete head");
      Head& h = p.head;
      if (auto cl = p.content_length()) h.contentLength = *cl;
      h.chunked = p.chunked();
      h.keepAlive = p.keep_alive();
      h.needEOF = p.need_eof();
      h.noBody = p.is_done();
      return {};
    });
  };
  // Mostly the whole head is buffered already: the parser reads it there, without a copy.
  if (size_t n = WholeHead(br.BufferedView()); n > 0 && n <= maxBytes) {
    Error e = feed(reinterpret_cast<const char*>(br.BufferedView().data()), n);
    (void)br.Discard(n);
    return e;
  }
  std::string buf;
  bool sawByte = false;
  int blankLines = 0;
  // Line by line, so that not one byte past the head is taken from br: whatever follows belongs
  // to the body or to the next protocol.
  for (;;) {
    size_t lineStart = buf.size();
    for (;;) {
      auto view = br.BufferedView();
      if (view.empty()) {
        auto pk = br.Peek(1);
        if (!pk.ok()) {
          if (pk.err() == net::ErrEOF()) return sawByte ? net::ErrUnexpectedEOF() : net::ErrEOF();
          return pk.err();
        }
        continue;
      }
      sawByte = true;
      const void* nl = memchr(view.data(), '\n', view.size());
      size_t take = nl ? size_t(static_cast<const uint8_t*>(nl) - view.data()) + 1 : view.size();
      buf.append(reinterpret_cast<const char*>(view.data()), take);
      (void)br.Discard(take);
      if (buf.size() > maxBytes) return ErrHeadTooLarge();
      if (nl) break;
    }
    std::string_view line = std::string_view(buf).substr(lineStart);
    bool blank = line == "\r\n" || line == "\n";
    if (blank && lineStart == 0) {
      // Blank lines before a request line are tolerated, a few of them.
      buf.clear();
      if (++blankLines > 4) return Malformed("http: too many blank lines before the message");
      continue;
    }
    if (blank) break;
  }
  return feed(buf.data(), buf.size());
}

Result<size_t> Parser::ReadBody(net::BufferedReader& br, std::span<uint8_t> out) {
  return impl_->With([&](auto& p) -> Result<size_t> {
    if (p.is_done()) return net::ErrEOF();
    if (out.empty()) return size_t(0);
    p.dst = out.data();
    p.room = out.size();
    p.filled = 0;
    for (;;) {
      if (p.filled == p.room || p.is_done()) break;
      auto view = br.BufferedView();
      if (view.empty()) {
        if (p.filled > 0) break;
        auto pk = br.Peek(1);
        if (!pk.ok()) {
          if (pk.err() != net::ErrEOF()) return pk.err();
          if (p.need_eof()) {
            error_code ec;
            p.put_eof(ec);
            if (!ec) return net::ErrEOF();
          }
          return net::ErrUnexpectedEOF();
        }
        continue;
      }
      if (p.chunked() && !p.dataChunk && view.size() < kLastChunkSize && view[0] == '0') {
        // Beast 1.74 asserts (or, without assertions, relies on luck) when a body that opens with
        // the last chunk reaches it in pieces shorter than the shortest last chunk, "0\r\n\r\n".
        // Any chunk whose size starts with '0' spans at least that much, so wait for it whole.
        auto pk = br.Peek(kLastChunkSize);
        if (!pk.ok()) {
          if (pk.err() == net::ErrEOF()) return net::ErrUnexpectedEOF();
          return pk.err();
        }
        continue;
      }
      error_code ec;
      size_t n = p.put(boost::asio::buffer(view.data(), view.size()), ec);
      (void)br.Discard(n);
      if (ec == bh::error::need_more) {
        if (p.filled > 0) break;
        // A framing unit (a chunk size line, the trailers) must fit in the buffer.
        if (br.Buffered() >= br.Size()) return Malformed("malformed chunked encoding: line too long");
        auto pk = br.Peek(br.Buffered() + 1);
        if (!pk.ok()) {
          if (pk.err() == net::ErrEOF()) return net::ErrUnexpectedEOF();
          return pk.err();
        }
        continue;
      }
      if (ec) return Malformed("malformed HTTP body: " + ec.message());
    }
    size_t got = p.filled;
    p.dst = nullptr;
    p.room = p.filled = 0;
    if (got == 0 && p.is_done()) return net::ErrEOF();
    return got;
  });
}

void AppendHeaderField(std::string& out, std::string_view name, std::string_view v) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  out.append(name);
  out.append(": ");
  const size_t at = out.size();
  out.append(v);
  for (size_t i = at; i < out.size(); i++) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
  out.append("\r\n");
}

namespace {

size_t FieldsSize(const Header& h) {
  size_t n = 2;
  for (const auto& [k, vs] : h) {
    for (const auto& v : vs) n += k.size() + v.size() + 4;
  }
  return n;
}

}  // namespace

std::string SerializeRequestHead(std::string_view method, std::string_view target, const Header& h) {
  std::string out;
  out.reserve(method.size() + target.size() + 11 + FieldsSize(h));
  out.append(method);
  out.push_back(' ');
  out.append(target);
  out.append(" HTTP/1.1\r\n");
  if (auto* host = h.Values("Host"); host && !host->empty()) AppendHeaderField(out, "Host", (*host)[0]);
  for (const auto& [k, vs] : h) {
    if (k == "Host") continue;
    for (const auto& v : vs) AppendHeaderField(out, k, v);
  }
  out.append("\r\n");
  return out;
}

std::string SerializeResponseHead(int status, std::string_view reason, const Header& h, int minor) {
  if (reason.empty() || minor < 0 || minor > 9) {
    // Beast's own texts for a missing reason.
    bh::response<bh::empty_body> res;
    res.result(unsigned(status));
    res.reason(string_view(reason.data(), reason.size()));
    res.version(10 + minor);
    for (const auto& [k, vs] : h) {
      for (const auto& v : vs) res.insert(string_view(k.data(), k.size()), Sanitize(v));
    }
    bh::serializer<false, bh::empty_body> sr{res};
    return Drain(sr);
  }
  std::string out;
  out.reserve(reason.size() + 15 + FieldsSize(h));
  out.append("HTTP/1.");
  out.push_back(char('0' + minor));
  out.push_back(' ');
  out.append(std::to_string(status));
  out.push_back(' ');
  out.append(reason);
  out.append("\r\n");
  for (const auto& [k, vs] : h) {
    for (const auto& v : vs) AppendHeaderField(out, k, v);
  }
  out.append("\r\n");
  return out;
}

std::string ChunkHeader(size_t n) { return Flatten(bh::chunk_header(n)); }

std::string LastChunk(const Header& trailer) {
  if (trailer.empty()) return Flatten(bh::make_chunk_last());
  bh::fields f;
  for (const auto& [k, vs] : trailer) {
    for (const auto& v : vs) f.insert(string_view(k.data(), k.size()), Sanitize(v));
  }
  return Flatten(bh::make_chunk_last(f));
}

}  // namespace hollin::http::wire
