/*
 * Decodes gzip data pulled from another reader, using zlib's inflate. NewReader checks the first
 * ten bytes, and each Read then inflates straight into the caller's buffer, calling fill for more
 * input when zlib has used up what it had. The first failure or end of data is kept in err_ and
 * returned by later reads. The source is borrowed, so it must outlive the Reader, and it is read
 * ahead in blocks.
 */
#include "base/gzip/gzip.h"

#include <zlib.h>

#include <cstring>

namespace hollin::gzip {

const Error& ErrHeader() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // being destroyed.
  static const Error& e = *new Error(NewError("gzip: invalid header"));
  return e;
}
const Error& ErrChecksum() {
  static const Error& e = *new Error(NewError("gzip: invalid checksum"));
  return e;
}

namespace {
z_stream* zs(void* p) { return static_cast<z_stream*>(p); }
constexpr size_t kInBuf = 16 << 10;
}  // namespace

Reader::Reader() : z_(new z_stream{}) {}

Reader::~Reader() {
  // The stream starts zeroed, so inflateEnd merely returns an error if inflateInit2 never
  // succeeded.
  inflateEnd(zs(z_));
  delete zs(z_);
}

Error Reader::fill() {
  z_stream* z = zs(z_);
  // Keep what zlib has not consumed yet in front.
  if (z->avail_in > 0) {
    std::memmove(in_.data(), z->next_in, z->avail_in);
  }
  // With 1 byte left over, that byte now sits at index 0 and up to 16383 new ones follow it.
  size_t have = z->avail_in;
  in_.resize(kInBuf);
  auto n = src_->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(in_.data()) + have, kInBuf - have));
  if (!n.ok()) {
    if (n.err() != io::ErrEOF()) return n.err();
    srcDone_ = true;
  }
  size_t got = n.ok() ? *n : 0;
  z->next_in = reinterpret_cast<Bytef*>(in_.data());
  z->avail_in = static_cast<uInt>(have + got);
  return {};
}

Result<size_t> Reader::Read(std::span<uint8_t> p) {
  if (err_) return err_;
  if (p.empty()) return size_t{0};
  z_stream* z = zs(z_);
  while (true) {
    if (streamEnd_) {
      // Another member may follow; anything else after the end is not gzip.
      if (z->avail_in == 0 && !srcDone_) {
        if (Error e = fill()) return err_ = e;
      }
      if (z->avail_in == 0 && srcDone_) return err_ = io::ErrEOF();
      if (z->avail_in < 2 && !srcDone_) {
        if (Error e = fill()) return err_ = e;
        continue;
      }
      if (z->avail_in < 2 || z->next_in[0] != 0x1f || z->next_in[1] != 0x8b) return err_ = ErrHeader();
      // Keeps next_in and avail_in, so the new member's header is parsed from the bytes just
      // checked.
      inflateReset(z);
      streamEnd_ = false;
    }
    if (z->avail_in == 0 && !srcDone_) {
      if (Error e = fill()) return err_ = e;
    }
    z->next_out = p.data();
    z->avail_out = static_cast<uInt>(p.size());
    int rc = inflate(z, Z_NO_FLUSH);
    size_t n = p.size() - z->avail_out;
    if (rc == Z_STREAM_END) {
      streamEnd_ = true;
    } else if (rc == Z_BUF_ERROR) {
      // No progress was possible: with the source at its end the member is cut short, otherwise
      // the loop refills.
      if (z->avail_in == 0 && srcDone_) return err_ = io::ErrUnexpectedEOF();
    } else if (rc != Z_OK) {
      return err_ = (rc == Z_DATA_ERROR && z->msg && std::strstr(z->msg, "header")) ? ErrHeader() : ErrChecksum();
    }
    // An empty member yields no bytes, so the loop goes on rather than return 0.
    if (n > 0) return n;
  }
}

Error Reader::Close() {
  // An earlier failure is kept; only a clean state or end of data is replaced.
  if (!err_ || err_ == io::ErrEOF()) err_ = NewError("gzip: reader closed");
  return {};
}

Result<std::unique_ptr<Reader>> NewReader(io::Reader* src) {
  std::unique_ptr<Reader> r(new Reader());
  r->src_ = src;
  // Adding 16 to the window bits makes zlib expect a gzip wrapper and check its trailer.
  if (inflateInit2(zs(r->z_), 16 + MAX_WBITS) != Z_OK) return NewError("gzip: zlib initialisation failed");
  while (zs(r->z_)->avail_in < 10 && !r->srcDone_) {
    if (Error e = r->fill()) return e;
  }
  const z_stream* z = zs(r->z_);
  if (z->avail_in < 10) return z->avail_in == 0 ? io::ErrEOF() : io::ErrUnexpectedEOF();
  // Only looks at the bytes; inflate consumes the same header later.
  if (z->next_in[0] != 0x1f || z->next_in[1] != 0x8b || z->next_in[2] != 8) return ErrHeader();
  return r;
}

}  // namespace hollin::gzip
