/*
 * Moves bytes between Reader and Writer objects and reports how a transfer ended. The free
 * functions loop over single Read or Write calls until the request is met, the stream ends or an
 * error arrives, and PartialWrite and Written carry the byte count of a broken write through those
 * layers. BufferedReader keeps its unread bytes between r_ and w_ and parks a failure in err_
 * until those bytes are used up. BufferedWriter holds n_ pending bytes, which reach the
 * destination only through Flush or a write that overflows the buffer.
 */
#include "base/io/io.h"

#include <algorithm>
#include <cstring>

namespace hollin::io {

// Allocated once and never deleted, so the reference stays valid even while static objects are
// destroyed at exit; the other error accessors follow the same pattern.
const Error& ErrEOF() {
  static const Error& e = *new Error(NewError("EOF"));
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error& e = *new Error(NewError("unexpected EOF"));
  return e;
}

const Error& ErrShortWrite() {
  static const Error& e = *new Error(NewError("short write"));
  return e;
}

Error PartialWrite(size_t written, Error err) {
  if (written == 0 || !err) return err;
  return Error(std::make_shared<PartialWriteError>(written, std::move(err)));
}

size_t Written(const Error& err) {
  if (auto* p = As<PartialWriteError>(err)) return p->written();
  return 0;
}


Error WriteString(Writer& w, std::string_view s) { return WriteAll(w, AsBytes(s)); }

Error WriteAll(Writer& w, std::span<const uint8_t> p) {
  size_t done = 0;
  while (done < p.size()) {
    auto n = w.Write(p.subspan(done));
    // Written counts only from the start of this subspan, so done is added: with 4 bytes out and a
    // failure 3 bytes into the next call, the error says 7.
    if (!n.ok()) return PartialWrite(done + Written(n.err()), n.err());
    // A writer that takes nothing without an error would keep this loop running forever.
    if (*n == 0) return PartialWrite(done, ErrShortWrite());
    done += *n;
  }
  return {};
}

Result<int64_t> CopyBuffer(Writer& dst, Reader& src, std::span<uint8_t> buf, int64_t* written) {
  int64_t total = 0;
  // Each exit goes through here, so written holds the final total on success and failure alike.
  auto done = [&](Error err) -> Result<int64_t> {
    if (written) *written = total;
    if (err) return err;
    return total;
  };
  for (;;) {
    auto n = src.Read(buf);
    if (!n.ok()) {
      if (n.err() == ErrEOF()) return done({});
      return done(n.err());
    }
    if (*n == 0) continue;
    Error werr = WriteAll(dst, buf.first(*n));
    if (werr) {
      // Bytes that went out before the failure still count, so total matches what dst reported
      // taking.
      total += int64_t(Written(werr));
      return done(werr);
    }
    total += int64_t(*n);
  }
}

Result<int64_t> Copy(Writer& dst, Reader& src, int64_t* written) {
  std::vector<uint8_t> buf(32 * 1024);
  return CopyBuffer(dst, src, buf, written);
}

Result<int64_t> CopyN(Writer& dst, Reader& src, int64_t n) {
  LimitedReader lr(src, n);
  int64_t got = 0;
  // The limit ends the copy with the same ErrEOF() that Copy treats as success, so only got tells
  // whether src ran short. A zero or negative n copies nothing and returns 0.
  auto r = Copy(dst, lr, &got);
  if (!r.ok()) return r.err();
  if (got < n) return ErrEOF();
  return got;
}

Error ReadFull(Reader& r, std::span<uint8_t> p, size_t* filled) {
  size_t got = 0;
  Error err;
  while (got < p.size()) {
    auto n = r.Read(p.subspan(got));
    if (!n.ok()) {
      err = n.err();
      break;
    }
    got += *n;
  }
  if (filled) *filled = got;
  if (got == p.size()) return {};
  if (err == ErrEOF() && got > 0) return ErrUnexpectedEOF();
  return err;
}

Result<size_t> ReadAtLeast(Reader& r, std::span<uint8_t> p, size_t min) {
  if (p.size() < min) return NewError("short buffer");
  size_t got = 0;
  while (got < min) {
    auto n = r.Read(p.subspan(got));
    if (!n.ok()) {
      // With got at 0 a clean end stays ErrEOF(), so a caller can tell a missing unit from a cut
      // one.
      if (n.err() == ErrEOF() && got > 0) return ErrUnexpectedEOF();
      return n.err();
    }
    got += *n;
  }
  return got;
}

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  size_t len = 0;
  for (;;) {
    // Keeps at least 512 bytes free for the next read: the string starts at 4096 and doubles to
    // 8192 once more than 3584 bytes are filled.
    if (out.size() - len < 512) out.resize(std::max<size_t>(out.size() * 2, 4096));
    auto n = r.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + len,
                                       out.size() - len));
    if (!n.ok()) {
      if (n.err() != ErrEOF()) return n.err();
      out.resize(len);
      return out;
    }
    len += *n;
  }
}

