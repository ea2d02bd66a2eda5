/*
 * Picks a stored copy of a file by the request's Accept-Encoding and sends it through
 * http::ServeContent. ServeFile tries the negotiated compressed copy first, then the plain file,
 * then a compressed copy that it unpacks while sending. For that last case transcodedFile wraps a
 * decompressing stream and imitates seeking by reopening the file and skipping bytes. A
 * decompressing stream owns its file, and zstd coders go back to process-wide pools when their
 * stream is closed or destroyed.
 */
#include "cvweb/compserve/compserve.h"

#include <cstdlib>

#include "base/fmt.h"
#include "base/gzip/gzip.h"
#include "base/http/content.h"
#include "base/strconv.h"
#include "base/sync.h"
#include "base/zstd/zstd.h"

namespace hollin::compserve {
namespace {

// Coders are kept for reuse: a request takes one and puts it back when its stream closes.
template <class T>
class Pool {
 public:
  // make runs outside the lock, so building a coder does not hold up other requests. made_ counts
  // these builds, not the coders now alive.
  std::unique_ptr<T> Get(const std::function<std::unique_ptr<T>()>& make) {
    {
      MutexLock l(mu_);
      if (!free_.empty()) {
        auto t = std::move(free_.back());
        free_.pop_back();
        return t;
      }
    }
    made_.fetch_add(1);
    return make();
  }
  void Put(std::unique_ptr<T> t) {
    MutexLock l(mu_);
    // With 64 coders idle, a surplus one is destroyed instead of kept, which bounds what a burst
    // of requests leaves behind.
    if (free_.size() < 64) free_.push_back(std::move(t));
  }
  int64_t made() const { return made_.load(); }

 private:
  Mutex mu_;
  std::vector<std::unique_ptr<T>> free_ HOLLIN_GUARDED_BY(mu_);
  std::atomic<int64_t> made_{0};
};

Pool<zstd::Reader>& decoders() {
  static Pool<zstd::Reader> p;
  return p;
}
Pool<zstd::Writer>& encoders() {
  static Pool<zstd::Writer> p;
  return p;
}

class pooledZstdReader final : public io::ReadCloser {
 public:
  pooledZstdReader(fstree::FilePtr f, std::unique_ptr<zstd::Reader> dec) : f_(std::move(f)), dec_(std::move(dec)) {
    // The parameter f is already moved from, so the decoder is pointed at f_, which stays open for
    // as long as this stream reads.
    dec_->Reset(f_.get());
  }
  ~pooledZstdReader() override { (void)Close(); }
  Result<size_t> Read(std::span<uint8_t> p) override {
    if (!dec_) return fstree::ErrClosed();
    return dec_->Read(p);
  }
  Error Close() override {
    if (!dec_) return {};
    // Detaches the decoder from the file before another request can take it from the pool. The
    // move below leaves dec_ null, which marks the stream closed: later reads fail, and a second
    // Close, such as the destructor's, does nothing.
    dec_->Reset(nullptr);
    decoders().Put(std::move(dec_));
    return f_->Close();
  }

 private:
  fstree::FilePtr f_;
  std::unique_ptr<zstd::Reader> dec_;
};

class gzipFile final : public io::ReadCloser {
 public:
  gzipFile(fstree::FilePtr f, std::unique_ptr<gzip::Reader> zr) : f_(std::move(f)), zr_(std::move(zr)) {}
  ~gzipFile() override { (void)Close(); }
  Result<size_t> Read(std::span<uint8_t> p) override {
    if (!zr_) return fstree::ErrClosed();
    return zr_->Read(p);
  }
  Error Close() override {
    if (!zr_) return {};
    (void)zr_->Close();
    zr_.reset();
    return f_->Close();
  }

