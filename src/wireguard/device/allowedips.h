// Allowed IPs: a bitwise prefix trie per address family mapping destinations to peers, and each
// peer's test of decrypted source addresses. The trie is ours rather than the shared prefix table
// because a peer's nodes are kept on a list of their own, so removing a peer splices out exactly
// its nodes without a search.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/netip/netip.h"
#include "base/sync.h"
#include "wireguard/device/noise_types.h"

namespace hollin::device {

namespace detail {

inline uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t Load64(const uint8_t* p) { return uint64_t(Load32(p)) << 32 | Load32(p + 4); }

// Leading bits shared by two 4- or 16-byte strings.
inline int CommonBits(const uint8_t* a, const uint8_t* b, size_t len) {
  if (len == 4) {
    const uint32_t x = Load32(a) ^ Load32(b);
    return x == 0 ? 32 : std::countl_zero(x);
  }
  if (len == 16) {
    uint64_t x = Load64(a) ^ Load64(b);
    if (x != 0) return std::countl_zero(x);
    x = Load64(a + 8) ^ Load64(b + 8);
    return x == 0 ? 128 : 64 + std::countl_zero(x);
  }
  Fatal("Wrong size bit string");
}

}  // namespace detail

// One family-pair of tries without a lock: the table below wraps it, and a peer's test of five
// or more prefixes owns a private one that never changes after it is built.
template <class P>
class Trie {
 public:
  Trie() = default;
  Trie(const Trie&) = delete;
  Trie& operator=(const Trie&) = delete;
  ~Trie() {
    Free(v4_);
    Free(v6_);
  }

  // Adds the prefix (host bits ignored) for peer, moving it from another peer if it is there.
  void Insert(netip::Prefix prefix, const P& peer) {
    const netip::Addr a = prefix.Addr();
    if (a.Is4()) {
      const std::array<uint8_t, 4> b = a.As4();
      InsertBytes(&v4_, b.data(), 4, uint8_t(prefix.Bits()), peer);
    } else if (a.Is6()) {
      const std::array<uint8_t, 16> b = a.As16();
      InsertBytes(&v6_, b.data(), 16, uint8_t(prefix.Bits()), peer);
    } else {
      Fatal("inserting unknown address type");
    }
  }

  void RemoveByPeer(const P& peer) {
    auto it = heads_.find(peer);
    if (it == heads_.end()) return;
    Node* n = it->second;
    heads_.erase(it);
    while (n != nullptr) {
      Node* next = n->peerNext;
      Remove(n);
      n = next;
    }
  }

  // The peer of the longest prefix holding ip (IPv4 trie for IPv4, else IPv6), or nullptr.
  // Allocates nothing.
  const P* Lookup(const netip::Addr& ip) const {
    if (ip.Is4()) {
      const std::array<uint8_t, 4> b = ip.As4();
      return LookupBytes(v4_, b.data(), 4);
    }
    if (ip.Is6()) {
      const std::array<uint8_t, 16> b = ip.As16();
      return LookupBytes(v6_, b.data(), 16);
    }
    Fatal("looking up unknown address type");
  }

  // The prefixes peer owns, in no particular order.
  std::vector<netip::Prefix> EntriesForPeer(const P& peer) const {
    std::vector<netip::Prefix> out;
    auto it = heads_.find(peer);
    for (Node* n = it == heads_.end() ? nullptr : it->second; n != nullptr; n = n->peerNext) {
      const netip::Addr a =
          n->len == 4 ? netip::AddrFrom4({n->bits[0], n->bits[1], n->bits[2], n->bits[3]})
                      : netip::AddrFrom16(n->bits);
      out.push_back(netip::PrefixFrom(a, n->cidr));
    }
    return out;
  }

  // Nodes in both tries, intermediate ones included.
  size_t NodeCount() const { return Count(v4_) + Count(v6_); }

 private:
  struct Node {
    std::optional<P> peer;
    Node* child[2] = {nullptr, nullptr};
    Node** slot = nullptr;   // the parent's child slot or the family's root that holds this node
    Node* parent = nullptr;  // null in the root slot
    uint8_t parentBit = 2;   // 0 or 1: which child; 2: the root
    uint8_t cidr = 0;
    uint8_t bitAtByte = 0;
    uint8_t bitAtShift = 0;
    uint8_t len = 0;  // 4 or 16
    std::array<uint8_t, 16> bits{};
    Node* peerPrev = nullptr;
    Node* peerNext = nullptr;

    int Choose(const uint8_t* ip) const { return (ip[bitAtByte] >> bitAtShift) & 1; }
  };

  static Node* NewNode(const uint8_t* ip, size_t len, uint8_t cidr) {
    Node* n = new Node;
    n->cidr = cidr;
    n->len = uint8_t(len);
    n->bitAtByte = cidr / 8;
    n->bitAtShift = uint8_t(7 - cidr % 8);
    for (size_t i = 0; i < len; i++) {
      const int keep = int(cidr) - int(i) * 8;
      const uint8_t mask = keep >= 8 ? 0xff : keep <= 0 ? 0 : uint8_t(0xff << (8 - keep));
      n->bits[i] = ip[i] & mask;
    }
    return n;
  }