Result<size_t> LimitedReader::Read(std::span<uint8_t> p) {
  if (n_ <= 0) return ErrEOF();
  // With 5 bytes left, an 8-byte p is cut to 5, so the inner reader is never asked for bytes past
  // the limit.
  if (int64_t(p.size()) > n_) p = p.first(size_t(n_));
  auto n = r_->Read(p);
  if (n.ok()) n_ -= int64_t(*n);
  return n;
}

Result<size_t> StringReader::Read(std::span<uint8_t> p) {
  if (p.empty()) return size_t(0);
  if (off_ >= s_.size()) return ErrEOF();
  size_t n = std::min(p.size(), s_.size() - off_);
  memcpy(p.data(), s_.data() + off_, n);
  off_ += n;
  return n;
}

Result<size_t> Buffer::Read(std::span<uint8_t> p) {
  if (p.empty()) return size_t(0);
  if (off_ >= s_.size()) {
    Reset();
    return ErrEOF();
  }
  size_t n = std::min(p.size(), s_.size() - off_);
  memcpy(p.data(), s_.data() + off_, n);
  off_ += n;
  // Once drained, the string is cleared, so consumed bytes do not pile up in front of later
  // writes.
  if (off_ == s_.size()) Reset();
  return n;
}

Result<size_t> Buffer::Write(std::span<const uint8_t> p) {
  s_.append(reinterpret_cast<const char*>(p.data()), p.size());
  return p.size();
}

Writer& Discard() {
  static DiscardWriter w;
  return w;
}

const Error& ErrBufferFull() {
  static const Error& e = *new Error(NewError("bufio: buffer full"));
  return e;
}

const Error& ErrNegativeCount() {
  static const Error& e = *new Error(NewError("bufio: negative count"));
  return e;
}

BufferedReader::BufferedReader(Reader* r, size_t size) : rd_(r), buf_(std::max<size_t>(size, 16)) {}

void BufferedReader::Reset(Reader* r) {
  rd_ = r;
  r_ = w_ = 0;
  err_ = {};
}

// Hands the stored error over once and clears it, so the next read tries the underlying reader
// again.
Error BufferedReader::TakeErr() {
  Error e = std::move(err_);
  err_ = {};
  return e;
}

