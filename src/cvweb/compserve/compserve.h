// Serving files of which only a compressed copy may be stored: the reply's encoding follows the
// request's Accept-Encoding; a stored copy goes out as it is when accepted, else decompressed on
// the fly.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/http/server.h"
#include "cvweb/fstree/fstree.h"

namespace hollin::compserve {

struct Encoding {
  std::string Token;
  std::string Ext;
  // Turns an open stored copy (owned from then on) into its plain content.
  std::function<Result<std::unique_ptr<io::ReadCloser>>(fstree::FilePtr)> Decompress;
  std::function<Result<std::unique_ptr<io::WriteCloser>>(io::Writer*)> Compress;
};

struct Options {
  // In order of preference among equals; empty: DefaultEncodings().
  std::vector<Encoding> Encodings;
};

// zstd (".zst") first, then gzip (".gz").
const std::vector<Encoding>& DefaultEncodings();

Error ServeFile(http::ResponseWriter& w, http::Request& r, const fstree::FS& fsys, std::string_view name,
                const Options& opts = {});

// Exposed for tests and benchmarks.
struct AcceptEncoding {
  std::map<std::string, double> q;
  std::optional<double> wildcard;
};
AcceptEncoding parseAcceptEncoding(std::string_view v);
// The chosen encoding, or null.
const Encoding* negotiate(std::string_view header, const std::vector<Encoding>& encs);
void addVary(http::Header& h, std::string_view token);

Result<std::unique_ptr<io::ReadCloser>> decompressZstd(fstree::FilePtr f);
Result<std::unique_ptr<io::ReadCloser>> decompressGzip(fstree::FilePtr f);
Result<std::unique_ptr<io::WriteCloser>> compressZstdLive(io::Writer* w);

// How many zstd decoders the pool has made so far.
int64_t ZstdDecodersMade();

// A seekable view of a decompressed stored copy: seeking reads forward (and restarts from the
// start when it must go back).
class transcodedFile final : public http::ReadSeeker {
 public:
  using Decompress = std::function<Result<std::unique_ptr<io::ReadCloser>>(fstree::FilePtr)>;
  transcodedFile(const fstree::FS* fsys, std::string path, Decompress dec)
      : fsys_(fsys), path_(std::move(path)), dec_(std::move(dec)) {}
  ~transcodedFile() override { (void)Close(); }
  Error start(fstree::FilePtr f);
  Result<size_t> Read(std::span<uint8_t> p) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Error Close();

 private:
  Error restart();
  Error discard(int64_t n);
  const fstree::FS* fsys_;
  std::string path_;
  Decompress dec_;
  std::unique_ptr<io::ReadCloser> rc_;
  int64_t pos_ = 0;
};

}  // namespace hollin::compserve
