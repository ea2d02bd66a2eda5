/*
 * Plays the answering side of one handshake and then exchanges sealed records. RespondIK repeats
 * the initiator's hashing and key mixing in a Symmetric, so opening a field also checks everything
 * hashed before it; steps out of order make the next Decrypt fail. The final chaining key is split
 * into one key per direction, which RecordPeer takes together with the connection. From then on
 * both ends must count records alike, since the counter is not sent.
 */
#include "support/controlserver/noise_responder.h"

#include <cstring>

#include "base/crypto/blake2s.h"
#include "base/crypto/hkdf.h"
#include "base/crypto/x25519.h"
#include "base/fmt.h"
#include "base/net/io.h"

namespace hollin::testsupport {

namespace {

using Key32 = std::array<uint8_t, 32>;

std::span<const uint8_t> str(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The Noise CipherState/SymmetricState pair, responder flavour.
struct Symmetric {
  Key32 h{}, ck{}, k{};
  bool hasKey = false;
  uint64_t n = 0;

  explicit Symmetric(std::string_view name) {
    // A short name is zero-padded, a longer one hashed. The name RespondIK passes has 33
    // characters, so it is hashed.
    if (name.size() <= 32) {
      std::memcpy(h.data(), name.data(), name.size());
    } else {
      h = crypto::Blake2s256(str(name));
    }
    ck = h;
  }
  void MixHash(std::span<const uint8_t> d) {
    crypto::Blake2s b;
    b.Update(h).Update(d);
    b.Final(h);
  }
  // Derives the next chaining key and a fresh cipher key from the old chaining key and the shared
  // secret. The nonce counter can restart at 0 because the key is new.
  Error MixKey(std::span<const uint8_t, 32> priv, std::span<const uint8_t, 32> pub) {
    Key32 dh;
    if (Error e = crypto::X25519(dh, priv, pub)) return e;
    Key32 nck;
    crypto::NoiseHkdf(nck, k, ck, dh);
    ck = nck;
    hasKey = true;
    n = 0;
    return {};
  }
  // Noise's nonce encoding for handshake messages is irrelevant here: each key seals once, n=0.
  std::array<uint8_t, 12> nonce() const { return BigEndianNonce(n); }
  // Needs at least the 16 tag bytes, or the output size wraps. RespondIK passes 48 and 16.
  Result<std::string> Decrypt(std::span<const uint8_t> ct) {
    auto c = crypto::ChaCha20Poly1305::New(k);
    if (!c.ok()) return c.err();
    std::string out(ct.size() - 16, '\0');
    auto r = c->Open(net::AsMutableBytes(out), nonce(), ct, h);
    if (!r.ok()) return r.err();
    n++;
    // The ciphertext is hashed, and only after opening: the sender sealed with the hash as it
    // stood before this field.
    MixHash(ct);
    return out;
  }
  Result<std::string> Encrypt(std::span<const uint8_t> pt) {
    auto c = crypto::ChaCha20Poly1305::New(k);
    if (!c.ok()) return c.err();
    std::string out(pt.size() + 16, '\0');
    auto r = c->Seal(net::AsMutableBytes(out), nonce(), pt, h);
    if (!r.ok()) return r.err();
    n++;
    MixHash(str(out));
    return out;
  }
};

}  // namespace

// Four zero bytes, then the counter, high byte first: 258 gives 1 in byte 10 and 2 in byte 11.
std::array<uint8_t, 12> BigEndianNonce(uint64_t counter) {
  std::array<uint8_t, 12> b{};
  for (int i = 0; i < 8; i++) b[11 - i] = uint8_t(counter >> (8 * i));
  return b;
}

Result<ResponderResult> RespondIK(std::span<const uint8_t> msg, const key::MachinePrivate& serverKey,
                                  uint16_t wantVersion) {
  // 101 is a 5-byte header, the 32-byte ephemeral key, the sealed static key (32 + 16) and the tag
  // of an empty payload (16). The header's length field counts the 96 after it.
  if (msg.size() != 101) return Errorf("initiation is %d bytes, want 101", int(msg.size()));
  uint16_t version = uint16_t(msg[0] << 8 | msg[1]);
  if (version != wantVersion) return Errorf("version %d, want %d", int(version), int(wantVersion));
  if (msg[2] != 1 || msg[3] != 0 || msg[4] != 96) return NewError("bad initiation header");

  Bytes sRaw = serverKey.UntypedBytes();
  Key32 s;
  std::memcpy(s.data(), sRaw.data(), 32);
  Key32 sPub;
  crypto::X25519Base(sPub, s);

  Symmetric st("Noise_IK_25519_ChaChaPoly_BLAKE2s");
  // The version is part of the hashed text, so an initiator that hashed another one fails at the
  // first Decrypt.
  st.MixHash(str("Corvane Control Protocol v" + std::to_string(version)));
  st.MixHash(sPub);  // pre-message: <- s

  // -> e, es, s, ss
  Key32 re;
  std::memcpy(re.data(), msg.data() + 5, 32);
  st.MixHash(re);
  if (Error e = st.MixKey(s, re)) return Errorf("es: %w", e);
  auto rsText = st.Decrypt(msg.subspan(37, 48));
  if (!rsText.ok()) return Errorf("decrypting machine key: %w", rsText.err());
  Key32 rs;
  std::memcpy(rs.data(), rsText->data(), 32);
  // The payload key now depends on the client's static key too, so opening the empty payload
  // proves that the sender holds its private half.
  if (Error e = st.MixKey(s, rs)) return Errorf("ss: %w", e);
  auto payload = st.Decrypt(msg.subspan(85, 16));
  if (!payload.ok()) return Errorf("decrypting payload: %w", payload.err());

  // <- e, ee, se
  key::MachinePrivate eph = key::NewMachine();
  Bytes eRaw = eph.UntypedBytes();
  Key32 e;
  std::memcpy(e.data(), eRaw.data(), 32);
  Key32 ePub;
  crypto::X25519Base(ePub, e);
  ResponderResult out;
  // Type 2 and a big-endian length of 48: 32 bytes of ephemeral key and a 16-byte tag, 51 with the
  // header.
  out.response[0] = 2;
  out.response[1] = 0;
  out.response[2] = 48;
  std::memcpy(out.response.data() + 3, ePub.data(), 32);
  st.MixHash(ePub);
  if (Error err = st.MixKey(e, re)) return Errorf("ee: %w", err);
  if (Error err = st.MixKey(e, rs)) return Errorf("se: %w", err);
  auto tag = st.Encrypt({});
  if (!tag.ok()) return tag.err();
  std::memcpy(out.response.data() + 35, tag->data(), 16);

  // Taken after Encrypt, so that it covers the response's tag as well.
  out.handshakeHash = st.h;
  // Split: the initiator sends with the first key.
  crypto::NoiseHkdf(out.rxKey, out.txKey, st.ck, {});
  out.clientMachineKey = key::MachinePublicFromRaw32(rs);
  out.version = version;
  crypto::Wipe(s);
  crypto::Wipe(e);
  return out;
}

RecordPeer::RecordPeer(net::ConnPtr conn, std::span<const uint8_t, 32> rxKey,
                       std::span<const uint8_t, 32> txKey)
    : conn_(std::move(conn)) {
  std::memcpy(rxKey_.data(), rxKey.data(), 32);
  std::memcpy(txKey_.data(), txKey.data(), 32);
  rx_.emplace(*crypto::ChaCha20Poly1305::New(rxKey_));
  tx_.emplace(*crypto::ChaCha20Poly1305::New(txKey_));
}

// Key and counter come from the caller and no connection state changes, so a test can repeat or
// skip a counter.
std::string RecordPeer::Seal(std::span<const uint8_t, 32> key, uint64_t counter,
                             std::span<const uint8_t> p) {
  auto c = crypto::ChaCha20Poly1305::New(key);
  if (!c.ok()) Fatal("test key");
  std::string rec(3 + p.size() + 16, '\0');
  rec[0] = 4;
  // The length includes the tag but not the header: 300 bytes of p give 316, sent as 1 and 60.
  rec[1] = char((p.size() + 16) >> 8);
  rec[2] = char(p.size() + 16);
  auto r = c->Seal(net::AsMutableBytes(rec).subspan(3), BigEndianNonce(counter), p);
  if (!r.ok()) Fatal("test seal");
  return rec;
}

Error RecordPeer::WriteRecord(std::span<const uint8_t> p) {
  std::string rec(3 + p.size() + 16, '\0');
  rec[0] = 4;
  rec[1] = char((p.size() + 16) >> 8);
  rec[2] = char(p.size() + 16);
  // The counter moves on even if sealing or writing fails. No lock is taken, so calls must not
  // overlap.
  auto r = tx_->Seal(net::AsMutableBytes(rec).subspan(3), BigEndianNonce(txCounter_++), p);
  if (!r.ok()) return r.err();
  return net::WriteAll(*conn_, str(rec));
}

Result<std::string> RecordPeer::ReadRecord() {
  uint8_t hdr[3];
  if (Error e = net::ReadFull(*conn_, hdr)) return e;
  if (hdr[0] != 4) return Errorf("record type %d", int(hdr[0]));
  size_t n = size_t(hdr[1]) << 8 | hdr[2];
  std::string ct(n, '\0');
  if (Error e = net::ReadFull(*conn_, net::AsMutableBytes(ct))) return e;
  // Checked before the subtraction below, which would wrap for a shorter record.
  if (n < 16) return NewError("record too short");
  std::string pt(n - 16, '\0');
  auto r = rx_->Open(net::AsMutableBytes(pt), BigEndianNonce(rxCounter_++), str(ct));
  if (!r.ok()) return r.err();
  return pt;
}

}  // namespace hollin::testsupport