 private:
  fstree::FilePtr f_;
  std::unique_ptr<gzip::Reader> zr_;
};

class pooledZstdWriter final : public io::WriteCloser {
 public:
  explicit pooledZstdWriter(std::unique_ptr<zstd::Writer> enc) : enc_(std::move(enc)) {}
  ~pooledZstdWriter() override { (void)Close(); }
  // Write and Flush must come before Close, which gives enc_ away to the pool.
  Result<size_t> Write(std::span<const uint8_t> p) override { return enc_->Write(p); }
  Error Flush() { return enc_->Flush(); }
  Error Close() override {
    if (closed_) return {};
    closed_ = true;
    Error e = enc_->Close();
    encoders().Put(std::move(enc_));
    return e;
  }

 private:
  std::unique_ptr<zstd::Writer> enc_;
  bool closed_ = false;
};

Time fileModTime(fstree::File& f) {
  // A failed Stat yields the zero Time, not an error, so the file is still served.
  auto fi = f.Stat();
  return fi.ok() ? fi->ModTime : Time();
}

// Hands a file to the content server as it is.
class fileSeeker final : public http::ReadSeeker {
 public:
  explicit fileSeeker(fstree::File& f) : f_(f) {}
  Result<size_t> Read(std::span<uint8_t> p) override { return f_.Read(p); }
  Result<int64_t> Seek(int64_t o, int wh) override { return f_.Seek(o, wh); }

