/*
 * Splits a network map into separate JSON records in a key-value store and puts a map together
 * again from them. FileStore is the store on disk. Cache::Store and the two Update methods pass
 * their records through writeJSON, and Cache::Load reads them back. Both directions note a digest,
 * a source pointer and a generation for the key in keys_, so an unchanged part costs no write,
 * even right after a load. Store raises the generation before it writes and removes keys left on
 * an older one last; UpdatePeers needs a "self" key of the current generation.
 */
#include "ipn/ipnlocal/netmapcache/netmapcache.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>

#include "atomicfile/atomicfile.h"
#include "base/crypto/sha256.h"
#include "base/fmt.h"
#include "base/json/json.h"
#include "base/record.h"
#include "base/strconv.h"
#include "wgengine/filter/filter.h"

namespace hollin::netmapcache {

// Allocated once and never destroyed, so the reference stays usable while other statics are torn
// down at exit.
const Error& ErrKeyNotFound() {
  static const Error& e = *new Error(NewError("storage key not found"));
  return e;
}

// ---- FileStore ----

std::string FileStore::path(std::string_view key) const { return dir_ + "/" + HexEncode(key); }

void FileStore::List(const Context&, std::string_view prefix,
                     const std::function<bool(std::string_view, const Error&)>& yield) {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return;
    yield("", ErrnoErr(errno, "open " + dir_));
    return;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // zeroed before each call.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  // Saved before closedir, which may set errno itself.
  const int rerr = errno;
  ::closedir(d);
  if (rerr != 0) {
    yield("", ErrnoErr(rerr, "readdir " + dir_));
    return;
  }
  // Lower-case hex sorts in the same order as the bytes it encodes, so sorting the file names
  // gives key order: "peer-" starts with 70 and "self" with 73.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    auto key = HexDecode(n);
    if (!key.ok()) {
      yield("", Errorf("invalid cache file name %q: %w", n, key.err()));
      return;
    }
    // The view points into the decoded key of this round, so a yield that wants to keep it must
    // copy it.
    std::string_view k(reinterpret_cast<const char*>(key->data()), key->size());
    if (k.substr(0, prefix.size()) != prefix) continue;
    if (!yield(k, Error())) return;
  }
}

