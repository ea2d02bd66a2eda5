// Network-lock operations for local callers.
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/crypto/random.h"
#include "base/strconv.h"
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/vka.h"

namespace hollin::ipnlocal {

// Unlike the helpers below, this one has external linkage, so other source files can use it.
Error errVKANotActive() { return Errorf("vellnet-lock is not active"); }

namespace {

Error errMissingNLKey() { return Errorf("missing netmap: verify that you are logged in"); }
Error errMissingNodeKey() { return Errorf("no node-key: is corvane logged in?"); }

// The node key (zero without one) and the network-lock key of the current login.
struct loginKeys {
  key::NodePublic node;
  key::NLPrivate nl;
};

// Both keys stay zero without valid prefs or login data. The network-lock key can be set while the
// node key is zero, so callers test the ones they need.
loginKeys keysOf(const ipn::PrefsView& p) {
  loginKeys k;
  if (!p.Valid()) return k;
  persist::PersistView ps = p.Persist();
  if (!ps.Valid()) return k;
  if (!ps.PrivateNodeKey().IsZero()) k.node = ps.PrivateNodeKey().Public();
  k.nl = ps.NetworkLockKey();
  return k;
}

std::string upperHex(std::span<const uint8_t> b) { return ToUpperASCII(HexEncode(b)); }

}  // namespace

// The gate for the operations below. After it succeeds, vka and its authority can be dereferenced
// for as long as mu stays held; once mu has been released it must be called again.
Error localBackendImpl::vkaUsableLocked() {
  if (!vka) return errVKANotActive();
  if (vka->unverifiable()) return vka->openErr;
  return {};
}

// Fills in as much as is known and returns early when the rest cannot apply. Without a login the
// status is empty, with the lock off it carries just this node's keys, and with an unusable store
// it says enabled but has no head or trusted keys.
ipnstate::VellnetLockStatus localBackendImpl::VellnetLockStatus() {
  MutexLock l(mu);
  ipnstate::VellnetLockStatus st;
  loginKeys k = keysOf(pm->CurrentPrefs());
  // A network-lock key without a node key is treated as no login, so the status then comes back
  // empty.
  if (k.node.IsZero()) k.nl = key::NLPrivate();
  if (!k.node.IsZero()) st.NodeKey = k.node;
  if (k.nl.IsZero()) return st;
  st.PublicKey = k.nl.Public();
  if (!vka) return st;
  st.Enabled = true;
  std::shared_ptr<const netmap::NetworkMap> nm = currentNode()->netMapWithPeers();
  if (!vka->unverifiable()) {
    const vka::Authority& a = *vka->authority;
    st.Head = a.Head().b;
    st.NodeKeySignature = std::make_shared<vka::NodeKeySignature>();
    if (nm && nm->SelfNode) {
      // NodeKeyAuthorized returns an error for a key that is not authorized, hence the negation.
      st.NodeKeySigned = !a.NodeKeyAuthorized(nm->SelfNode->Key, nm->SelfNode->KeySignature);
      if (Error err = st.NodeKeySignature->Unserialize(nm->SelfNode->KeySignature)) {
        logf("failed to decode self node key signature: %v", err);
      }
    }
    for (const vka::Key& key : a.Keys()) {
      ipnstate::VKAKey vk;
      vk.Kind = vka::String(key.Kind);
      std::array<uint8_t, 32> pub{};
      // Copies at most 32 bytes. A shorter key is padded with zeros and a longer one is cut, so
      // the copy stays within both buffers.
      std::memcpy(pub.data(), key.Public.data(), std::min(key.Public.size(), pub.size()));
      vk.Key = key::NLPublicFromEd25519Unsafe(pub);
      vk.Metadata = key.Meta;
      vk.Votes = key.Votes;
      st.TrustedKeys.push_back(std::move(vk));
    }
    // Only the first of the two state IDs is reported.
    st.StateID = a.StateIDs().first;
  }
  if (nm) {
    for (const auto& p : nm->Peers) {
      st.VisiblePeers.push_back(std::make_shared<ipnstate::VKAPeer>(vkaStateFromPeer(*p)));
    }
  }
  if (vka->filtered) {
    for (const auto& [_, p] : *vka->filtered) {
      // Copies the entry, so the status stays valid after mu is released and the list is replaced.
      st.FilteredPeers.push_back(std::make_shared<ipnstate::VKAPeer>(p));
    }
  }
  return st;
}

bool localBackendImpl::VellnetLockAllowed() {
  MutexLock l(mu);
  return capVellnetLock;
}

// Creates a new lock in three steps: build and sign a genesis here, send it to control, and return
// signatures for the nodes that control lists. It does not turn the lock on locally; that happens
// in vkaSyncIfNeeded when a network map says the lock is enabled. mu is held just while the keys
// are read, since both requests need it released.
Error localBackendImpl::VellnetLockInit(const std::vector<vka::Key>& keys,
                                    const std::vector<Bytes>& disablementValues,
                                    const Bytes& supportDisablement) {
  loginKeys k;
  {
    MutexLock l(mu);
    k = keysOf(pm->CurrentPrefs());
  }
  if (k.node.IsZero() || k.nl.IsZero()) return errMissingNodeKey();
  uint8_t ids[16];
  crypto::RandomBytes(ids);
  vka::State state;
  state.Keys = keys;
  state.DisablementValues = disablementValues;
  // The bytes are taken as little-endian, so ids[0] is the lowest byte of StateID1: 01 02 followed
  // by six zero bytes gives 0x0201, or 513. The next loop does the same with bytes 8 to 15.
  for (int i = 7; i >= 0; i--) state.StateID1 = state.StateID1 << 8 | ids[i];
  for (int i = 15; i >= 8; i--) state.StateID2 = state.StateID2 << 8 | ids[i];
  vka::AUM genesis;
  {
    // Create needs a store to work on, but only the genesis is wanted, so the store is discarded
    // with this scope.
    vka::Mem scratch;
    auto created = vka::Authority::Create(scratch, state, vka::SignerOf(k.nl), &genesis);
    if (!created.ok()) return Errorf("vka.Create: %v", created.err());
  }
  logf("Generated genesis AUM to initialize vellnet lock, trusting the following keys:");
  for (size_t i = 0; i < genesis.State->Keys.size(); i++) {
    const vka::Key& key = genesis.State->Keys[i];
    logf(" - key[%d] = vlpub:%s with %d votes", i, HexEncode(key.Public), key.Votes);
  }
  auto begun = vkaInitBegin(k.node, genesis);
  if (!begun.ok()) return Errorf("vka init-begin RPC: %w", begun.err());
  std::map<vellcfg::NodeID, vkatype::MarshaledSignature> sigs;
  // An absent list counts as empty, and the finish request is then sent without signatures.
  for (const vellcfg::VKASignInfo& si : begun.value().NeedSignatures.value_or(
           std::vector<vellcfg::VKASignInfo>{})) {
    auto sig = signNodeKey(si, k.nl);
    if (!sig.ok()) return Errorf("generating signature: %v", sig.err());
    // Keyed by node ID, so if an ID is listed twice the later signature is kept.
    sigs[si.NodeID] = sig.value().Serialize();
  }
  return vkaInitFinish(k.node, std::move(sigs), supportDisablement);
}

// Signs another node's key with this node's network-lock key and submits the result. The signing
// happens under mu so that the trust check and the key belong together; the request is sent after
// mu is released.
Error localBackendImpl::VellnetLockSign(const key::NodePublic& nodeKey, const Bytes& rotationPublic) {
  key::NodePublic self;
  vka::NodeKeySignature sig;
  {
    MutexLock l(mu);
    const loginKeys k = keysOf(pm->CurrentPrefs());
    if (k.nl.IsZero()) return errMissingNLKey();
    if (Error err = vkaUsableLocked()) return err;
    // Checked up front, because the lock would not accept a signature made by an untrusted key.
    if (!vka->authority->KeyTrusted(k.nl.KeyID())) {
      return Errorf("this node is not trusted by Vellnet Lock");
    }
    vellcfg::VKASignInfo si;
    si.NodePublic = nodeKey;
    si.RotationPubkey = rotationPublic;
    auto s = signNodeKey(si, k.nl);
    if (!s.ok()) return s.err();
    sig = std::move(s).value();
    self = k.node;
  }
  logf("Generated vellnet-lock signature for %v, submitting to control plane", nodeKey.String());
  return vkaSubmitSignature(self, sig.Serialize());
}

// Builds signed updates on top of the current head and sends them to control. They are not applied
// to the local authority here; this node takes them in through a later sync.
Error localBackendImpl::VellnetLockModify(const std::vector<vka::Key>& addKeys,
                                      const std::vector<vka::Key>& removeKeys) {
  // The body is a lambda so that all its errors get the same prefix in one place.
  auto modify = [&]() -> Error {
    MutexLock l(mu);
    const loginKeys k = keysOf(pm->CurrentPrefs());
    if (k.node.IsZero()) return errMissingNodeKey();
    if (k.nl.IsZero()) return errMissingNLKey();
    if (Error err = vkaUsableLocked()) return err;
    const std::shared_ptr<vkaState> s = vka;
    if (!s->authority->KeyTrusted(k.nl.KeyID())) {
      return Errorf("this node does not have a trusted vellnet lock key");
    }
    vka::UpdateBuilder b = vka::NewUpdater(*s->authority, vka::SignerOf(k.nl));
    for (const vka::Key& key : addKeys) {
      if (Error err = b.AddKey(key)) return err;
    }
    for (const vka::Key& key : removeKeys) {
      auto id = key.ID();
      if (!id.ok()) return id.err();
      if (Error err = b.RemoveKey(id.value())) return err;
    }
    auto updates = b.Finalize(*s->storage);
    if (!updates.ok()) return updates.err();
    // Nothing to change counts as success, and no request is sent. It also guarantees that back()
    // below has an element.
    if (updates.value().empty()) return {};
    const vka::AUMHash head = s->authority->Head();
    // vkaDoRequest asserts that mu is not held.
    l.Unlock();
    auto sent = vkaDoSyncSend(k.node, head, updates.value(), true);
    l.Lock();
    if (!sent.ok()) return sent.err();
    vka::AUMHash remote;
    if (Error err = remote.UnmarshalText(sent.value().Head)) return err;
    // Control's head must now be the last update sent. If it is not, for example because another
    // node's change got there first, the caller has to retry on the new head.
    if (remote != updates.value().back().Hash()) {
      return Errorf("central vka head differs from submitted AUM, try again");
    }
    return {};
  };
  if (Error err = modify()) return Errorf("modify vellnet-lock keys: %w", err);
  return {};
}

// Asks control to disable the lock for the whole network. The local lock stays on until a network
// map reports it as disabled and vkaApplyDisablementLocked accepts the secret.
Error localBackendImpl::VellnetLockDisable(const Bytes& secret) {
  key::NodePublic nk;
  vka::AUMHash head;
  {
    MutexLock l(mu);
    nk = keysOf(pm->CurrentPrefs()).node;
    if (Error err = vkaUsableLocked()) return err;
    head = vka->authority->Head();
    // Checked locally first, so a mistyped secret is not sent.
    if (!vka->authority->ValidDisablement(secret)) return Errorf("incorrect disablement secret");
  }
  if (nk.IsZero()) return errMissingNodeKey();
  return vkaDoDisablement(nk, head, secret);
}

// Turns the lock off on this node alone, without a secret, and remembers its state IDs so that
// vkaBootstrapFromGenesisLocked refuses to enable the same lock again.
Error localBackendImpl::VellnetLockForceLocalDisable() {
  MutexLock l(mu);
  if (!vka) return errVKANotActive();
  if (vka->unverifiable()) {
    // The state IDs cannot be read from a store that does not open, so none is remembered; a
    // later map with the lock on bootstraps afresh.
    std::error_code ec;
    // There is no storage object to ask in this state, so the directory is deleted directly.
    std::filesystem::remove_all(chonkPathLocked(), ec);
    if (ec) return Errorf("deleting VKA state: %w", ErrnoErr(ec.value(), "remove"));
    vka.reset();
    return {};
  }
  const auto [id1, id2] = vka->authority->StateIDs();
  char id[48];
  std::snprintf(id, sizeof id, "%llu:%llu", static_cast<unsigned long long>(id1),
                static_cast<unsigned long long>(id2));
  std::shared_ptr<ipn::Prefs> p = pm->CurrentPrefs().AsStruct();
  // Prefs without login data get an empty record, so there is somewhere to keep the ID.
  if (!p->Persist) p->Persist = Box<persist::Persist>(persist::Persist{});
  p->Persist->DisallowedVKAStateIDs.push_back(id);
  // Saved before the store is deleted. In the other order, a failure in between would leave no
  // lock and no record, and the next map would bootstrap it again. If saving fails, the lock stays
  // as it was.
  if (Error err = pm->SetPrefs(ipn::View(std::shared_ptr<const ipn::Prefs>(p)),
                               pm->CurrentProfile().NetworkProfile())) {
    return Errorf("saving prefs: %w", err);
  }
  if (Error err = vka->storage->RemoveAll()) return Errorf("deleting VKA state: %w", err);
  vka.reset();
  return {};
}

// Lists updates from the head backwards through their parents, newest first. For a chain G, A, B
// with B as the head, a maxEntries of 2 gives B and A; zero or less gives an empty list.
Error localBackendImpl::VellnetLockLog(int maxEntries, std::vector<ipnstate::VellnetLockUpdate>& out) {
  MutexLock l(mu);
  out.clear();
  if (Error err = vkaUsableLocked()) return err;
  vka::AUMHash cur = vka->authority->Head();
  while (int(out.size()) < maxEntries) {
    auto a = vka->storage->AUM(cur);
    if (!a.ok()) {
      // A missing parent ends the list without an error, since compaction can remove old updates
      // from the store.
      if (Is(a.err(), vka::ErrNotFound())) break;
      return Errorf("reading AUM (%v): %w", cur.String(), a.err());
    }
    ipnstate::VellnetLockUpdate u;
    u.Hash = cur.b;
    u.Change = vka::String(a.value().MessageKind);
    u.Raw = a.value().Serialize();
    out.push_back(std::move(u));
    const auto [parent, ok] = a.value().Parent();
    if (!ok) break;
    cur = parent;
  }
  return {};
}

// Fetches from control the signatures that depend on keyID and checks each one against the local
// authority before returning them. A single bad entry fails the whole call, so callers do not get
// a partial list.
Result<std::vector<vkatype::MarshaledSignature>> localBackendImpl::VellnetLockAffectedSigs(
    const vkatype::KeyID& keyID) {
  key::NodePublic nk;
  {
    MutexLock l(mu);
    nk = keysOf(pm->CurrentPrefs()).node;
    if (Error err = vkaUsableLocked()) return err;
  }
  auto resp = vkaReadAffectedSigs(nk, keyID);
  if (!resp.ok()) return resp.err();
  std::vector<vkatype::MarshaledSignature> sigs =
      std::move(resp).value().Signatures.value_or(std::vector<vkatype::MarshaledSignature>{});
  MutexLock l(mu);
  // Checked again because the lock may have been disabled or replaced while the request ran
  // without mu.
  if (Error err = vkaUsableLocked()) return err;
  for (size_t i = 0; i < sigs.size(); i++) {
    vka::NodeKeySignature sig;
    if (Error err = sig.Unserialize(sigs[i])) return Errorf("failed decoding signature %d: %w", i, err);
    auto sigID = sig.UnverifiedAuthorizingKeyID();
    if (!sigID.ok()) return Errorf("extracting SigID from signature %d: %w", i, sigID.err());
    // Guards against a reply that answers for another key; the ID read here is not yet verified,
    // which the authority check below takes care of.
    if (sigID.value() != keyID) {
      return Errorf("got signature with keyID %s from request for %s", upperHex(sigID.value()),
                    upperHex(keyID));
    }
    key::NodePublic node;
    if (Error err = node.UnmarshalBinary(sig.Pubkey)) {
      return Errorf("failed decoding pubkey for signature %d: %w", i, err);
    }
    if (Error err = vka->authority->NodeKeyAuthorized(node, sigs[i])) {
      return Errorf("signature %d is not valid: %w", i, err);
    }
  }
  return sigs;
}

// Drafts an update that revokes keys retroactively, starting at forkFrom, and signs it with this
// node's key. It is neither applied nor sent: other nodes can add signatures with
// VellnetLockCosignRecoveryAUM before VellnetLockSubmitRecoveryAUM sends it.
Result<vka::AUM> localBackendImpl::VellnetLockGenerateRecoveryAUM(
    const std::vector<vkatype::KeyID>& removeKeys, const vka::AUMHash& forkFrom) {
  MutexLock l(mu);
  if (Error err = vkaUsableLocked()) return err;
  const loginKeys k = keysOf(pm->CurrentPrefs());
  if (k.nl.IsZero()) return errMissingNLKey();
  vka::AUM out;
  if (Error err = vka->authority->MakeRetroactiveRevocation(*vka->storage, removeKeys,
                                                            k.nl.KeyID(), forkFrom, out)) {
    return err;
  }
  auto sigs = k.nl.SignAUM(out.SigHash());
  if (!sigs.ok()) return Errorf("signing failed: %w", sigs.err());
  out.Signatures = std::move(sigs).value();
  return out;
}

// Takes the update by value and returns it with this node's signature added; the caller's copy
// does not change.
Result<vka::AUM> localBackendImpl::VellnetLockCosignRecoveryAUM(vka::AUM aum) {
  MutexLock l(mu);
  if (Error err = vkaUsableLocked()) return err;
  const loginKeys k = keysOf(pm->CurrentPrefs());
  if (k.nl.IsZero()) return errMissingNLKey();
  const Bytes ours = k.nl.KeyID();
  for (const vkatype::Signature& s : aum.Signatures) {
    // One key signs an update at most once, so a repeated call is refused and does not add a
    // duplicate.
    if (s.KeyID == ours) return Errorf("this node has already signed this recovery AUM");
  }
  auto sigs = k.nl.SignAUM(aum.SigHash());
  if (!sigs.ok()) return Errorf("signing failed: %w", sigs.err());
  // Appended, so the signatures of earlier signers are kept.
  for (vkatype::Signature& s : sigs.value()) aum.Signatures.push_back(std::move(s));
  return aum;
}

// Sends the update with its own hash as the head. Success means that control answered the request;
// the head in its reply is not compared.
Error localBackendImpl::VellnetLockSubmitRecoveryAUM(const vka::AUM& aum) {
  key::NodePublic nk;
  {
    MutexLock l(mu);
    if (Error err = vkaUsableLocked()) return err;
    nk = keysOf(pm->CurrentPrefs()).node;
    if (nk.IsZero()) return errMissingNodeKey();
  }
  return vkaDoSyncSend(nk, aum.Hash(), {aum}, false).err();
}

// Binds a pre-auth key to the lock: priv signs a credential for a freshly made wrapping key, and
// both are attached to the key's text. A key "abc" becomes "abc--VL", the encoded signature, "-"
// and the encoded wrapping key. The result contains a private key, so handle it as a secret.
Result<std::string> localBackendImpl::VellnetLockWrapPreauthKey(std::string_view preauthKey,
                                                           const key::NLPrivate& priv) {
  MutexLock l(mu);
  if (Error err = vkaUsableLocked()) return err;
  const key::NLPrivate wrapping = key::NewNLPrivate();
  vka::NodeKeySignature sig;
  sig.SigKind = vka::SigKind::Credential;
  sig.KeyID = priv.KeyID();
  sig.WrappingPubkey = wrapping.KeyID();
  auto signature = priv.SignNKS(sig.SigHash());
  if (!signature.ok()) return signature.err();
  sig.Signature = std::move(signature).value();
  logf("Generated vellnet-lock credential signature using %s", priv.Public().CLIString());
  std::string out(preauthKey);
  out += "--VL";
  AppendBase64(out, sig.Serialize(), Base64::RawStd);
  // The standard base64 alphabet has no "-", so this separator cannot occur inside either encoded
  // part.
  out += '-';
  AppendBase64(out, wrapping.Raw64(), Base64::RawStd);
  return out;
}

// A lock that is off or unusable is reported in the result's Error field, so callers have one
// place to look for failures.
vka::DeeplinkValidationResult localBackendImpl::VellnetLockVerifySigningDeeplink(std::string_view url) {
  MutexLock l(mu);
  if (Error err = vkaUsableLocked()) {
    vka::DeeplinkValidationResult r;
    r.Error = err.Message();
    return r;
  }
  return vka::ValidateDeeplink(*vka->authority, url);
}

}  // namespace hollin::ipnlocal
