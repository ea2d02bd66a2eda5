/*
 * Compresses and expands zstd data through libzstd contexts. EncodeAll and DecodeAll handle whole
 * buffers: each resets the session first but keeps the parameters set at construction, so one
 * object can serve many inputs. Writer and Reader stream instead, using the context inside their
 * own Encoder or Decoder and carrying its state from call to call; their first error sticks until
 * Reset. Decoding counts output over all frames of an input and fails once the total passes
 * maxDecodedSize.
 */
#include "base/zstd/zstd.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>

namespace hollin::zstd {

namespace {

ZSTD_CCtx* C(void* p) { return static_cast<ZSTD_CCtx*>(p); }
ZSTD_DCtx* D(void* p) { return static_cast<ZSTD_DCtx*>(p); }

Error LibError(size_t code) { return NewError(std::string("zstd: ") + ZSTD_getErrorName(code)); }

// The Error is allocated once and never freed, so the reference stays valid even while other
// statics are being destroyed.
const Error& ErrTruncated() {
  static const Error& e = *new Error(NewError("zstd: unexpected end of input"));
  return e;
}

void ApplyEncoder(ZSTD_CCtx* c, const EncoderOptions& o) {
  // The reset comes first because libzstd refuses most parameter changes while a frame is in
  // progress.
  ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, o.level == 0 ? ZSTD_CLEVEL_DEFAULT : o.level);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, o.checksum ? 1 : 0);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, o.contentSize ? 1 : 0);
  // An explicit window overrides the one the compression level would choose.
  if (o.windowLog > 0) ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, o.windowLog);
}

void ApplyDecoder(ZSTD_DCtx* d, const DecoderOptions& o) {
  ZSTD_DCtx_reset(d, ZSTD_reset_session_and_parameters);
  if (o.maxWindowLog > 0) ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, o.maxWindowLog);
}

}  // namespace

const Error& ErrDecodedSizeExceeded() {
  static const Error& e = *new Error(NewError("zstd: decompressed size exceeds configured limit"));
  return e;
}

Encoder::Encoder(EncoderOptions opts) : opts_(opts), cctx_(ZSTD_createCCtx()) {
  if (!cctx_) Fatal("zstd: out of memory");
  ApplyEncoder(C(cctx_), opts_);
}

Encoder::~Encoder() { ZSTD_freeCCtx(C(cctx_)); }

Error Encoder::EncodeAll(std::span<const uint8_t> src, std::string& dst) {
  // Drops whatever an earlier call left unfinished. The size must be pledged after this reset,
  // which would otherwise clear it; the pledge lets the frame header record the content size.
  ZSTD_CCtx_reset(C(cctx_), ZSTD_reset_session_only);
  ZSTD_CCtx_setPledgedSrcSize(C(cctx_), src.size());
  size_t start = dst.size();
  dst.resize(start + ZSTD_compressBound(src.size()));
  ZSTD_inBuffer in{src.data(), src.size(), 0};
  ZSTD_outBuffer out{dst.data() + start, dst.size() - start, 0};
  size_t rc = ZSTD_compressStream2(C(cctx_), &out, &in, ZSTD_e_end);
  if (ZSTD_isError(rc)) {
    // On failure dst gets back exactly the bytes it held before the call.
    dst.resize(start);
    return LibError(rc);
  }
  // compressBound guarantees one call is enough.
  dst.resize(start + out.pos);
  return {};
}

Result<std::string> Encoder::EncodeAll(std::string_view src) {
  std::string out;
  if (Error e = EncodeAll(AsBytes(src), out)) return e;
  return out;
}

Decoder::Decoder(DecoderOptions opts) : opts_(opts), dctx_(ZSTD_createDCtx()) {
  if (!dctx_) Fatal("zstd: out of memory");
  ApplyDecoder(D(dctx_), opts_);
}

Decoder::~Decoder() { ZSTD_freeDCtx(D(dctx_)); }

