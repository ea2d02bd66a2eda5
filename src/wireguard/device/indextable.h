// The device's map from the 32-bit indexes carried in messages to the handshake in progress or
// the live keypair they name, with the peer (any copyable handle) that owns it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "base/sync.h"
#include "wireguard/device/noise.h"

namespace hollin::device {

template <class P>
class IndexTable {
 public:
  struct Entry {
    P peer{};
    Handshake* handshake = nullptr;
    std::shared_ptr<Keypair> keypair;
  };

  explicit IndexTable(RandomFunc random = {}) : random_(std::move(random)) {}
  IndexTable(const IndexTable&) = delete;
  IndexTable& operator=(const IndexTable&) = delete;

  void Init() {
    WriterLock l(mu_);
    table_.clear();
  }

  // Draws an index that is not 0 and not in the table, and makes it name the handshake. 0 is
  // never handed out because it means "none" in a handshake's localIndex.
  Result<uint32_t> NewIndexForHandshake(const P& peer, Handshake* hs) {
    const RandomFunc& random = random_ ? random_ : SystemRandom();
    for (;;) {
      uint8_t b[4];
      if (Error err = random(b)) return err;
      const uint32_t index = GetUint32LE(b);
      if (index == 0) continue;
      {
        ReaderLock l(mu_);
        if (table_.count(index) != 0) continue;
      }
      WriterLock l(mu_);
      if (table_.count(index) != 0) continue;
      table_.emplace(index, Entry{peer, hs, nullptr});
      return index;
    }
  }

  // Replaces a handshake entry by the keypair of the same peer; nothing when index is absent.
  void SwapIndexForKeypair(uint32_t index, std::shared_ptr<Keypair> kp) {
    WriterLock l(mu_);
    auto it = table_.find(index);
    if (it == table_.end()) return;
    it->second.handshake = nullptr;
    it->second.keypair = std::move(kp);
  }

  void Delete(uint32_t index) {
    if (index == 0) return;
    WriterLock l(mu_);
    table_.erase(index);
  }

  // The entry, or one with every field empty.
  Entry Lookup(uint32_t index) {
    ReaderLock l(mu_);
    auto it = table_.find(index);
    return it == table_.end() ? Entry{} : it->second;
  }

  // The entry when index names a handshake in progress (what a response must answer).
  std::optional<Entry> LookupHandshake(uint32_t index) {
    ReaderLock l(mu_);
    auto it = table_.find(index);
    if (it == table_.end() || it->second.handshake == nullptr) return std::nullopt;
    return it->second;
  }

  size_t Size() {
    ReaderLock l(mu_);
    return table_.size();
  }

  // The table as one peer's handshake operations use it.
  class Bound final : public HandshakeIndexes {
   public:
    Bound(IndexTable& t, P peer, Handshake* hs) : t_(t), peer_(std::move(peer)), hs_(hs) {}
    Result<uint32_t> NewIndexForHandshake() override { return t_.NewIndexForHandshake(peer_, hs_); }
    void SwapIndexForKeypair(uint32_t index, const std::shared_ptr<Keypair>& kp) override {
      t_.SwapIndexForKeypair(index, kp);
    }
    void Delete(uint32_t index) override { t_.Delete(index); }

   private:
    IndexTable& t_;
    P peer_;
    Handshake* hs_;
  };
  Bound For(P peer, Handshake* hs) { return Bound(*this, std::move(peer), hs); }

 private:
  RandomFunc random_;
  RWMutex mu_;
  std::unordered_map<uint32_t, Entry> table_ HOLLIN_GUARDED_BY(mu_);
};

}  // namespace hollin::device