 private:
  fstree::File& f_;
};

void serveFile(http::ResponseWriter& w, http::Request& r, std::string_view name, fstree::FilePtr f) {
  Time mod = fileModTime(*f);
  fileSeeker s(*f);
  http::ServeContent(w, r, name, mod, s);
  (void)f->Close();
}

}  // namespace

const std::vector<Encoding>& DefaultEncodings() {
  // Order matters: negotiate settles ties by it, and ServeFile looks for a copy to unpack in the
  // same order.
  static const std::vector<Encoding> v = {
      {"zstd", ".zst", decompressZstd, compressZstdLive},
      {"gzip", ".gz", decompressGzip, nullptr},
  };
  return v;
}

// Splits at commas, then semicolons; a coding without a q parameter weighs 1, and a repeated one
// keeps its last weight. "gzip;q=0.5, *;q=0" gives q["gzip"] = 0.5 and wildcard = 0.
AcceptEncoding parseAcceptEncoding(std::string_view v) {
  AcceptEncoding out;
  while (true) {
    size_t comma = v.find(',');
    std::string_view piece = v.substr(0, comma);
    size_t semi = piece.find(';');
    std::string coding = ToLowerASCII(TrimSpace(piece.substr(0, semi)));
    if (!coding.empty()) {
      double q = 1;
      if (semi != std::string_view::npos) {
        std::string_view params = piece.substr(semi + 1);
        while (true) {
          size_t s = params.find(';');
          std::string_view p = TrimSpace(params.substr(0, s));
          size_t eq = p.find('=');
          if (!p.empty() && eq != std::string_view::npos && ToLowerASCII(p.substr(0, eq)) == "q") {
            std::string num(TrimSpace(p.substr(eq + 1)));
            char* end = nullptr;
            double d = num.empty() ? 0 : std::strtod(num.c_str(), &end);
            // An empty weight or one with trailing text, such as "q=" or "q=0.5x", counts as 0,
            // which negotiate takes as a refusal.
            q = (num.empty() || end != num.c_str() + num.size()) ? 0 : d;
            break;
          }
          if (s == std::string_view::npos) break;
          params.remove_prefix(s + 1);
        }
      }
      if (coding == "*") {
        out.wildcard = q;
      } else {
        out.q[coding] = q;
      }
    }
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

// The result points into encs, so encs must outlive it.
const Encoding* negotiate(std::string_view header, const std::vector<Encoding>& encs) {
  if (header.empty()) return nullptr;
  AcceptEncoding ae = parseAcceptEncoding(header);
  const Encoding* best = nullptr;
  double bestQ = 0;
  for (const auto& e : encs) {
    double q;
    // An explicit entry beats the wildcard: for "gzip;q=0, *" gzip stays refused while zstd gets
    // weight 1.
    if (auto it = ae.q.find(ToLowerASCII(e.Token)); it != ae.q.end()) {
      q = it->second;
    } else if (ae.wildcard) {
      q = *ae.wildcard;
    } else {
      continue;
    }
    // Strictly greater, so the earlier encoding wins a tie and a weight of 0 is never chosen. With
    // the default list, "gzip, zstd" selects zstd.
    if (q > bestQ) {
      best = &e;
      bestQ = q;
    }
  }
  return best;
}

// Looks through each comma-separated item of the existing values, ignoring letter case, so that a
// token already listed is not added twice.
void addVary(http::Header& h, std::string_view token) {
  if (const auto* vs = h.Values("Vary")) {
    for (const auto& v : *vs) {
      std::string_view rest = v;
      while (true) {
        size_t c = rest.find(',');
        if (ToLowerASCII(TrimSpace(rest.substr(0, c))) == ToLowerASCII(token)) return;
        if (c == std::string_view::npos) break;
        rest.remove_prefix(c + 1);
      }
    }
  }
  h.Add("Vary", std::string(token));
}

Result<std::unique_ptr<io::ReadCloser>> decompressZstd(fstree::FilePtr f) {
  // Made without a source; pooledZstdReader attaches the file to new and reused decoders alike.
  auto dec = decoders().Get([] { return std::make_unique<zstd::Reader>(nullptr); });
  return std::unique_ptr<io::ReadCloser>(std::make_unique<pooledZstdReader>(std::move(f), std::move(dec)));
}

Result<std::unique_ptr<io::ReadCloser>> decompressGzip(fstree::FilePtr f) {
  auto zr = gzip::NewReader(f.get());
  // No gzipFile owns f yet, so a failure here has to close it.
  if (!zr.ok()) {
    (void)f->Close();
    return zr.err();
  }
  return std::unique_ptr<io::ReadCloser>(std::make_unique<gzipFile>(std::move(f), std::move(*zr)));
}

Result<std::unique_ptr<io::WriteCloser>> compressZstdLive(io::Writer* w) {
  auto enc = encoders().Get([] {
    zstd::EncoderOptions o;
    o.level = 1;
    // A window of 2^16 bytes, 64 KiB. The options apply when an encoder is built; reused ones
    // carry the same settings, as this is the pool's sole source.
    o.windowLog = 16;
    return std::make_unique<zstd::Writer>(nullptr, o);
  });
  enc->Reset(w);
  return std::unique_ptr<io::WriteCloser>(std::make_unique<pooledZstdWriter>(std::move(enc)));
}

int64_t ZstdDecodersMade() { return decoders().made(); }

Error transcodedFile::start(fstree::FilePtr f) {
  // dec_ takes over f whether or not it succeeds. The former stream is closed only after the new
  // one exists, so a failure leaves it and pos_ as they were.
  auto rc = dec_(std::move(f));
  if (!rc.ok()) return rc.err();
  (void)Close();
  rc_ = std::move(*rc);
  pos_ = 0;
  return {};
}

Error transcodedFile::restart() {
  // A decompressed stream cannot run backwards, so going back means opening the stored copy again;
  // fsys_ must therefore outlive this object.
  auto f = fsys_->Open(path_);
  if (!f.ok()) return f.err();
  return start(std::move(*f));
}

Result<size_t> transcodedFile::Read(std::span<uint8_t> p) {
  if (!rc_) return fstree::ErrClosed();
  auto n = rc_->Read(p);
  // pos_ counts plain bytes, not compressed ones, which lets Seek report offsets in the content
  // the client sees.
  if (n.ok()) pos_ += static_cast<int64_t>(*n);
  return n;
}

Error transcodedFile::discard(int64_t n) {
  if (n <= 0) return {};
  io::DiscardWriter d;
  // Copies through this object's own Read, so pos_ advances with the skipped bytes.
  auto c = io::CopyN(d, *this, n);
  return c.ok() ? Error() : c.err();
}

Result<int64_t> transcodedFile::Seek(int64_t offset, int whence) {
  switch (whence) {
    case http::SeekStart: {
      // Reopens even for a target ahead of pos_. Seeking to 100 starts a new stream at 0, drops
      // 100 bytes and returns 100.
      if (Error e = restart()) return e;
      if (Error e = discard(offset)) return e;
      return pos_;
    }
    case http::SeekCurrent:
      if (offset < 0) return WrapError("negative offset for SeekCurrent: invalid argument", fstree::ErrInvalid());
      if (Error e = discard(offset)) return e;
      return pos_;
    case http::SeekEnd: {
      if (offset != 0) return WrapError("non-zero offset for SeekEnd: invalid argument", fstree::ErrInvalid());
      if (!rc_) return fstree::ErrClosed();
      io::DiscardWriter d;
      // The plain size is not stored, so it is found by decompressing to the end; pos_ then equals
      // the size. The stream is spent afterwards, and reading content again takes a SeekStart.
      auto c = io::Copy(d, *this);
      if (!c.ok()) return c.err();
      return pos_;
    }
    default:
      return fstree::ErrInvalid();
  }
}

Error transcodedFile::Close() {
  if (rc_) {
    (void)rc_->Close();
    rc_.reset();
  }
  return {};
}

Error ServeFile(http::ResponseWriter& w, http::Request& r, const fstree::FS& fsys, std::string_view name,
                const Options& opts) {
  const auto& encs = opts.Encodings.empty() ? DefaultEncodings() : opts.Encodings;
  if (!fstree::ValidPath(name)) return fstree::PathError("open", name, fstree::ErrNotExist());
  // Set before any copy is chosen, so plain and compressed replies alike tell caches that they
  // depend on the request header.
  addVary(w.Header(), "Accept-Encoding");

  if (const Encoding* enc = negotiate(r.Header.Get("Accept-Encoding"), encs)) {
    auto f = fsys.Open(std::string(name) + enc->Ext);
    if (!f.ok()) {
      // Only a missing copy falls through to the plain file; other open errors end the request.
      if (!Is(f.err(), fstree::ErrNotExist())) return f.err();
    } else if ((*f)->CanSeek()) {
      // Set only once a usable copy is open: the fallbacks below send plain bytes and must not
      // carry this header.
      w.Header().Set("Content-Encoding", enc->Token);
      serveFile(w, r, name, std::move(*f));
      return {};
    } else {
      (void)(*f)->Close();
    }
  }

  auto f = fsys.Open(name);
  if (f.ok()) {
    if (!(*f)->CanSeek()) {
      (void)(*f)->Close();
      return Errorf("%s is not seekable", name);
    }
    serveFile(w, r, name, std::move(*f));
    return {};
  }
  if (!Is(f.err(), fstree::ErrNotExist())) return f.err();

  for (const auto& enc : encs) {
    // Without a Decompress function a stored copy cannot be turned into plain content, so it is
    // passed over.
    if (!enc.Decompress) continue;
    std::string path = std::string(name) + enc.Ext;
    auto c = fsys.Open(path);
    if (!c.ok()) {
      if (Is(c.err(), fstree::ErrNotExist())) continue;
      return c.err();
    }
    // Read while c still holds the file, since start takes it away. The path is passed along so
    // that seeks can reopen the copy.
    Time mod = fileModTime(**c);
    transcodedFile tf(&fsys, path, enc.Decompress);
    if (Error e = tf.start(std::move(*c))) return e;
    http::ServeContent(w, r, name, mod, tf);
    (void)tf.Close();
    return {};
  }
  return fstree::PathError("open", name, fstree::ErrNotExist());
}

}  // namespace hollin::compserve
