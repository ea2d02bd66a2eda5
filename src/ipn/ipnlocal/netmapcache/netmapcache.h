// The last network map of a login profile kept on disk as small JSON files, one per part (self
// node, each peer, each user, DNS, relay map, filter, ...), so a restart can work from it before
// the coordination server answers. Writes are skipped for parts whose JSON has not changed.
//
// No locks: the backend uses a Cache only under its own lock; FileStore does no locking.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "types/netmap/netmap.h"
#include "vellcfg/ids.h"

namespace hollin::netmapcache {

// Where a Cache keeps its bytes. List calls yield (key, error) for each key with the prefix, in
// key order, until yield returns false; an error ends the listing.
class Store {
 public:
  virtual ~Store() = default;
  virtual void List(const Context& ctx, std::string_view prefix,
                    const std::function<bool(std::string_view key, const Error& err)>& yield) = 0;
  // A missing key fails with an error that Is ErrKeyNotFound().
  virtual Result<std::string> Load(const Context& ctx, std::string_view key) = 0;
  // Removing a missing key succeeds.
  virtual Error Remove(const Context& ctx, std::string_view key) = 0;
  virtual Error Write(const Context& ctx, std::string_view key, std::string_view data) = 0;
};

// "storage key not found", compared by identity.
const Error& ErrKeyNotFound();

// A directory of files, one per key, named by the key's lower-case hex form, written whole with
// mode 0600. A missing directory lists nothing.
class FileStore final : public Store {
 public:
  explicit FileStore(std::string dir) : dir_(std::move(dir)) {}
  void List(const Context& ctx, std::string_view prefix,
            const std::function<bool(std::string_view, const Error&)>& yield) override;
  Result<std::string> Load(const Context& ctx, std::string_view key) override;
  Error Remove(const Context& ctx, std::string_view key) override;
  Error Write(const Context& ctx, std::string_view key, std::string_view data) override;
  const std::string& Dir() const { return dir_; }

 private:
  std::string path(std::string_view key) const;
  std::string dir_;
};

class Cache {
 public:
  explicit Cache(std::shared_ptr<netmapcache::Store> s, Clock* clock = nullptr)
      : store_(std::move(s)), clock_(clock ? clock : &DefaultClock()) {}

  // Writes a whole map, then removes the keys of the previous one it no longer has. Maps that
  // came from the cache are never written back.
  Error Store(const Context& ctx, const netmap::NetworkMap* nm);
  // Writes everything but peers and users.
  Error UpdateSelfOnly(const Context& ctx, const netmap::NetworkMap* nm);
  // Applies a peer delta to the stored map; fails when no map is stored or loaded.
  Error UpdatePeers(const Context& ctx, const std::vector<netmap::NodePtr>& changed,
                    const std::vector<vellcfg::StableNodeID>& removed);
  // The stored map, marked Cached; "netmap cache is not available" without one.
  Result<std::shared_ptr<netmap::NetworkMap>> Load(const Context& ctx);

  const std::shared_ptr<netmapcache::Store>& store() const { return store_; }

 private:
  struct lastWrote {
    std::array<uint8_t, 32> digest{};
    Time at;
  };
  // The want set and the last writes share one hashed table: an unchanged store of a large map
  // then costs one lookup per key, and emptying the want set is one increment of wantGen_.
  struct keyState {
    lastWrote wrote;
    bool written = false;  // wrote holds a write or read
    uint64_t wantGen = 0;  // in the want set when equal to wantGen_
    // The published (immutable) node or profile whose JSON wrote.digest is: the same pointer
    // again has the same JSON, so neither encoding nor hashing is needed. Held, so the address
    // cannot come back as another record.
    std::shared_ptr<const void> source;
  };
  struct keyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using keyTable = std::unordered_map<std::string, keyState, keyHash, std::equal_to<>>;

  template <class T>
  Error writeJSON(const Context& ctx, std::string_view key, const T& rec);
  template <class T>
  Error readJSON(const Context& ctx, std::string_view key, T& out);
  Error writeSelfOnly(const Context& ctx, const netmap::NetworkMap& nm);
  Error removeUnwantedKeys(const Context& ctx);
  keyState& entry(std::string_view key);
  keyState& noteRead(std::string_view key, std::string_view data);
  bool wanted(std::string_view key) const;

  std::shared_ptr<netmapcache::Store> store_;
  Clock* clock_;
  keyTable keys_;
  uint64_t wantGen_ = 1;
  std::string json_;  // the encoding buffer, kept between keys
  std::string key_;   // the peer and user key buffer
};

}  // namespace hollin::netmapcache
