/*
 * Compresses bytes into a zstd frame and decompresses frames under a size limit, reusing coders
 * from pools keyed by their options. parse folds the option list into one struct, encKey or decKey
 * selects the pool, and a coder is built only when that pool has none free. The one-shot functions
 * reset the coder's session, run it and put it back themselves; the streaming getters return it
 * with a putBack closure. Between take and put a coder belongs to one user, so only the pools need
 * locks.
 */
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_forceIgnoreChecksum
#include "util/zstdframe/zstdframe.h"

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "base/fmt.h"
#include "base/sync.h"

namespace hollin::zstdframe {

namespace {

// Raised only when a coder is built, not when a pooled one is reused.
std::atomic<uint64_t> codersBuilt{0};

const Error& errSizeExceeded() {
  static const Error& e = *new Error(NewError("decompressed size exceeds configured limit"));
  return e;
}

const Error& errTruncated() {
  static const Error& e = *new Error(NewError("zstd: unexpected end of input"));
  return e;
}

struct parsed {
  uint64_t level = 2;
  bool checksum = true;
  bool lowMemory = false;
  uint8_t maxWindowLog2 = 0;
  // The exact limit, checked by AppendDecode; maxSizeLog2 is the limit's power of two, rounded up,
  // which selects the pool and bounds the window.
  uint64_t maxSize = uint64_t(1) << 63;
  uint8_t maxSizeLog2 = 63;
};

// The bit width of n - 1: 1000 and 1024 both give 10, 1025 gives 11. Zero is handled apart because
// n - 1 would wrap around.
uint8_t log2Ceil(uint64_t n) { return n <= 1 ? 0 : uint8_t(64 - std::countl_zero(n - 1)); }

parsed parse(Options opts) {
  parsed p;
  for (const Option& o : opts) {
    switch (o.kind) {
      case Option::Kind::encoderLevel: p.level = o.value; break;
      case Option::Kind::withChecksum: p.checksum = o.value != 0; break;
      case Option::Kind::lowMemory: p.lowMemory = o.value != 0; break;
      case Option::Kind::maxWindowSizeLog2: p.maxWindowLog2 = uint8_t(o.value); break;
      case Option::Kind::maxDecodedSize:
        p.maxSize = o.value;
        p.maxSizeLog2 = log2Ceil(o.value);
        break;
      case Option::Kind::maxDecodedSizeLog2:
        p.maxSizeLog2 = uint8_t(o.value);
        p.maxSize = o.value >= 64 ? 0 : uint64_t(1) << o.value;
        break;
    }
  }
  return p;
}

// Speed classes to libzstd levels; see docs/ARCHITECTURE.md.
int zstdLevel(uint64_t speed) {
  switch (speed) {
    case 1: return 1;
    case 3: return 7;
    case 4: return 11;
    // Speed 2, the default, and unlisted values end up here.
    default: return 3;
  }
}

template <class T>
struct pool {
  Mutex mu;
  std::vector<T*> free HOLLIN_GUARDED_BY(mu);
};

template <class Key, class T>
class poolMap {
 public:
  pool<T>& For(const Key& k) {
    // This lock guards only the map; coders are taken and returned under the lock of their own
    // pool.
    MutexLock l(mu_);
    auto& p = pools_[k];
    if (!p) p = std::make_unique<pool<T>>();
    return *p;  // pools are never removed, so the reference stays good
  }

