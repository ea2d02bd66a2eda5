/*
 * Finds PEM blocks in text and writes them back out. PemDecode scans for a BEGIN line, reads
 * optional headers, decodes the base64 up to the matching END line and returns the block with the
 * text that follows, so callers loop by feeding that rest back in. A malformed block is passed
 * over rather than reported.
 */
#include "base/tls/pem.h"

#include "base/strconv.h"

namespace hollin::tls {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Splits off one line (without its end), returning the rest.
std::string_view NextLine(std::string_view& s) {
  // Without a newline the whole input is the line and s becomes empty; "a\r\nb" yields "a" and
  // leaves "b".
  size_t nl = s.find('\n');
  std::string_view line = nl == std::string_view::npos ? s : s.substr(0, nl);
  s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<PemDecoded> PemDecode(std::string_view data) {
  std::string_view rest = data;
  for (;;) {
    size_t at = rest.find(kBegin);
    if (at == std::string_view::npos) return std::nullopt;
    // BEGIN must start a line.
    if (at > 0 && rest[at - 1] != '\n') {
      rest = rest.substr(at + kBegin.size());
      continue;
    }
    std::string_view after = rest.substr(at + kBegin.size());
    std::string_view typeLine = NextLine(after);
    // The length test comes first so that the subtraction cannot wrap on a short line.
    if (typeLine.size() < kDashes.size() ||
        typeLine.substr(typeLine.size() - kDashes.size()) != kDashes) {
      rest = after;
      continue;
    }
    PemBlock b;
    b.Type = std::string(typeLine.substr(0, typeLine.size() - kDashes.size()));
    // The END label has to repeat the BEGIN type exactly.
    std::string endLine = std::string(kEnd) + b.Type + std::string(kDashes);
    // Headers come first, up to a blank line; only when the first line has a colon.
    std::string_view body = after;
    {
      // Peeks through a copy, so body still starts at the first base64 line when there are no
      // headers.
      std::string_view probe = body;
      std::string_view first = NextLine(probe);
      if (first.find(':') != std::string_view::npos) {
        std::string_view hdrs = body;
        for (;;) {
          std::string_view line = NextLine(hdrs);
          if (TrimSpace(line).empty()) break;
          size_t colon = line.find(':');
          if (colon == std::string_view::npos) break;
          b.Headers[std::string(TrimSpace(line.substr(0, colon)))] =
              std::string(TrimSpace(line.substr(colon + 1)));
          if (hdrs.empty()) break;
        }
        body = hdrs;
      }
    }
    size_t endAt = body.find(endLine);
    if (endAt == std::string_view::npos) {
      // Resumes just after the BEGIN line, so a complete block further on is still found.
      rest = after;
      continue;
    }
    std::string b64;
    for (char c : body.substr(0, endAt)) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') b64 += c;
    }
    auto raw = Base64Decode(b64);
    if (!raw.ok()) {
      rest = after;
      continue;
    }
    b.Bytes.assign(raw->begin(), raw->end());
    std::string_view tail = body.substr(endAt + endLine.size());
    NextLine(tail);  // the END line's own ending
    // The rest is a view into the caller's data, which must outlive it, while the block owns its
    // bytes.
    return PemDecoded{std::move(b), tail};
  }
}

std::vector<PemBlock> PemDecodeAll(std::string_view data) {
  std::vector<PemBlock> out;
  while (auto d = PemDecode(data)) {
    out.push_back(std::move(d->block));
    // Each rest is shorter than the text before it, so the loop ends.
    data = d->rest;
  }
  return out;
}

std::string PemEncode(const PemBlock& b) {
  std::string s = std::string(kBegin) + b.Type + std::string(kDashes) + "\n";
  for (const auto& [k, v] : b.Headers) s += k + ": " + v + "\n";
  if (!b.Headers.empty()) s += "\n";
  std::string b64 = Base64Encode(std::string_view(b.Bytes));
  // Wraps at 64 characters: 100 give lines of 64 and 36, and empty data writes none.
  for (size_t i = 0; i < b64.size(); i += 64) s += b64.substr(i, 64) + "\n";
  s += std::string(kEnd) + b.Type + std::string(kDashes) + "\n";
  return s;
}

std::string PemEncode(std::string_view type, std::string_view der) {
  PemBlock b;
  b.Type = std::string(type);
  b.Bytes = std::string(der);
  return PemEncode(b);
}

}  // namespace hollin::tls