  static void Place(Node* n, Node** slot, Node* parent, uint8_t bit) {
    *slot = n;
    n->slot = slot;
    n->parent = parent;
    n->parentBit = bit;
  }
  static void Hang(Node* parent, Node* n) {
    const int bit = parent->Choose(n->bits.data());
    Place(n, &parent->child[bit], parent, uint8_t(bit));
  }
  // Puts n where old hangs.
  static void Replace(Node* old, Node* n) { Place(n, old->slot, old->parent, old->parentBit); }

  void AddToPeer(Node* n, const P& peer) {
    n->peer = peer;
    Node*& head = heads_[peer];
    n->peerPrev = nullptr;
    n->peerNext = head;
    if (head != nullptr) head->peerPrev = n;
    head = n;
  }
  void Unlink(Node* n) {
    if (!n->peer.has_value()) return;
    if (n->peerPrev != nullptr) {
      n->peerPrev->peerNext = n->peerNext;
    } else {
      auto it = heads_.find(*n->peer);
      if (n->peerNext != nullptr) {
        it->second = n->peerNext;
      } else {
        heads_.erase(it);
      }
    }
    if (n->peerNext != nullptr) n->peerNext->peerPrev = n->peerPrev;
    n->peerPrev = n->peerNext = nullptr;
    n->peer.reset();
  }

  void InsertBytes(Node** root, const uint8_t* ip, size_t len, uint8_t cidr, const P& peer) {
    if (*root == nullptr) {
      Node* n = NewNode(ip, len, cidr);
      AddToPeer(n, peer);
      Place(n, root, nullptr, 2);
      return;
    }
    Node* parent = nullptr;
    for (Node* n = *root; n != nullptr && n->cidr <= cidr &&
                          detail::CommonBits(n->bits.data(), ip, len) >= n->cidr;
         n = n->child[n->Choose(ip)]) {
      if (n->cidr == cidr) {
        Unlink(n);
        AddToPeer(n, peer);
        return;
      }
      parent = n;
    }
    Node* fresh = NewNode(ip, len, cidr);
    AddToPeer(fresh, peer);
    Node* down;
    if (parent != nullptr) {
      down = parent->child[parent->Choose(ip)];
      if (down == nullptr) {
        Hang(parent, fresh);
        return;
      }
    } else {
      down = *root;
    }
    const int common = detail::CommonBits(down->bits.data(), ip, len);
    const uint8_t l = uint8_t(common < cidr ? common : cidr);
    if (l == cidr) {
      Replace(down, fresh);
      Hang(fresh, down);
      return;
    }
    Node* mid = NewNode(ip, len, l);
    Replace(down, mid);
    Hang(mid, down);
    Hang(mid, fresh);
  }

  const P* LookupBytes(const Node* n, const uint8_t* ip, size_t len) const {
    const P* found = nullptr;
    while (n != nullptr && detail::CommonBits(n->bits.data(), ip, len) >= n->cidr) {
      if (n->peer.has_value()) found = &*n->peer;
      if (n->bitAtByte == len) break;
      n = n->child[n->Choose(ip)];
    }
    return found;
  }

  // Takes a node whose peer list was already dropped out of the trie.
  void Remove(Node* n) {
    n->peer.reset();
    n->peerPrev = n->peerNext = nullptr;
    if (n->child[0] != nullptr && n->child[1] != nullptr) return;  // stays as an intermediate
    Node* child = n->child[0] != nullptr ? n->child[0] : n->child[1];
    Node* parent = n->parent;
    if (child != nullptr) {
      Replace(n, child);
    } else {
      *n->slot = nullptr;
    }
    if (child != nullptr || parent == nullptr || parent->peer.has_value()) {
      delete n;
      return;
    }
    // A leaf under an intermediate node: the intermediate has one child left and goes too.
    Node* remaining = parent->child[n->parentBit ^ 1];
    if (remaining != nullptr) {
      Replace(parent, remaining);
    } else {
      *parent->slot = nullptr;
    }
    delete n;
    delete parent;
  }

  static void Free(Node* n) {
    if (n == nullptr) return;
    Free(n->child[0]);
    Free(n->child[1]);
    delete n;
  }
  static size_t Count(const Node* n) {
    return n == nullptr ? 0 : 1 + Count(n->child[0]) + Count(n->child[1]);
  }

  Node* v4_ = nullptr;
  Node* v6_ = nullptr;
  std::unordered_map<P, Node*> heads_;  // each peer's list of nodes
};

// Whether an address lies inside one of a list of prefixes, chosen by the list's length: nothing,
// one prefix, a linear scan of up to four, or a private trie for five or more. Immutable.
class IPInCIDRsTest {
 public:
  explicit IPInCIDRsTest(std::vector<netip::Prefix> prefixes) : prefixes_(std::move(prefixes)) {
    if (prefixes_.size() >= 5) {
      trie_ = std::make_unique<Trie<int>>();
      for (const netip::Prefix& p : prefixes_) trie_->Insert(p, 1);
    }
  }