 private:
  Mutex mu_;
  std::map<Key, std::unique_ptr<pool<T>>> pools_ HOLLIN_GUARDED_BY(mu_);
};

template <class T>
T* take(pool<T>& p) {
  MutexLock l(p.mu);
  // Null tells the caller to build a coder, which then happens outside the lock.
  if (p.free.empty()) return nullptr;
  T* t = p.free.back();
  p.free.pop_back();
  return t;
}

template <class T>
void put(pool<T>& p, T* t) {
  MutexLock l(p.mu);
  p.free.push_back(t);
}

using encoderOptions = std::tuple<uint64_t /*level*/, uint8_t /*maxWindowLog2*/, bool /*checksum*/,
                                  bool /*lowMemory*/>;
using decoderOptions = std::tuple<uint8_t /*maxSizeLog2*/, uint8_t /*maxWindowLog2*/,
                                  bool /*checksum*/, bool /*lowMemory*/>;

encoderOptions encKey(const parsed& p) { return {p.level, p.maxWindowLog2, p.checksum, p.lowMemory}; }
// Keyed by the rounded limit, so limits of 1000 and 1024 bytes share decoders. That works because
// the exact limit is never stored in the decoder.
decoderOptions decKey(const parsed& p) {
  return {p.maxSizeLog2, p.maxWindowLog2, p.checksum, p.lowMemory};
}

// Coders live as long as the process: pools only grow to the peak number of concurrent users.
poolMap<encoderOptions, ZSTD_CCtx>& encoders() {
  static auto* m = new poolMap<encoderOptions, ZSTD_CCtx>;
  return *m;
}
poolMap<encoderOptions, zstd::Writer>& streamingEncoders() {
  static auto* m = new poolMap<encoderOptions, zstd::Writer>;
  return *m;
}
poolMap<decoderOptions, ZSTD_DCtx>& decoders() {
  static auto* m = new poolMap<decoderOptions, ZSTD_DCtx>;
  return *m;
}
poolMap<decoderOptions, zstd::Reader>& streamingDecoders() {
  static auto* m = new poolMap<decoderOptions, zstd::Reader>;
  return *m;
}

void must(size_t rc) {
  if (ZSTD_isError(rc)) Fatal(std::string("zstdframe: building coder: ") + ZSTD_getErrorName(rc));
}

ZSTD_CCtx* getEncoder(const parsed& p, pool<ZSTD_CCtx>& pl) {
  if (ZSTD_CCtx* c = take(pl)) return c;
  ZSTD_CCtx* c = ZSTD_createCCtx();
  if (c == nullptr) Fatal("zstdframe: out of memory");
  codersBuilt++;
  // Without workers, compression runs in the calling thread.
  must(ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, 0));
  must(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, zstdLevel(p.level)));
  must(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, p.checksum ? 1 : 0));
  // Together with the pledged size in AppendEncode, this puts the content length into the frame
  // header, where AppendDecode reads it as a hint.
  must(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1));
  if (p.maxWindowLog2 != 0) must(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, p.maxWindowLog2));
  return c;
}

// The decoder's memory bound follows the size limit: 2^L with L the limit's log2, at least 10,
// capped by what the library can represent, and by the window option when set.
int decoderWindowLogMax(const parsed& p) {
  // A limit of 100 bytes has log2 7 and is raised to 10; a limit of 1 MiB gives 20.
  int l = std::clamp<int>(p.maxSizeLog2, 10, 63);
  l = std::min(l, int(ZSTD_WINDOWLOG_MAX));
  if (p.maxWindowLog2 != 0) l = std::min(l, int(p.maxWindowLog2));
  return l;
}

ZSTD_DCtx* getDecoder(const parsed& p, pool<ZSTD_DCtx>& pl) {
  if (ZSTD_DCtx* d = take(pl)) return d;
  ZSTD_DCtx* d = ZSTD_createDCtx();
  if (d == nullptr) Fatal("zstdframe: out of memory");
  codersBuilt++;
  must(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, decoderWindowLogMax(p)));
  if (!p.checksum) must(ZSTD_DCtx_setParameter(d, ZSTD_d_forceIgnoreChecksum, 1));
  return d;
}

}  // namespace

Option MaxWindowSize(uint64_t n) {
  constexpr uint64_t minWindow = 1024, maxWindow = uint64_t(1) << 29;
  if (n < minWindow) Fatal("maximum window size cannot be less than " + std::to_string(minWindow));
  if (!std::has_single_bit(n)) Fatal("maximum window size must be a power-of-two");
  if (n > maxWindow) {
    Fatal("maximum window size cannot be greater than " + std::to_string(maxWindow));
  }
  // For a power of two the count of trailing zeros is its log2: 4096 gives 12.
  return {Option::Kind::maxWindowSizeLog2, uint64_t(std::countr_zero(n))};
}

Bytes AppendEncode(Bytes dst, std::span<const uint8_t> src, Options opts) {
  parsed p = parse(opts);
  pool<ZSTD_CCtx>& pl = encoders().For(encKey(p));
  ZSTD_CCtx* c = getEncoder(p, pl);
  // Resets only the session: the parameters set in getEncoder must survive, as the pool key
  // promises them. The pledge has to follow, since a reset clears it.
  ZSTD_CCtx_reset(c, ZSTD_reset_session_only);
  ZSTD_CCtx_setPledgedSrcSize(c, src.size());
  size_t start = dst.size();
  dst.resize(start + ZSTD_compressBound(src.size()));
  ZSTD_inBuffer in{src.data(), src.size(), 0};
  ZSTD_outBuffer out{dst.data() + start, dst.size() - start, 0};
  // With ZSTD_e_end, 0 means the frame is complete and flushed; a positive result means output is
  // still pending.
  size_t rc = ZSTD_compressStream2(c, &out, &in, ZSTD_e_end);
  put(pl, c);
  // The bound always fits one frame, so only a broken library fails here.
  if (ZSTD_isError(rc) || rc != 0) Fatal(std::string("zstdframe: encoding: ") + ZSTD_getErrorName(rc));
  dst.resize(start + out.pos);
  return dst;
}

