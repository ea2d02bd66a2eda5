#include "ipn/store/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "atomicfile/atomicfile.h"
#include "base/json/json.h"
#include "ipn/store/mem/mem.h"
#include "paths/paths.h"

namespace hollin::store {

namespace {

struct Providers {
  Mutex mu;
  std::map<std::string, Provider, std::less<>> m HOLLIN_GUARDED_BY(mu);
};

Providers& GetProviders() {
  static Providers* p = [] {
    auto* p = new Providers;
    MutexLock l(p->mu);
    p->m.emplace("mem:", &mem::New);
    return p;
  }();
  return *p;
}

// The whole file, or the open/read error (ENOENT for a missing file).
Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoErr(errno, "open " + path);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return ErrnoErr(e, "read " + path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool IsNotExist(const Error& err) { return Is(err, ErrnoErr(ENOENT)); }

// Keeps the state file in the format the path asks for. Only the plain format exists in this
// build, so a sealed file cannot be opened.
Error MaybeMigrateLocalStateFile(Logf, std::string path) {
  bool wantSealed = false;
  if (path.starts_with("tpmseal:")) {
    wantSealed = true;
    path = path.substr(8);
  }
  auto data = ReadWholeFile(path);
  if (!data.ok()) return IsNotExist(data.err()) ? Error() : data.err();
  // An empty file is what a crash between creation and first write can leave; NewFileStore
  // treats it as missing, so it must not block the open here.
  if (data->empty()) return {};
  std::map<std::string, json::RawMessage> members;
  if (Error err = json::Unmarshal(*data, members)) {
    return Errorf("failed to unmarshal %q: %w", path, err);
  }
  bool sealed = members.size() == 3 && members.count("data") && members.count("key") &&
                members.count("nonce");
  if (sealed == wantSealed) return {};
  return NewError("this build does not support TPM integration");
}

}  // namespace

void Register(std::string_view prefix, Provider provider) {
  if (prefix.empty()) Fatal("prefix is empty");
  auto& p = GetProviders();
  MutexLock l(p.mu);
  if (p.m.count(prefix)) Fatal(Sprintf("%q already registered", prefix));
  p.m.emplace(std::string(prefix), std::move(provider));
}

Result<std::shared_ptr<ipn::StateStore>> New(Logf logf, const std::string& path) {
  Provider provider;
  {
    auto& p = GetProviders();
    MutexLock l(p.mu);
    for (const auto& [prefix, fn] : p.m) {
      if (path.starts_with(prefix)) {
        provider = fn;
        break;
      }
    }
  }
  if (provider) return provider(logf, path);
  if (Error err = MaybeMigrateLocalStateFile(logf, path)) {
    return Errorf("failed to migrate existing TPM-sealed state file to plaintext format: %w", err);
  }
  auto fs = NewFileStore(logf, path);
  if (!fs.ok()) return fs.err();
  return std::shared_ptr<ipn::StateStore>(std::move(*fs));
}

Result<std::string> EncodeStateFile(const std::map<std::string, Bytes, std::less<>>& m) {
  // Present optionals, so an empty value is written as "" rather than null.
  std::map<std::string, std::optional<Bytes>> out;
  for (const auto& [k, v] : m) out.emplace(k, v);
  return json::MarshalIndent(out, "", "  ");
}

Result<std::map<std::string, Bytes, std::less<>>> DecodeStateFile(std::string_view data) {
  std::map<std::string, Bytes, std::less<>> m;
  if (Error err = json::Unmarshal(data, m)) return err;
  return m;
}

Result<std::shared_ptr<FileStore>> NewFileStore(Logf logf, const std::string& path) {
  if (Error err = paths::MkStateDir(std::filesystem::path(path).parent_path().string())) {
    return Errorf("creating state directory: %w", err);
  }
  auto data = ReadWholeFile(path);
  bool missing = !data.ok() && IsNotExist(data.err());
  if (data.ok() && data->empty()) {
    logf("store.NewFileStore(%q): file empty; treating it like a missing file [warning]", path);
    missing = true;
  }
  std::shared_ptr<FileStore> fs(new FileStore(path));
  if (missing) {
    if (Error err = atomicfile::WriteFile(path, std::string_view("{}"), 0600)) return err;
    return fs;
  }
  if (!data.ok()) return data.err();
  auto m = DecodeStateFile(*data);
  if (!m.ok()) return m.err();
  WriterLock l(fs->mu_);
  fs->cache_ = std::move(*m);
  return fs;
}

Result<Bytes> FileStore::ReadState(std::string_view key) {
  ReaderLock l(mu_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return ipn::ErrStateNotExist();
  return it->second;
}

Error FileStore::WriteState(std::string_view key, ipn::StateValue value) {
  WriterLock l(mu_);
  auto it = cache_.find(key);
  std::span<const uint8_t> held;
  if (it != cache_.end()) held = it->second;
  std::span<const uint8_t> next = value ? *value : std::span<const uint8_t>();
  // Absent counts as empty, so deleting a held empty value changes nothing; but an empty value
  // for a missing key is a value and is stored.
  bool same = held.size() == next.size() && std::equal(held.begin(), held.end(), next.begin());
  if (same && (it != cache_.end() || !value)) return {};
  if (!value) {
    cache_.erase(it);
  } else if (it != cache_.end()) {
    it->second.assign(next.begin(), next.end());
  } else {
    cache_.emplace(std::string(key), Bytes(next.begin(), next.end()));
  }
  return WriteFileLocked();
}

Error FileStore::WriteFileLocked() {
  auto text = EncodeStateFile(cache_);
  if (!text.ok()) return text.err();
  return atomicfile::WriteFile(path_, std::string_view(*text), 0600);
}

void FileStore::All(const std::function<bool(std::string_view, const Bytes&)>& fn) {
  WriterLock l(mu_);
  for (const auto& [k, v] : cache_) {
    if (!fn(k, v)) return;
  }
}

std::string FileStore::String() const { return Sprintf("FileStore(%q)", path_); }

}  // namespace hollin::store