  bool Contains(const netip::Addr& ip) const {
    switch (prefixes_.size()) {
      case 0:
        return false;
      case 1:
        return prefixes_[0].Contains(ip);
      case 2:
      case 3:
      case 4:
        for (const netip::Prefix& p : prefixes_) {
          if (p.Contains(ip)) return true;
        }
        return false;
      default:
        // Prefix containment refuses zoned addresses; so does this.
        return ip.IsValid() && ip.Zone().empty() && trie_->Lookup(ip) != nullptr;
    }
  }

  const std::vector<netip::Prefix>& prefixes() const { return prefixes_; }

 private:
  std::vector<netip::Prefix> prefixes_;
  std::unique_ptr<Trie<int>> trie_;
};

// A peer's allowed-IPs state: the list as last set and its published test.
struct PeerAllowedIPs {
  AtomicCell<IPInCIDRsTest> test;  // empty until first set
};

// The device's table: the tries under a lock, and the packet-to-peer callback that routes
// outbound packets instead of the tries once the engine installs it.
template <class P>
class AllowedIPs {
 public:
  // The engine's packet-to-peer callback: the key of the peer for a packet, if any.
  using PeerByIPPacketFunc = std::function<std::optional<NoisePublicKey>(
      const netip::Addr& src, const netip::Addr& dst, std::span<const uint8_t> packet)>;
  // The device's peer lookup, which may create the peer on demand.
  using PeerResolver = std::function<std::optional<P>(const NoisePublicKey& key)>;

  void Insert(netip::Prefix prefix, const P& peer) {
    WriterLock l(mu_);
    trie_.Insert(prefix, peer);
  }

  void RemoveByPeer(const P& peer) {
    WriterLock l(mu_);
    trie_.RemoveByPeer(peer);
  }

  // Replaces the peer's prefixes when the list differs from the one state holds, and publishes a
  // new source test. Returns whether anything changed.
  bool SetAllowedIPs(const P& peer, PeerAllowedIPs& state, std::vector<netip::Prefix> prefixes) {
    std::shared_ptr<const IPInCIDRsTest> old = state.test.Load();
    if (old != nullptr && old->prefixes() == prefixes) return false;
    {
      WriterLock l(mu_);
      trie_.RemoveByPeer(peer);
      for (const netip::Prefix& p : prefixes) trie_.Insert(p, peer);
    }
    state.test.Store(std::make_shared<const IPInCIDRsTest>(std::move(prefixes)));
    return true;
  }

  // The trie's peer for dst.
  std::optional<P> Lookup(const netip::Addr& dst) {
    ReaderLock l(mu_);
    const P* p = trie_.Lookup(dst);
    return p != nullptr ? std::optional<P>(*p) : std::nullopt;
  }

  // The peer an outbound packet goes to: the callback's, resolved with no lock held, when one is
  // installed; else the trie's for the destination.
  std::optional<P> LookupFromPacket(const netip::Addr& src, const netip::Addr& dst,
                                    std::span<const uint8_t> packet) {
    std::shared_ptr<const Callbacks> cb;
    {
      ReaderLock l(mu_);
      if (callbacks_ == nullptr) {
        const P* p = trie_.Lookup(dst);
        return p != nullptr ? std::optional<P>(*p) : std::nullopt;
      }
      cb = callbacks_;
    }
    std::optional<NoisePublicKey> key = cb->packetFunc(src, dst, packet);
    if (!key.has_value()) return std::nullopt;
    return cb->resolver(*key);
  }

  // Installs, replaces or (with an empty function) clears the callback.
  void SetPeerByIPPacketFunc(PeerByIPPacketFunc f, PeerResolver resolver) {
    std::shared_ptr<const Callbacks> cb;
    if (f) cb = std::make_shared<const Callbacks>(Callbacks{std::move(f), std::move(resolver)});
    WriterLock l(mu_);
    callbacks_ = std::move(cb);
  }

  // Whether a packet decrypted from peer may carry source address ip.
  bool AllowedPeerSourceIP(const P& peer, const PeerAllowedIPs& state, const netip::Addr& ip) {
    if (auto t = state.test.Read()) return t->Contains(ip);
    if (!ip.IsValid()) return false;
    ReaderLock l(mu_);
    const P* p = trie_.Lookup(ip);
    return p != nullptr && *p == peer;
  }

  std::vector<netip::Prefix> EntriesForPeer(const P& peer) {
    ReaderLock l(mu_);
    return trie_.EntriesForPeer(peer);
  }
  size_t NodeCount() {
    ReaderLock l(mu_);
    return trie_.NodeCount();
  }

 private:
  struct Callbacks {
    PeerByIPPacketFunc packetFunc;
    PeerResolver resolver;
  };

  RWMutex mu_;
  Trie<P> trie_ HOLLIN_GUARDED_BY(mu_);
  std::shared_ptr<const Callbacks> callbacks_ HOLLIN_GUARDED_BY(mu_);
};

}  // namespace hollin::device