void BufferedReader::Fill() {
  // Slides the unread bytes to the front, which moves data that earlier Peek or ReadSlice views
  // point into.
  if (r_ > 0) {
    memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  if (w_ >= buf_.size() || err_) return;
  // Readers may return 0 bytes without an error; try a few times before calling it no progress.
  for (int i = 0; i < 100; i++) {
    auto n = rd_->Read(std::span<uint8_t>(buf_.data() + w_, buf_.size() - w_));
    if (!n.ok()) {
      err_ = n.err();
      return;
    }
    if (*n > 0) {
      w_ += *n;
      return;
    }
  }
  err_ = NewError("multiple Read calls return no data or error");
}

Result<size_t> BufferedReader::Read(std::span<uint8_t> p) {
  if (p.empty()) return size_t(0);
  if (r_ == w_) {
    if (err_) return TakeErr();
    if (p.size() >= buf_.size()) {
      // A large read goes straight to the underlying reader, skipping the copy.
      return rd_->Read(p);
    }
    r_ = w_ = 0;
    auto n = rd_->Read(std::span<uint8_t>(buf_.data(), buf_.size()));
    if (!n.ok()) return n.err();
    w_ = *n;
    if (w_ == 0) return size_t(0);
  }
  size_t n = std::min(p.size(), w_ - r_);
  memcpy(p.data(), buf_.data() + r_, n);
  r_ += n;
  return n;
}

size_t BufferedReader::ReadBuffered(std::span<uint8_t> p) {
  size_t n = std::min(p.size(), w_ - r_);
  memcpy(p.data(), buf_.data() + r_, n);
  r_ += n;
  return n;
}

Result<std::span<const uint8_t>> BufferedReader::Peek(size_t n) {
  while (w_ - r_ < n && w_ - r_ < buf_.size() && !err_) Fill();
  if (n > buf_.size()) return ErrBufferFull();
  if (w_ - r_ < n) {
    Error e = err_;
    if (!e) return ErrBufferFull();
    // Keep the error for the read that consumes the buffered bytes.
    return e;
  }
  return std::span<const uint8_t>(buf_.data() + r_, n);
}

Result<uint8_t> BufferedReader::ReadByte() {
  while (r_ == w_) {
    if (err_) return TakeErr();
    Fill();
  }
  return buf_[r_++];
}

Result<std::span<const uint8_t>> BufferedReader::ReadSlice(uint8_t delim) {
  size_t searched = 0;
  for (;;) {
    const uint8_t* start = buf_.data() + r_;
    // searched counts from r_, so it stays right when Fill slides the data, and bytes already
    // scanned are not scanned again.
    const void* hit = memchr(start + searched, delim, (w_ - r_) - searched);
    if (hit) {
      size_t len = size_t(static_cast<const uint8_t*>(hit) - start) + 1;
      r_ += len;
      return std::span<const uint8_t>(start, len);
    }
    if (err_) {
      // The caller gets the error; the partial line stays consumed, as with a failed read.
      r_ = w_;
      return TakeErr();
    }
    // Nothing is consumed here: the bytes stay buffered and can still be read another way.
    if (w_ - r_ >= buf_.size()) return ErrBufferFull();
    searched = w_ - r_;
    Fill();
  }
}

Result<std::string> BufferedReader::ReadString(uint8_t delim) {
  std::string out;
  for (;;) {
    while (r_ == w_ && !err_) Fill();
    const uint8_t* start = buf_.data() + r_;
    const void* hit = memchr(start, delim, w_ - r_);
    if (hit) {
      size_t len = size_t(static_cast<const uint8_t*>(hit) - start) + 1;
      out.append(reinterpret_cast<const char*>(start), len);
      r_ += len;
      return out;
    }
    // Moves the whole buffer into out, which frees room for the next Fill and lets a line outgrow
    // the buffer.
    out.append(reinterpret_cast<const char*>(start), w_ - r_);
    r_ = w_;
    if (err_) return TakeErr();
  }
}

Result<size_t> BufferedReader::Discard(size_t n) {
  size_t left = n;
  while (left > 0) {
    if (r_ == w_) {
      if (err_) return TakeErr();
      Fill();
      continue;
    }
    size_t k = std::min(left, w_ - r_);
    r_ += k;
    left -= k;
  }
  return n;
}

std::string BufferedReader::TakeBuffered() {
  std::string s(reinterpret_cast<const char*>(buf_.data() + r_), w_ - r_);
  r_ = w_ = 0;
  return s;
}

BufferedWriter::BufferedWriter(Writer* w, size_t size) : wr_(w), buf_(std::max<size_t>(size, 16)) {}

void BufferedWriter::Reset(Writer* w) {
  wr_ = w;
  n_ = 0;
  err_ = {};
}

Error BufferedWriter::Flush() {
  if (err_) return err_;
  if (n_ == 0) return {};
  Error e = WriteAll(*wr_, std::span<const uint8_t>(buf_.data(), n_));
  if (e) {
    size_t done = Written(e);
    // Keeps the unsent tail at the front: with 10 buffered and 4 written, bytes 4 to 9 move down
    // and n_ becomes 6.
    if (done > 0 && done < n_) memmove(buf_.data(), buf_.data() + done, n_ - done);
    n_ -= std::min(done, n_);
    err_ = e;
    return e;
  }
  n_ = 0;
  return {};
}

Result<size_t> BufferedWriter::Write(std::span<const uint8_t> p) {
  size_t total = 0;
  // With a 16-byte buffer holding 10, a 30-byte p first fills the 6 free bytes and flushes, then
  // the other 24 go straight to wr_. A p that just fits is copied and stays unsent until a later
  // call.
  while (p.size() > buf_.size() - n_ && !err_) {
    size_t k;
    if (n_ == 0) {
      // Nothing buffered: write the large piece directly.
      Error e = WriteAll(*wr_, p);
      if (e) {
        err_ = e;
        return PartialWrite(total + Written(e), e);
      }
      return total + p.size();
    }
    k = buf_.size() - n_;
    memcpy(buf_.data() + n_, p.data(), k);
    n_ += k;
    total += k;
    p = p.subspan(k);
    if (Error e = Flush()) return PartialWrite(total, e);
  }
  if (err_) return PartialWrite(total, err_);
  memcpy(buf_.data() + n_, p.data(), p.size());
  n_ += p.size();
  return total + p.size();
}

}  // namespace hollin::io
