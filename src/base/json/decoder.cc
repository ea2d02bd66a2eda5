/*
 * Splits a byte stream into top-level JSON values without parsing them. NextValue looks only for
 * the end of a value, by quotes, nesting depth or a delimiter, and calls fill whenever the
 * buffered bytes run out. The returned view points into buf_, which the next fill may shift or
 * reallocate. err_ is sticky: once it is set, fill reads no more.
 */
#include "base/json/decoder.h"

#include "base/fmt.h"

namespace hollin::json {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDelim(char c) { return isSpace(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"'; }

}  // namespace

bool Decoder::fill() {
  if (err_) return false;
  // Handed-out bytes are dropped only once they make up half the buffer, so an erase never moves
  // more bytes than it frees.
  if (start_ > 0 && start_ * 2 >= buf_.size()) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  size_t old = buf_.size();
  // Asking for as much again as is unread makes the buffer grow geometrically: 10000 pending bytes
  // ask for 10000 more.
  size_t want = std::max<size_t>(4096, old - start_);
  buf_.resize(old + want);
  auto n = r_->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf_.data() + old), want));
  if (!n) {
    buf_.resize(old);
    err_ = n.err();
    return false;
  }
  buf_.resize(old + *n);
  return true;
}

Result<std::string_view> Decoder::NextValue() {
  // Skip white space between values.
  for (;;) {
    while (start_ < buf_.size() && isSpace(buf_[start_])) ++start_;
    if (start_ < buf_.size()) break;
    if (!fill()) return err_;
  }
  // Scan one value, resuming where the previous fill stopped.
  size_t i = start_;
  int depth = 0;
  bool inString = false, escaped = false, scalar = false;
  const char first = buf_[start_];
  if (first == '{' || first == '[') {
    depth = 1;
    ++i;
  } else if (first == '"') {
    inString = true;
    ++i;
  } else {
    scalar = true;
  }
  for (;;) {
    for (; i < buf_.size(); ++i) {
      char c = buf_[i];
      if (scalar) {
        if (isDelim(c)) goto done;
        continue;
      }
      if (inString) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          inString = false;
          if (depth == 0) {
            ++i;
            goto done;
          }
        }
        continue;
      }
      if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          ++i;
          goto done;
        }
      }
    }
    if (i - start_ > max_) {
      err_ = NewError(Sprintf("json: value exceeds %d bytes", max_));
      return err_;
    }
    // fill may move start_ to 0, so the scan position is kept relative to it.
    size_t off = i - start_;
    if (!fill()) {
      // A scalar such as 42 has no closing byte, so the end of the stream completes it. EOF stays
      // in err_ for the next call to report.
      if (scalar && Is(err_, io::ErrEOF())) {
        i = start_ + off;
        err_ = {};
        std::string_view v(buf_.data() + start_, i - start_);
        start_ = i;
        err_ = io::ErrEOF();
        return v;
      }
      if (Is(err_, io::ErrEOF())) err_ = io::ErrUnexpectedEOF();
      return err_;
    }
    i = start_ + off;
  }
done:
  // A value that was already buffered whole has not met the check in the loop.
  if (i - start_ > max_) {
    err_ = NewError(Sprintf("json: value exceeds %d bytes", max_));
    return err_;
  }
  std::string_view v(buf_.data() + start_, i - start_);
  start_ = i;
  return v;
}

}  // namespace hollin::json
