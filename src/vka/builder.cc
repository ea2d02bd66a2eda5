/*
 * Stages key additions and removals as a run of linked updates, and separately checks
 * device-signing links. Each staged change goes through mkUpdate, which links, signs, validates
 * and applies it, so state_ and parent_ describe the chain as if the run were already committed.
 * Finalize then decides whether a checkpoint must follow and confirms that the run still starts at
 * the authority's head; nothing here writes to the store. The link check recomputes an HMAC over
 * the query values and compares it with the one in the link.
 */
#include "vka/builder.h"

#include "base/crypto/hmac.h"
#include "base/crypto/secret.h"
#include "base/http/url.h"

namespace hollin::vka {

namespace {
// Counts staged and stored updates together. With 3 staged, Finalize looks at up to 47 stored ones
// before deciding that a checkpoint is due.
constexpr size_t checkpointEvery = 50;
constexpr size_t maxKeys = 512;
}  // namespace

UpdateBuilder::UpdateBuilder(const Authority* a, Signer signer)
    : a_(a), signer_(std::move(signer)), state_(a->state()), parent_(a->Head()) {}

Error UpdateBuilder::mkUpdate(AUM update) {
  // The parent link goes in before signing and validation, so both see the update in its final
  // place in the chain.
  update.PrevAUMHash = Bytes(parent_.b.begin(), parent_.b.end());
  // Without a signer the update stays unsigned, and aumVerify rejects it until a signature is
  // added.
  if (signer_) {
    Result<std::vector<vkatype::Signature>> sigs = signer_(update.SigHash());
    if (!sigs) return Errorf("signing failed: %v", sigs.err());
    update.Signatures.insert(update.Signatures.end(), sigs->begin(), sigs->end());
  }
  if (Error err = update.StaticValidate()) return Errorf("generated update was invalid: %v", err);
  Result<State> next = state_.applyVerifiedAUM(update);
  if (!next) return Errorf("update cannot be applied: %v", next.err());
  // The members change only after every check has passed, so a failed call leaves the builder as
  // it was. The hash is taken before the update is moved into out_.
  state_ = std::move(*next);
  parent_ = update.Hash();
  out_.push_back(std::move(update));
  return {};
}

Error UpdateBuilder::AddKey(const Key& key) {
  Result<vkatype::KeyID> id = key.ID();
  if (!id) return id.err();
  // The lookup uses the staged state, so adding the same key twice through one builder fails the
  // second time, before anything is committed.
  if (state_.GetKey(*id)) return Errorf("cannot add key vlpub:%x: already exists", key.Public);
  // With 511 keys one more is accepted; with 512 the call fails.
  if (state_.Keys.size() >= maxKeys) {
    return Errorf("cannot add key vlpub:%x: maximum number of keys reached", key.Public);
  }
  AUM u;
  u.MessageKind = AUMKind::AddKey;
  u.Key = key.Clone();
  return mkUpdate(std::move(u));
}

Error UpdateBuilder::RemoveKey(std::span<const uint8_t> keyID) {
  // Keys staged earlier by this builder can be removed too, because state_ already holds them.
  Result<Key> k = state_.GetKey(keyID);
  if (!k) return Errorf("failed reading key %x: %v", Bytes(keyID.begin(), keyID.end()), k.err());
  AUM u;
  u.MessageKind = AUMKind::RemoveKey;
  u.KeyID = Bytes(keyID.begin(), keyID.end());
  return mkUpdate(std::move(u));
}

Error UpdateBuilder::generateCheckpoint() {
  // Replays the staged updates from the authority's state to get the full state that the
  // checkpoint will carry.
  State s = a_->state();
  for (size_t i = 0; i < out_.size(); i++) {
    Result<State> next = s.applyVerifiedAUM(out_[i]);
    if (!next) return Errorf("applying update %d: %v", i, next.err());
    s = std::move(*next);
  }
  // The snapshot names no last update: the checkpoint's own hash cannot be known before it is
  // built, and computeStateAt fills it in on loading.
  s.LastAUMHash.reset();
  AUM cp;
  cp.MessageKind = AUMKind::Checkpoint;
  cp.State = std::move(s);
  return mkUpdate(std::move(cp));
}

Result<std::vector<AUM>> UpdateBuilder::Finalize(Chonk& store) {
  bool needCheckpoint = true;
  AUMHash cursor = a_->Head();
  // Starts from the number of staged updates and walks back from the head. With 50 or more staged
  // the loop body does not run and a checkpoint is added.
  for (size_t n = out_.size(); n < checkpointEvery; n++) {
    Result<AUM> a = store.AUM(cursor);
    if (!a) {
      // The stored history ends before the limit is reached, so the chain is still short.
      if (a.err() == ErrNotFound()) {
        needCheckpoint = false;
        break;
      }
      return Errorf("reading AUM (%v): %v", cursor, a.err());
    }
    auto [parent, ok] = a->Parent();
    if (a->MessageKind == AUMKind::Checkpoint || !ok) {
      needCheckpoint = false;
      break;
    }
    cursor = parent;
  }
  if (needCheckpoint) {
    if (Error err = generateCheckpoint()) return Errorf("generating checkpoint: %v", err);
  }
  if (!out_.empty()) {
    // Comparing the first update is enough, since mkUpdate links each later one to the update
    // before it.
    const AUMHash base = out_[0].Parent().first;
    if (base != a_->Head()) {
      return Errorf("updates no longer apply to head: based on %x but head is %x", base,
                    a_->Head());
    }
  }
  return out_;
}

std::array<uint8_t, 32> generateHMAC(const Authority& a, std::string_view nk, std::string_view vp,
                                     std::string_view dn, std::string_view os,
                                     std::string_view em) {
  const uint64_t id = a.StateIDs().first;
  std::array<uint8_t, 8> key;
  // The key is the first state ID in little-endian order: 0x0102 gives the bytes 02 01 followed by
  // six zeros.
  for (size_t i = 0; i < 8; i++) key[i] = static_cast<uint8_t>(id >> (8 * i));
  crypto::HmacSha256Hasher h(key);
  // The order of the parts is part of the link format; a different order gives another HMAC for
  // the same values.
  for (std::string_view part : {nk, vp, dn, os, em}) h.Update(AsBytes(part));
  std::array<uint8_t, 32> out;
  h.Final(out);
  return out;
}

DeeplinkValidationResult ValidateDeeplink(const Authority& a, std::string_view raw) {
  DeeplinkValidationResult bad;
  auto fail = [&](std::string msg) {
    bad.Error = std::move(msg);
    return bad;
  };
  Result<http::URL> u = http::URL::Parse(raw);
  if (!u) return fail(u.err().Message());
  if (u->Scheme != "corvane") return fail(Sprintf("unhandled scheme %s, expected %s", u->Scheme, "corvane"));
  if (u->Host != "sign-device") {
    return fail(Sprintf("unhandled host %s, expected %s", u->Host, "sign-device"));
  }
  const std::string path = u->EscapedPath();
  std::vector<std::string_view> parts;
  // Splits on every slash and keeps empty pieces, so "/v1/" gives "", "v1" and "", the three parts
  // required below, while "/v1" gives two and is refused. The pieces point into path, which must
  // outlive them.
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    parts.push_back(std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 3) return fail("invalid path components number found");
  if (parts[1] != "v1") {
    return fail(Sprintf("expected v1 deeplink version, found something else: %s", parts[1]));
  }
  const http::Values q = u->Query();
  const std::string nk = q.Get("nk"), vp = q.Get("vp"), dn = q.Get("dn"), os = q.Get("os"),
                    em = q.Get("em"), hm = q.Get("hm");
  if (nk.empty()) return fail("missing nk (NodeKey) query parameter");
  if (vp.empty()) return fail("missing vp (VLPub) query parameter");
  if (dn.empty()) return fail("missing dn (DeviceName) query parameter");
  // The os value has no such check: when empty it adds no bytes to the HMAC.
  if (em.empty()) return fail("missing em (EmailAddress) query parameter");
  if (hm.empty()) return fail("missing hm (HMAC) query parameter");
  const std::array<uint8_t, 32> want = generateHMAC(a, nk, vp, dn, os, em);
  Result<Bytes> got = HexDecode(hm);
  if (!got) return fail("could not hex-decode hmac");
  // The length is compared first; the constant-time comparison then does not reveal through its
  // timing how many leading bytes match.
  if (got->size() != want.size() || !crypto::ConstantTimeEqual(*got, want)) {
    return fail("hmac authentication failed");
  }
  DeeplinkValidationResult ok;
  ok.IsValid = true;
  ok.NodeKey = nk;
  ok.VLPub = vp;
  ok.DeviceName = dn;
  ok.OSName = os;
  ok.EmailAddress = em;
  return ok;
}

}  // namespace hollin::vka
