// Datagrams as the receive path meets them: classified, parsed, MAC-checked and consumed by a
// responder with a fixed key, an initiator waiting for a response, a cookie generator and a
// keypair's transport and replay checks. Nothing may crash, and parsing round-trips.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wireguard/device/cookie.h"
#include "wireguard/device/indextable.h"
#include "wireguard/device/keypair.h"
#include "wireguard/device/noise.h"

using namespace hollin;
using namespace hollin::device;

namespace {

void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

NoisePrivateKey Key(uint8_t seed) {
  std::array<uint8_t, 32> b;
  for (size_t i = 0; i < 32; i++) b[i] = uint8_t(seed * 29 + i);
  return NoisePrivateKey(std::span<const uint8_t, 32>(b));
}

template <class M>
void RoundTrip(std::span<const uint8_t> in) {
  std::optional<M> m = M::Unmarshal(in);
  if (!m.has_value()) Fail("a message of the right size does not parse");
  if (std::memcmp(m->Bytes().data(), in.data(), in.size()) != 0) Fail("parse does not round-trip");
}

struct World {
  FakeClock clock;
  NoiseEnv env;
  StaticIdentity self = StaticIdentity::From(Key(1)), peer = StaticIdentity::From(Key(2));
  Handshake hs;  // ours, with an initiation of ours in flight
  IndexTable<int> table;
  CookieChecker checker{clock};
  CookieGenerator generator{clock};
  std::shared_ptr<Keypair> keypair;

  World() {
    env.clock = &clock;
    hs.remoteStatic = peer.publicKey;
    hs.Precompute(self.privateKey);
    checker.Init(self.publicKey);
    generator.Init(peer.publicKey);
    auto idx = table.For(2, &hs);
    std::array<uint8_t, MessageInitiationSize> sent =
        CreateMessageInitiation(env, self, hs, idx)->Bytes();
    generator.AddMacs(sent);
    std::array<uint8_t, 32> k{};
    keypair = std::make_shared<Keypair>(*crypto::ChaCha20Poly1305::New(k),
                                        *crypto::ChaCha20Poly1305::New(k));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World;
  const std::span<const uint8_t> in(data, size);
  const Handshake saved = w->hs;
  switch (ClassifyMessage(in)) {
    case MessageInitiationType: {
      RoundTrip<MessageInitiation>(in);
      (void)w->checker.CheckMAC1(in);
      (void)w->checker.CheckMAC2(in, in.first(6));
      MessageInitiation m = *MessageInitiation::Unmarshal(in);
      std::optional<InitiationStatic> p = ConsumeInitiationStatic(w->env, w->self, m);
      if (p.has_value()) {
        Handshake h = saved;
        (void)ConsumeInitiationWithPeer(w->env, h, m, *p);
      }
      break;
    }
    case MessageResponseType: {
      RoundTrip<MessageResponse>(in);
      MessageResponse m = *MessageResponse::Unmarshal(in);
      if (ConsumeMessageResponse(w->env, w->self, w->hs, m)) Fail("a forged response was accepted");
      w->hs = saved;
      break;
    }
    case MessageCookieReplyType: {
      RoundTrip<MessageCookieReply>(in);
      (void)w->generator.ConsumeReply(*MessageCookieReply::Unmarshal(in));
      break;
    }
    case MessageTransportType: {
      std::vector<uint8_t> plain(size - MessageTransportSize);
      if (OpenTransport(plain, *w->keypair, in).ok()) {
        (void)w->keypair->replayFilter.ValidateCounter(
            GetUint64LE(data + MessageTransportOffsetCounter), ~uint64_t(0) - 8193);
      }
      break;
    }
    default:
      break;
  }
  return 0;
}
