// State stores chosen by path: registered prefixes ("mem:") give their provider's store, any other
// path a file store. The file store keeps the whole map in one JSON file, rewritten atomically on
// every change, so a crash leaves either the old state or the new one.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/fmt.h"
#include "base/sync.h"
#include "ipn/store.h"

namespace hollin::store {

using Provider =
    std::function<Result<std::shared_ptr<ipn::StateStore>>(Logf logf, std::string_view path)>;

// Adds a provider for paths beginning with prefix. Aborts on an empty or repeated prefix.
void Register(std::string_view prefix, Provider provider);

// The store for path: a registered prefix's provider, else (after the sealed-format check) a
// file store.
Result<std::shared_ptr<ipn::StateStore>> New(Logf logf, const std::string& path);

class FileStore final : public ipn::StateStore {
 public:
  Result<Bytes> ReadState(std::string_view key) override;
  // Skips the write when the value equals the held one (absent and missing count as empty). On a
  // failed file write the new value is still kept and reaches the file with the next write.
  Error WriteState(std::string_view key, ipn::StateValue value) override;
  std::string String() const override;

  // Visits every key and value under the write lock until fn returns false.
  void All(const std::function<bool(std::string_view key, const Bytes& value)>& fn);

  const std::string& Path() const { return path_; }

 private:
  friend Result<std::shared_ptr<FileStore>> NewFileStore(Logf logf, const std::string& path);
  explicit FileStore(std::string path) : path_(std::move(path)) {}
  Error WriteFileLocked() HOLLIN_REQUIRES(mu_);

  const std::string path_;
  RWMutex mu_;
  std::map<std::string, Bytes, std::less<>> cache_ HOLLIN_GUARDED_BY(mu_);
};

// Opens (creating when missing, as "{}") the state file at path.
Result<std::shared_ptr<FileStore>> NewFileStore(Logf logf, const std::string& path);

// The state-file form of a map: sorted members, values in standard base64, two-space indent, no
// final newline; "{}" when empty.
Result<std::string> EncodeStateFile(const std::map<std::string, Bytes, std::less<>>& m);
// Parses a state file; JSON null reads as an empty map.
Result<std::map<std::string, Bytes, std::less<>>> DecodeStateFile(std::string_view data);

}  // namespace hollin::store