Error Decoder::DecodeAll(std::span<const uint8_t> src, std::string& dst) {
  ZSTD_DCtx_reset(D(dctx_), ZSTD_reset_session_only);
  if (src.empty()) return {};
  const uint64_t limit = opts_.maxDecodedSize;
  const size_t start = dst.size();
  // A frame counts once it ended (and its checksum matched): on an error dst is cut back to the
  // last frame that did, so it never holds bytes of a frame that failed.
  size_t frameEnd = start;
  auto fail = [&](Error e) {
    dst.resize(frameEnd);
    return e;
  };
  // A frame that states its size lets us refuse early and allocate once.
  unsigned long long declared = ZSTD_getFrameContentSize(src.data(), src.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    // Only the first frame's stated size is seen here; the loop below enforces the limit on the
    // real total.
    if (declared > limit) return ErrDecodedSizeExceeded();
    // The stated size comes from the input, so at most 64 MiB is reserved on its word; beyond that
    // dst grows as output really appears.
    dst.reserve(dst.size() + std::min<unsigned long long>(declared, 64u << 20));
  }
  ZSTD_inBuffer in{src.data(), src.size(), 0};
  size_t rc = 0;
  for (;;) {
    uint64_t produced = dst.size() - start;
    // With a limit of 100 and 90 bytes produced, room is cut to 11: ten more bytes pass, while an
    // eleventh makes 101 and fails the check below. The subtraction cannot wrap, since a total
    // above the limit has already returned.
    size_t room = std::max<size_t>(ZSTD_DStreamOutSize(), dst.capacity() - dst.size());
    // One byte more than the limit allows, to tell "exactly the limit" from "beyond it".
    if (limit - produced < room) room = size_t(limit - produced + 1);
    size_t base = dst.size();
    size_t inBefore = in.pos;
    dst.resize(base + room);
    ZSTD_outBuffer out{dst.data() + base, room, 0};
    rc = ZSTD_decompressStream(D(dctx_), &out, &in);
    dst.resize(base + out.pos);
    if (ZSTD_isError(rc)) return fail(LibError(rc));
    if (uint64_t(dst.size() - start) > limit) return fail(ErrDecodedSizeExceeded());
    if (rc == 0) frameEnd = dst.size();
    // A finished frame with input left over means another frame follows, so the loop goes on.
    if (rc == 0 && in.pos == in.size) break;
    if (out.pos == 0 && in.pos == inBefore) break;  // no progress: the input ran out
  }
  if (rc != 0) return fail(ErrTruncated());
  return {};
}

Result<std::string> Decoder::DecodeAll(std::string_view src) {
  std::string out;
  if (Error e = DecodeAll(AsBytes(src), out)) return e;
  return out;
}

Result<std::string> Compress(std::string_view src, int level) {
  EncoderOptions o;
  o.level = level;
  Encoder e(o);
  return e.EncodeAll(src);
}

// A maxDecodedSize of 0 does not mean unlimited: it accepts only input that decodes to nothing.
Result<std::string> Decompress(std::string_view src, uint64_t maxDecodedSize) {
  DecoderOptions o;
  o.maxDecodedSize = maxDecodedSize;
  Decoder d(o);
  return d.DecodeAll(src);
}

Writer::Writer(io::Writer* dst, EncoderOptions opts) : dst_(dst), enc_(opts) {
  // Stream frames do not know their size up front.
  ZSTD_CCtx_setParameter(C(enc_.cctx_), ZSTD_c_contentSizeFlag, 0);
  out_.resize(ZSTD_CStreamOutSize());
}

// Writes nothing, so the frame on dst is complete only if Close was called.
Writer::~Writer() = default;

void Writer::Reset(io::Writer* dst) {
  dst_ = dst;
  closed_ = false;
  err_ = {};
  // Keeps the parameters, including the content size flag the constructor turned off.
  ZSTD_CCtx_reset(C(enc_.cctx_), ZSTD_reset_session_only);
}

