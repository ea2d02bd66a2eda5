// Byte streams: Reader and Writer, and the helpers built on them (copying, exact reads, limits,
// in-memory buffers, buffered reading and writing), with the stream errors. Networking, HTTP,
// compression and line reading all build on these; none of them is needed here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/strconv.h"

namespace hollin::io {

// "EOF": the stream ended cleanly.
const Error& ErrEOF();
// "unexpected EOF": the stream ended inside a unit that needed more bytes.
const Error& ErrUnexpectedEOF();
// "short write": a writer accepted fewer bytes than given without saying why.
const Error& ErrShortWrite();

// A write that stopped part way: the error reads as its cause, Is and Timeout see the cause, and
// Written recovers how many bytes went out before it.
class PartialWriteError final : public ErrorImpl {
 public:
  PartialWriteError(size_t written, Error cause) : written_(written), cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  Error Unwrap() const override { return cause_; }
  bool Timeout() const override { return IsTimeout(cause_); }
  size_t written() const { return written_; }

 private:
  size_t written_;
  Error cause_;
};
// err itself when written is 0, else err marked with the count.
Error PartialWrite(size_t written, Error err);
// The bytes a failed Write had already taken (0 when the error does not say).
size_t Written(const Error& err);

// Read returns 1..p.size() bytes, or an error (ErrEOF() at the end). An empty p returns 0.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<uint8_t> p) = 0;
};

// Write takes all of p or fails; a failure part way is a PartialWriteError.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<size_t> Write(std::span<const uint8_t> p) = 0;
};

class ReadCloser : public Reader {
 public:
  virtual Error Close() = 0;
};

class WriteCloser : public Writer {
 public:
  virtual Error Close() = 0;
};

inline std::span<uint8_t> AsMutableBytes(std::string& s) {
  return {reinterpret_cast<uint8_t*>(s.data()), s.size()};
}

// Writes all of s.
Error WriteString(Writer& w, std::string_view s);
// Writes all of p, looping over writers that take less (and failing with ErrShortWrite() when
// one takes nothing).
Error WriteAll(Writer& w, std::span<const uint8_t> p);

// Copies src to dst until src ends (ErrEOF() is success) or either side fails; returns the byte
// count. The count of a failed copy is available through written when given.
Result<int64_t> Copy(Writer& dst, Reader& src, int64_t* written = nullptr);
Result<int64_t> CopyBuffer(Writer& dst, Reader& src, std::span<uint8_t> buf,
                           int64_t* written = nullptr);
// Copies exactly n bytes; fewer because src ended is ErrEOF().
Result<int64_t> CopyN(Writer& dst, Reader& src, int64_t n);

// Fills p exactly. ErrEOF() when nothing was read before the end, ErrUnexpectedEOF() when some
// was; filled, when given, receives the count read.
Error ReadFull(Reader& r, std::span<uint8_t> p, size_t* filled = nullptr);
// Reads at least min bytes into p (min <= p.size()); returns the count.
Result<size_t> ReadAtLeast(Reader& r, std::span<uint8_t> p, size_t min);
// Reads to the end.
Result<std::string> ReadAll(Reader& r);

// Reads at most n bytes of r, then reports ErrEOF().
class LimitedReader final : public Reader {
 public:
  LimitedReader(Reader& r, int64_t n) : r_(&r), n_(n) {}
  Result<size_t> Read(std::span<uint8_t> p) override;
  int64_t remaining() const { return n_; }

 private:
  Reader* r_;
  int64_t n_;
};

// Reads from a string it owns.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<uint8_t> p) override;
  size_t Len() const { return s_.size() - off_; }

 private:
  std::string s_;
  size_t off_ = 0;
};

// A growable byte buffer: writes append, reads consume from the front.
class Buffer final : public Reader, public Writer {
 public:
  Buffer() = default;
  explicit Buffer(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<uint8_t> p) override;
  Result<size_t> Write(std::span<const uint8_t> p) override;
  void WriteStr(std::string_view s) { s_.append(s); }
  // The unread bytes.
  std::string_view View() const { return std::string_view(s_).substr(off_); }
  std::string String() const { return std::string(View()); }
  size_t Len() const { return s_.size() - off_; }
  void Reset() { s_.clear(); off_ = 0; }

 private:
  std::string s_;
  size_t off_ = 0;
};

// Takes everything and keeps nothing.
class DiscardWriter final : public Writer {
 public:
  Result<size_t> Write(std::span<const uint8_t> p) override { return p.size(); }
};
Writer& Discard();

// "bufio: buffer full": Peek or ReadSlice asked for more than the buffer holds.
const Error& ErrBufferFull();
// "bufio: negative count".
const Error& ErrNegativeCount();

// Reads ahead from an underlying reader through a fixed buffer. The reader is not owned and must
// outlive this object (or be replaced with Reset).
class BufferedReader final : public Reader {
 public:
  static constexpr size_t kDefaultSize = 4096;
  explicit BufferedReader(Reader* r, size_t size = kDefaultSize);

  Result<size_t> Read(std::span<uint8_t> p) override;
  // The next n bytes without consuming them; fails when the stream ends (or fails) first, or
  // with ErrBufferFull() when n exceeds the buffer size. The view is valid until the next call.
  Result<std::span<const uint8_t>> Peek(size_t n);
  Result<uint8_t> ReadByte();
  // Reads through the first delim, which must appear within the buffer size (else
  // ErrBufferFull()); the view is valid until the next call.
  Result<std::span<const uint8_t>> ReadSlice(uint8_t delim);
  // Like ReadSlice, without a size limit.
  Result<std::string> ReadString(uint8_t delim);
  // Skips n bytes.
  Result<size_t> Discard(size_t n);
  // Bytes read ahead and not yet consumed.
  size_t Buffered() const { return w_ - r_; }
  std::span<const uint8_t> BufferedView() const { return {buf_.data() + r_, w_ - r_}; }
  // Hands the read-ahead bytes to the caller and empties the buffer: after a hijack or an
  // upgrade these are the first bytes of the new protocol.
  std::string TakeBuffered();
  // Reads only the bytes already buffered (at most p.size()), never the underlying reader.
  size_t ReadBuffered(std::span<uint8_t> p);
  size_t Size() const { return buf_.size(); }
  // Discards buffered data and reads from r from now on.
  void Reset(Reader* r);
  Reader* underlying() const { return rd_; }

 private:
  // Reads once from the underlying reader into the free space; records a failure in err_.
  void Fill();
  Error TakeErr();

  Reader* rd_;
  std::vector<uint8_t> buf_;
  size_t r_ = 0, w_ = 0;
  Error err_;
};

// Collects writes in a buffer and passes them on in large pieces. A failure sticks: later writes
// and flushes return it.
class BufferedWriter final : public Writer {
 public:
  static constexpr size_t kDefaultSize = 4096;
  explicit BufferedWriter(Writer* w, size_t size = kDefaultSize);
  Result<size_t> Write(std::span<const uint8_t> p) override;
  Error WriteStr(std::string_view s) {
    auto r = Write(AsBytes(s));
    return r.ok() ? Error() : r.err();
  }
  Error Flush();
  size_t Buffered() const { return n_; }
  size_t Available() const { return buf_.size() - n_; }
  size_t Size() const { return buf_.size(); }
  void Reset(Writer* w);

 private:
  Writer* wr_;
  std::vector<uint8_t> buf_;
  size_t n_ = 0;
  Error err_;
};

}  // namespace hollin::io