Result<std::string> FileStore::Load(const Context&, std::string_view key) {
  const std::string p = path(key);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Errorf("key %q not found: %w", key, ErrKeyNotFound());
    return ErrnoErr(errno, "open " + p);
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal has taken nothing, so it is simply tried again.
      if (errno == EINTR) continue;
      Error err = ErrnoErr(errno, "read " + p);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

Error FileStore::Remove(const Context&, std::string_view key) {
  const std::string p = path(key);
  // A file that is already gone counts as removed, as Store::Remove promises.
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return ErrnoErr(errno, "remove " + p);
  return {};
}

Error FileStore::Write(const Context&, std::string_view key, std::string_view data) {
  return atomicfile::WriteFile(path(key), data, 0600);
}

// ---- the stored records ----

namespace {

// Serves for the self node and for each peer. The pointer is shared with the map, so no node is
// copied, and its address is what writeJSON compares.
struct netmapNode {
  std::shared_ptr<const vellcfg::Node> Node;
  HOLLIN_RECORD(netmapNode, "netmapcache.netmapNode", HOLLIN_FIELD(Node))
};

// These fields share one record, so a change to any of them rewrites them all under one key.
struct netmapMisc {
  key::MachinePublic MachineKey;
  bool CollectServices = false;
  std::map<vellcfg::DisplayMessageID, vellcfg::DisplayMessage> DisplayMessages;
  bool VKAEnabled = false;
  std::array<uint8_t, 32> VKAHead{};
  std::string Domain;
  std::string DomainAuditLogID;
  HOLLIN_RECORD(netmapMisc, "netmapcache.netmapMisc", HOLLIN_FIELD(MachineKey),
                HOLLIN_FIELD(CollectServices), HOLLIN_FIELD(DisplayMessages),
                HOLLIN_FIELD(VKAEnabled), HOLLIN_FIELD(VKAHead), HOLLIN_FIELD(Domain),
                HOLLIN_FIELD(DomainAuditLogID))
};

struct netmapDNS {
  vellcfg::DNSConfig DNS;
  HOLLIN_RECORD(netmapDNS, "netmapcache.netmapDNS", HOLLIN_FIELD(DNS))
};

struct netmapDERPMap {
  std::shared_ptr<const vellcfg::DERPMap> DERPMap;
  HOLLIN_RECORD(netmapDERPMap, "netmapcache.netmapDERPMap", HOLLIN_FIELD(DERPMap))
};

// Only the rules are stored; Load computes the matches from them.
struct netmapPacketFilter {
  std::vector<vellcfg::FilterRule> Rules;
  HOLLIN_RECORD(netmapPacketFilter, "netmapcache.netmapPacketFilter", HOLLIN_FIELD(Rules))
};

struct netmapSSH {
  std::shared_ptr<const vellcfg::SSHPolicy> SSHPolicy;
  HOLLIN_RECORD(netmapSSH, "netmapcache.netmapSSH", HOLLIN_FIELD(SSHPolicy))
};

struct netmapUserProfile {
  std::shared_ptr<const vellcfg::UserProfile> UserProfile;
  HOLLIN_RECORD(netmapUserProfile, "netmapcache.netmapUserProfile", HOLLIN_FIELD(UserProfile))
};

constexpr std::string_view kPeerPrefix = "peer-";
constexpr std::string_view kUserPrefix = "user-";

// Returns a view into buf, valid until buf is next changed. Cache passes key_, so each peer key
// must be used up before the next one is built.
std::string_view peerKey(std::string& buf, const vellcfg::StableNodeID& id) {
  buf.assign(kPeerPrefix);
  buf += id.String();
  return buf;
}

// The shared record a stored record refers to, when it has one (see Cache::keyState::source).
std::shared_ptr<const void> sourceOf(const netmapNode& r) { return r.Node; }
std::shared_ptr<const void> sourceOf(const netmapUserProfile& r) { return r.UserProfile; }
// Chosen for the record types without an overload above. A null source means writeJSON can skip
// the write only by comparing digests.
template <class T>
std::shared_ptr<const void> sourceOf(const T&) {
  return nullptr;
}
// The raw address is enough for the comparison and leaves the reference count alone; sourceOf is
// used where the pointer must be held.
const void* sourcePtr(const netmapNode& r) { return r.Node.get(); }
const void* sourcePtr(const netmapUserProfile& r) { return r.UserProfile.get(); }
template <class T>
const void* sourcePtr(const T&) {
  return nullptr;
}

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// ---- Cache ----

Cache::keyState& Cache::entry(std::string_view key) {
  if (auto it = keys_.find(key); it != keys_.end()) return it->second;
  // The new state has wantGen 0, which is not in the want set, since wantGen_ starts at 1 and only
  // grows.
  return keys_.emplace(std::string(key), keyState{}).first->second;
}

// A key this Cache has neither read nor written is not wanted, which is how files left by an
// earlier process get removed by the next Store.
bool Cache::wanted(std::string_view key) const {
  auto it = keys_.find(key);
  return it != keys_.end() && it->second.wantGen == wantGen_;
}

// Treats bytes just read as if they had been written, so storing the same JSON later is skipped.
// The source is cleared because it belonged to the earlier content; the caller sets the new one.
Cache::keyState& Cache::noteRead(std::string_view key, std::string_view data) {
  keyState& st = entry(key);
  st.wantGen = wantGen_;
  st.wrote = lastWrote{crypto::Sha256Sum(bytesOf(data)), clock_->Now()};
  st.written = true;
  st.source = nullptr;
  return st;
}

// Writes a record unless the store already holds it, trying the cheapest test first: same source
// pointer, then same digest of the fresh JSON, then a real write. Each successful way out stamps
// the key with wantGen_, or removeUnwantedKeys would delete a record that is still in use.
template <class T>
Error Cache::writeJSON(const Context& ctx, std::string_view key, const T& rec) {
  auto it = keys_.find(key);
  if (const void* src = sourcePtr(rec); src != nullptr && it != keys_.end() &&
                                        it->second.written && it->second.source.get() == src) {
    it->second.wantGen = wantGen_;
    return {};
  }
  json_.clear();
  if (Error err = json::AppendMarshal(json_, rec)) {
    return Errorf("JSON marshalling %q: %w", key, err);
  }
  const auto digest = crypto::Sha256Sum(bytesOf(json_));
  if (it != keys_.end() && it->second.written && it->second.wrote.digest == digest) {
    it->second.wantGen = wantGen_;
    // Equal JSON from a new object: holding the new pointer lets the next call stop at the pointer
    // test.
    it->second.source = sourceOf(rec);
    return {};
  }
  // The state is updated only after the write succeeded; otherwise a retry would take the record
  // for stored and skip it.
  if (Error err = store_->Write(ctx, key, json_)) return err;
  keyState& st = it != keys_.end() ? it->second : entry(key);
  st.wantGen = wantGen_;
  st.wrote = lastWrote{digest, clock_->Now()};
  st.written = true;
  st.source = sourceOf(rec);
  return {};
}

// A missing key is no error and leaves out as the caller made it. Decoding goes into a local value
// first, so a failed decode does not touch out either.
template <class T>
Error Cache::readJSON(const Context& ctx, std::string_view key, T& out) {
  auto data = store_->Load(ctx, key);
  if (!data.ok()) {
    if (Is(data.err(), ErrKeyNotFound())) return {};
    return data.err();
  }
  T v;
  if (Error err = json::Unmarshal(*data, v)) return err;
  out = std::move(v);
  // The source is taken here, before Load moves the pointer out of the record.
  noteRead(key, *data).source = sourceOf(out);
  return {};
}

// Stops at the first error. On a first store, a failure before "self" is written leaves no "self"
// record, and Load then reports that no cache is available.
Error Cache::writeSelfOnly(const Context& ctx, const netmap::NetworkMap& nm) {
  netmapMisc misc;
  misc.MachineKey = nm.MachineKey;
  misc.CollectServices = nm.CollectServices;
  misc.DisplayMessages = nm.DisplayMessages;
  misc.VKAEnabled = nm.VKAEnabled;
  misc.VKAHead = nm.VKAHead;
  misc.Domain = nm.Domain;
  misc.DomainAuditLogID = nm.DomainAuditLogID;
  if (Error err = writeJSON(ctx, "msic", misc)) return err;
  if (Error err = writeJSON(ctx, "dns", netmapDNS{nm.DNS})) return err;
  if (Error err = writeJSON(ctx, "derpmap", netmapDERPMap{nm.DERPMap})) return err;
  if (Error err = writeJSON(ctx, "self", netmapNode{nm.SelfNode})) return err;
  if (Error err = writeJSON(ctx, "filter", netmapPacketFilter{nm.PacketFilterRules})) return err;
  // Without a policy the key is not stamped, so during Store the old "ssh" record falls to
  // removeUnwantedKeys.
  if (nm.SSHPolicy) {
    if (Error err = writeJSON(ctx, "ssh", netmapSSH{nm.SSHPolicy})) return err;
  }
  return {};
}

namespace {
Error checkStorable(const netmap::NetworkMap& nm) {
  if (!nm.SelfNode || nm.SelfNode->User == vellcfg::UserID{}) return NewError("no user in netmap");
  return {};
}
}  // namespace

Error Cache::Store(const Context& ctx, const netmap::NetworkMap* nm) {
  if (nm == nullptr || nm->Cached) return {};
  if (Error err = checkStorable(*nm)) return err;
  // Empties the want set in one step. If it goes from 4 to 5, a key stamped 4 is unwanted until a
  // write below stamps it 5.
  wantGen_++;
  if (Error err = writeSelfOnly(ctx, *nm)) return err;
  for (const auto& p : nm->Peers) {
    if (!p) continue;
    if (Error err = writeJSON(ctx, peerKey(key_, p->StableID), netmapNode{p})) return err;
  }
  for (const auto& [id, up] : nm->UserProfiles) {
    key_.assign(kUserPrefix);
    key_ += std::to_string(id);
    if (Error err = writeJSON(ctx, key_, netmapUserProfile{up})) return err;
  }
  // Reached only when all writes succeeded, so a failed Store deletes nothing of the previous map.
  return removeUnwantedKeys(ctx);
}

Error Cache::UpdateSelfOnly(const Context& ctx, const netmap::NetworkMap* nm) {
  if (nm == nullptr || nm->Cached) return {};
  if (Error err = checkStorable(*nm)) return err;
  return writeSelfOnly(ctx, *nm);
}

Error Cache::UpdatePeers(const Context& ctx, const std::vector<netmap::NodePtr>& changed,
                         const std::vector<vellcfg::StableNodeID>& removed) {
  // True after a Load or after a Store that got as far as "self". Peer files without a self node
  // would be useless, since Load gives up without one.
  if (!wanted("self")) return NewError("no netmap is cached to apply an update");
  // Errors are collected, not returned at once, so one failing peer does not hold back the others.
  std::vector<Error> errs;
  for (const auto& p : changed) {
    if (!p) continue;
    if (Error err = writeJSON(ctx, peerKey(key_, p->StableID), netmapNode{p})) {
      errs.push_back(err);
    }
  }
  // Runs after the writes, so an ID in both lists ends up removed.
  for (const auto& id : removed) {
    const std::string_view k = peerKey(key_, id);
    if (Error err = store_->Remove(ctx, k)) errs.push_back(err);
    // The state has to go with the file; if the peer came back unchanged, writeJSON would find its
    // old digest and skip the write.
    if (auto it = keys_.find(k); it != keys_.end()) keys_.erase(it);
  }
  return Join(std::move(errs));
}

Error Cache::removeUnwantedKeys(const Context& ctx) {
  std::vector<Error> errs;
  // Keys are copied and removed after the listing, because the views end with each yield and the
  // store should not change while it is being listed.
  std::vector<std::string> drop;
  store_->List(ctx, "", [&](std::string_view key, const Error& err) {
    if (err) {
      errs.push_back(err);
      return false;
    }
    if (!wanted(key)) drop.emplace_back(key);
    return true;
  });
  for (const auto& k : drop) {
    if (Error err = store_->Remove(ctx, k)) errs.push_back(Errorf("remove key %q: %w", k, err));
    if (auto it = keys_.find(k); it != keys_.end()) keys_.erase(it);
  }
  return Join(std::move(errs));
}

Result<std::shared_ptr<netmap::NetworkMap>> Cache::Load(const Context& ctx) {
  auto nm = std::make_shared<netmap::NetworkMap>();
  // Store and UpdateSelfOnly ignore a map with this mark.
  nm->Cached = true;

  {
    auto data = store_->Load(ctx, "self");
    if (!data.ok() && Is(data.err(), ErrKeyNotFound())) {
      return NewError("netmap cache is not available");
    }
    netmapNode self;
    const std::string bytes = data.ok() ? *data : std::string();
    if (Error err = json::Unmarshal(bytes, self)) return err;
    nm->SelfNode = self.Node;
    if (data.ok()) {
      noteRead("self", bytes).source = self.Node;
    } else {
      entry("self").wantGen = wantGen_;
    }
  }
  if (nm->SelfNode) {
    // NodeKey and AllCaps are not stored on their own but derived from the self node; AllCaps
    // joins the capability list with the keys of the capability map.
    nm->NodeKey = nm->SelfNode->Key;
    for (const auto& c : nm->SelfNode->Capabilities) nm->AllCaps.insert(c);
    for (const auto& [c, v] : nm->SelfNode->CapMap) nm->AllCaps.insert(c);
  }

  netmapMisc misc;
  if (Error err = readJSON(ctx, "msic", misc)) return err;
  nm->MachineKey = misc.MachineKey;
  nm->CollectServices = misc.CollectServices;
  nm->DisplayMessages = std::move(misc.DisplayMessages);
  nm->VKAEnabled = misc.VKAEnabled;
  nm->VKAHead = misc.VKAHead;
  nm->Domain = std::move(misc.Domain);
  nm->DomainAuditLogID = std::move(misc.DomainAuditLogID);
  netmapDNS dns;
  if (Error err = readJSON(ctx, "dns", dns)) return err;
  nm->DNS = std::move(dns.DNS);
  netmapDERPMap dm;
  if (Error err = readJSON(ctx, "derpmap", dm)) return err;
  nm->DERPMap = std::move(dm.DERPMap);

  // Keys are gathered first: a store need not allow reads while it lists.
  auto listKeys = [&](std::string_view prefix, std::vector<std::string>& out) -> Error {
    Error lerr;
    store_->List(ctx, prefix, [&](std::string_view key, const Error& err) {
      if (err) {
        lerr = err;
        return false;
      }
      out.emplace_back(key);
      return true;
    });
    return lerr;
  };
  std::vector<std::string> keys;
  if (Error err = listKeys(kPeerPrefix, keys)) return err;
  for (const auto& k : keys) {
    netmapNode n;
    if (Error err = readJSON(ctx, k, n)) return err;
    // The state in keys_ still shares ownership of the node, so storing this same pointer later
    // needs no encoding.
    if (n.Node) nm->Peers.push_back(std::move(n.Node));
  }
  // Listing follows the stable-ID text in the keys, so the peers must be put in numeric ID order
  // here.
  std::sort(nm->Peers.begin(), nm->Peers.end(),
            [](const netmap::NodePtr& a, const netmap::NodePtr& b) { return a->ID < b->ID; });
  keys.clear();
  if (Error err = listKeys(kUserPrefix, keys)) return err;
  for (const auto& k : keys) {
    netmapUserProfile u;
    if (Error err = readJSON(ctx, k, u)) return err;
    // The map key comes from the profile itself, not from the file name. It is computed before the
    // assignment empties the pointer.
    if (u.UserProfile) nm->UserProfiles[int64_t(u.UserProfile->ID)] = std::move(u.UserProfile);
  }

  netmapSSH ssh;
  if (Error err = readJSON(ctx, "ssh", ssh)) return err;
  nm->SSHPolicy = std::move(ssh.SSHPolicy);
  netmapPacketFilter pf;
  if (Error err = readJSON(ctx, "filter", pf)) return err;
  nm->PacketFilterRules = std::move(pf.Rules);
  if (!nm->PacketFilterRules.empty()) {
    // Rules that cannot be converted fail the whole load, so no map is returned with rules but
    // without their matches.
    auto [matches, err] = filter::MatchesFromFilterRules(nm->PacketFilterRules);
    if (err) return err;
    nm->PacketFilter = std::move(matches);
  }
  return nm;
}

}  // namespace hollin::netmapcache