// Feeds src to the compressor and passes each filled part of out_ to dst_ until the given mode has
// nothing left to do. Any failure is kept in err_, which blocks later calls.
Error Writer::Drive(std::span<const uint8_t> src, int mode) {
  ZSTD_inBuffer in{src.data(), src.size(), 0};
  for (;;) {
    ZSTD_outBuffer out{out_.data(), out_.size(), 0};
    size_t rc = ZSTD_compressStream2(C(enc_.cctx_), &out, &in, ZSTD_EndDirective(mode));
    if (ZSTD_isError(rc)) return err_ = LibError(rc);
    if (out.pos > 0) {
      if (Error e = io::WriteAll(*dst_, std::span<const uint8_t>(
                                             reinterpret_cast<const uint8_t*>(out_.data()), out.pos))) {
        return err_ = e;
      }
    }
    // When continuing, it is enough that the input was taken; the compressor may still hold it
    // back. For flush and end, rc is the number of bytes still waiting inside the library, so only
    // 0 means all of it reached dst_.
    bool drained = mode == ZSTD_e_continue ? in.pos == in.size : rc == 0;
    if (drained) return {};
  }
}

Result<size_t> Writer::Write(std::span<const uint8_t> p) {
  if (err_) return err_;
  if (closed_) return NewError("zstd: write after close");
  if (Error e = Drive(p, ZSTD_e_continue)) return e;
  return p.size();
}

Error Writer::Flush() {
  if (err_) return err_;
  if (closed_) return {};
  return Drive({}, ZSTD_e_flush);
}

Error Writer::Close() {
  if (err_) return err_;
  if (closed_) return {};
  // Set before the frame is ended, so a repeated Close never writes a second ending; if this one
  // fails, later calls return err_. Closing without any Write still produces a valid empty frame.
  closed_ = true;
  return Drive({}, ZSTD_e_end);
}

Reader::Reader(io::Reader* src, DecoderOptions opts) : src_(src), dec_(opts) {
  in_.resize(ZSTD_DStreamInSize());
}

Reader::~Reader() = default;

void Reader::Reset(io::Reader* src) {
  src_ = src;
  inPos_ = 0;
  total_ = 0;
  midFrame_ = false;
  srcDone_ = false;
  err_ = {};
  avail_ = 0;
  ZSTD_DCtx_reset(D(dec_.dctx_), ZSTD_reset_session_only);
}

// Returns as soon as some output exists, and reads src_ only when the decoder can give nothing
// more from what it has.
Result<size_t> Reader::Read(std::span<uint8_t> p) {
  if (p.empty()) return size_t(0);
  if (err_) return err_;
  for (;;) {
    // Inside a frame the decoder may hold output that did not fit in p, even with all input taken.
    // For a 25-byte frame read 10 bytes at a time, the later calls get 10 and 5 bytes from here
    // without needing src_.
    if (inPos_ < avail_ || midFrame_) {
      ZSTD_inBuffer in{in_.data(), avail_, inPos_};
      ZSTD_outBuffer out{p.data(), p.size(), 0};
      size_t rc = ZSTD_decompressStream(D(dec_.dctx_), &out, &in);
      inPos_ = in.pos;
      if (ZSTD_isError(rc)) return err_ = LibError(rc);
      midFrame_ = rc != 0;
      total_ += out.pos;
      // total_ runs across frames and is checked after decoding, so p may already contain bytes
      // when this fails.
      if (total_ > dec_.opts_.maxDecodedSize) return err_ = ErrDecodedSizeExceeded();
      if (out.pos > 0) return out.pos;
      if (inPos_ < avail_) continue;
      // No output and all input taken: the frame needs more bytes.
    }
    if (srcDone_) {
      // Input that ends between frames is a normal end; inside a frame it is a truncation.
      if (midFrame_) return err_ = ErrTruncated();
      return err_ = io::ErrEOF();
    }
    // in_ can be overwritten because every byte in it has been consumed by now.
    auto n = src_->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(in_.data()), in_.size()));
    if (!n.ok()) {
      if (n.err() == io::ErrEOF()) {
        srcDone_ = true;
        avail_ = inPos_ = 0;
        // Goes round once more so that a frame still open can hand over remaining output before
        // the end is judged.
        continue;
      }
      return err_ = n.err();
    }
    avail_ = *n;
    inPos_ = 0;
  }
}

}  // namespace hollin::zstd
