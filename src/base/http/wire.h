// HTTP/1.x message framing on the wire: Boost.Beast's parser and serializer under a small
// interface. Only wire.cc includes Beast.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/http/header.h"
#include "base/net/io.h"

namespace hollin::http::wire {

struct Head {
  std::string method, target;  // requests
  int status = 0;              // responses
  std::string reason;
  int major = 1, minor = 1;
  Header header;
  std::optional<uint64_t> contentLength;
  bool chunked = false;
  bool keepAlive = true;
  // The body runs until the connection ends (a response without length or chunking).
  bool needEOF = false;
  // No body follows the head.
  bool noBody = false;
};

// "http: message head too large".
const Error& ErrHeadTooLarge();
// Marks parse failures of the peer's bytes (as opposed to transport errors).
class MalformedError final : public ErrorImpl {
 public:
  explicit MalformedError(std::string msg) : msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

class Parser {
 public:
  explicit Parser(bool request);
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // For a response to HEAD: no body, whatever the head says.
  void SkipBody();
  // Reads one head from br, consuming exactly its bytes (blank lines before a request are
  // skipped). ErrEOF() when the stream ends before the first byte, ErrUnexpectedEOF() inside it,
  // ErrHeadTooLarge() beyond maxBytes, a MalformedError for bytes that are no HTTP/1.x head.
  Error ReadHead(net::BufferedReader& br, size_t maxBytes);
  const Head& head() const;
  // The same, for taking its fields over (the header, say) once the head has been read.
  Head& head();
  // Reads decoded body bytes: ErrEOF() once the body is complete, ErrUnexpectedEOF() when the
  // stream ends first, a MalformedError for broken framing.
  Result<size_t> ReadBody(net::BufferedReader& br, std::span<uint8_t> p);
  bool Done() const;
  const Header& trailer() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "METHOD target HTTP/1.1\r\n" and the fields (Host first when present), "\r\n" at the end.
// Field values have CR and LF replaced by spaces.
std::string SerializeRequestHead(std::string_view method, std::string_view target, const Header& h);
// Appends "Name: value\r\n" as the heads above write each field.
void AppendHeaderField(std::string& out, std::string_view name, std::string_view value);
// "HTTP/1.1 200 OK\r\n..." (HTTP/1.0 for minor 0).
std::string SerializeResponseHead(int status, std::string_view reason, const Header& h, int minor = 1);
// The framing of one chunk of n bytes: "hex\r\n" before the data; the data is followed by "\r\n".
std::string ChunkHeader(size_t n);
// The last chunk with optional trailer fields and the final CRLF.
std::string LastChunk(const Header& trailer);

}  // namespace hollin::http::wire