DecodeResult AppendDecode(Bytes dst, std::span<const uint8_t> src, Options opts) {
  parsed p = parse(opts);
  pool<ZSTD_DCtx>& pl = decoders().For(decKey(p));
  ZSTD_DCtx* d = getDecoder(p, pl);
  // Drops whatever an earlier input that failed midway left behind, while keeping the window bound
  // and checksum setting.
  ZSTD_DCtx_reset(d, ZSTD_reset_session_only);

  const size_t start = dst.size();
  size_t used = start;
  Error err;
  // Never beyond one byte over the limit, so overshooting it is seen without a further grow.
  const uint64_t cap = p.maxSize == UINT64_MAX ? p.maxSize : p.maxSize + 1;
  // The header's content size is a claim: it sizes the first reservation only up to a small
  // multiple of the input, and the output then grows with what the decoder actually produces.
  const uint64_t firstBound = std::max<uint64_t>(4096, uint64_t(src.size()) * 8);
  unsigned long long hint = ZSTD_getFrameContentSize(src.data(), src.size());
  // Unknown size and header error are values near 2^64, so both fall back to firstBound. A
  // 100-byte input claiming 1 GiB starts with 4096 bytes; a 1000-byte input claiming 5000 starts
  // with 5001.
  uint64_t want = hint < (1ull << 62) ? std::min<uint64_t>(hint + 1, firstBound) : firstBound;
  ZSTD_inBuffer in{src.data(), src.size(), 0};
  size_t rc = 0;
  // A zero rc marks the end of a frame, so remaining input starts the next one. Empty input skips
  // the loop and succeeds with nothing appended.
  while (in.pos < in.size || rc != 0) {
    uint64_t got = used - start;
    if (dst.size() - used == 0) {
      // Roughly doubles the output each time. With a limit of 6000 and want at 5001, the first
      // grow is 5001 and the second is cut to 1000, reaching 6001, one byte over the limit.
      uint64_t grow = std::max<uint64_t>({want, got, 4096});
      grow = std::min<uint64_t>(grow, cap - std::min(cap, got));
      if (grow == 0) grow = 1;
      dst.resize(used + size_t(grow));
      want = 0;
    }
    ZSTD_outBuffer out{dst.data() + used, dst.size() - used, 0};
    size_t before = in.pos;
    rc = ZSTD_decompressStream(d, &out, &in);
    used += out.pos;
    if (ZSTD_isError(rc)) {
      err = NewError(std::string("zstd: ") + ZSTD_getErrorName(rc));
      break;
    }
    // The decoder itself bounds only the window, so the total over all frames is checked here.
    if (used - start > p.maxSize) {
      err = errSizeExceeded();
      break;
    }
    // Room left in the output shows that nothing is waiting to be flushed, and no input was
    // consumed in this call, so the unfinished frame cannot advance.
    if (in.pos == in.size && rc != 0 && out.pos < out.size && in.pos == before) {
      err = errTruncated();
      break;
    }
  }
  // Returned after failures too, since the next user resets it.
  put(pl, d);
  dst.resize(used);
  return {std::move(dst), err};
}

StreamingEncoder GetStreamingEncoder(std::initializer_list<Option> opts) {
  parsed p = parse(Options(opts.begin(), opts.size()));
  pool<zstd::Writer>& pl = streamingEncoders().For(encKey(p));
  zstd::Writer* w = take(pl);
  if (w == nullptr) {
    zstd::EncoderOptions eo;
    eo.level = zstdLevel(p.level);
    eo.checksum = p.checksum;
    eo.windowLog = p.maxWindowLog2;
    // The length of a stream is not known up front, unlike in AppendEncode.
    eo.contentSize = false;
    w = new zstd::Writer(nullptr, eo);
    codersBuilt++;
  }
  // A second call would put the same pointer into the pool twice and hand one encoder to two
  // users.
  return {w, [&pl, w] { put(pl, w); }};
}

StreamingDecoder GetDecoder(std::initializer_list<Option> opts) {
  parsed p = parse(Options(opts.begin(), opts.size()));
  pool<zstd::Reader>& pl = streamingDecoders().For(decKey(p));
  zstd::Reader* r = take(pl);
  if (r == nullptr) {
    zstd::DecoderOptions dopt;
    // Pooled by the limit's power of two: the pool's bound is that power, not one caller's size.
    dopt.maxDecodedSize = p.maxSizeLog2 >= 64 ? UINT64_MAX : uint64_t(1) << p.maxSizeLog2;
    // The same window rule as for one-shot decoders, so both accept the same frames under equal
    // options.
    dopt.maxWindowLog = decoderWindowLogMax(p);
    r = new zstd::Reader(nullptr, dopt);
    codersBuilt++;
  }
  return {r, [&pl, r] { put(pl, r); }};
}

uint64_t CodersBuilt() { return codersBuilt.load(); }

}  // namespace hollin::zstdframe
