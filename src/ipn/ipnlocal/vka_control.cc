// The network-lock requests to the coordination server, sent over the control channel.
#include <cassert>

#include "base/io/io.h"
#include "base/json/json.h"
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/vka.h"
#include "util/httpbody/httpbody.h"

namespace hollin::ipnlocal {

namespace {

// This is 512 MiB (512 * 1024 * 1024). Requests that pass a limit of 0 are held to
// httpbody::DefaultMaxSize instead.
constexpr int64_t kLargeReply = 536870912;  // replies that can carry many updates or signatures

// Reads the whole body, failing once it passes limit.
Result<std::string> readCapped(net::Reader& body, int64_t limit) {
  std::string out;
  uint8_t buf[16384];
  for (;;) {
    auto n = body.Read(buf);
    if (!n.ok()) {
      if (Is(n.err(), io::ErrEOF())) return out;
      return n.err();
    }
    // A read of zero bytes without an error does not end the body; the loop succeeds only on
    // ErrEOF.
    if (n.value() == 0) continue;
    // The check comes before the append, so out never grows past limit, and a body of exactly
    // limit bytes passes. With a limit of 10 and 8 bytes held, a read of 2 is accepted and a read
    // of 3 fails.
    if (int64_t(out.size() + n.value()) > limit) {
      return Errorf("%w: limit %d bytes", httpbody::ErrBodyTooLarge(), limit);
    }
    out.append(reinterpret_cast<const char*>(buf), n.value());
  }
}

}  // namespace

// When vkaNoiseForTest is set it answers in place of the control channel, and since vkaDoRequest
// sends through here, that covers all requests below.
Result<http::ResponsePtr> localBackendImpl::vkaNoiseRequest(http::RequestPtr req) {
  if (vkaNoiseForTest) return vkaNoiseForTest(std::move(req));
  return DoNoiseRequest(std::move(req));
}

// The common path of the requests below: encode reqRecord, send it, read the reply under a cap and
// decode it into Resp. It waits on the network, so mu must not be held. Callers that need mu
// release it first and have to check afterwards that the state they worked from is still current.
// The template is defined in this source file, so code elsewhere goes through the plain methods
// below.
template <class Resp, class Req>
Result<Resp> localBackendImpl::vkaDoRequest(std::string_view path, const Req& reqRecord,
                                        int64_t limit) {
  assert(!mu.HeldByCurrentThread());
  std::string body;
  if (Error err = json::AppendMarshal(body, reqRecord)) return Errorf("encoding request: %v", err);
  body += '\n';
  CancelContext cc = WithTimeout(Background(), std::chrono::seconds(60), clock_);
  // Cancels on every return path, but not before the body has been read, since the context covers
  // the reading too.
  struct cancelOnReturn {
    CancelFunc& f;
    ~cancelOnReturn() { f(); }
  } cancel{cc.cancel};
  // A nonzero limit is put into the context and also enforced by readCapped below; 0 leaves the
  // context as it is and makes readCapped use the default.
  Context ctx = limit ? httpbody::WithMaxSize(cc.ctx, limit) : cc.ctx;
  if (Error err = ctx.Err()) return Errorf("ctx: %w", err);
  // The host is a placeholder: the request travels over the control channel, so only the path
  // selects the operation.
  auto req = http::NewRequest(ctx, "GET", "https://unused" + std::string(path), std::move(body));
  if (!req.ok()) return Errorf("req: %w", req.err());
  auto resp = vkaNoiseRequest(std::move(req).value());
  if (!resp.ok()) return Errorf("resp: %w", resp.err());
  http::Response& r = *resp.value();
  const int64_t cap = limit ? limit : httpbody::DefaultMaxSize;
  // The body is read before the status is looked at, so the text of a refusal can go into the
  // error. A failed read is reported as such only for status 200; otherwise the status error just
  // carries no text.
  Result<std::string> data = r.Body ? readCapped(*r.Body, cap) : Result<std::string>(std::string());
  if (r.Body) (void)r.Body->Close();
  if (r.StatusCode != 200) {
    return Errorf("request returned (%d): %s", r.StatusCode,
                  data.ok() ? data.value() : std::string());
  }
  if (!data.ok()) return Errorf("decoding JSON: %w", data.err());
  Resp out;
  if (Error err = json::Unmarshal(data.value(), out)) return Errorf("decoding JSON: %w", err);
  return out;
}

// One request serves both directions of a switch: vkaSyncIfNeeded takes the genesis from the reply
// to turn the lock on, or the disablement secret to turn it off. It passes a zero head when no
// lock is on locally, and Head is then left unset.
Result<vellcfg::VKABootstrapResponse> localBackendImpl::vkaFetchBootstrap(const key::NodePublic& nk,
                                                                      const vka::AUMHash& head) {
  vellcfg::VKABootstrapRequest req;
  req.Version = vkaCapVersion;
  req.NodeKey = nk;
  if (!head.IsZero()) req.Head = head.String();
  return vkaDoRequest<vellcfg::VKABootstrapResponse>("/machine/vka/bootstrap", req, 0);
}

Result<vellcfg::VKASyncOfferResponse> localBackendImpl::vkaDoSyncOffer(const key::NodePublic& nk,
                                                                   const vka::SyncOffer& offer) {
  auto [head, ancestors] = vka::FromSyncOffer(offer);
  vellcfg::VKASyncOfferRequest req;
  req.Version = vkaCapVersion;
  req.NodeKey = nk;
  req.Head = std::move(head);
  req.Ancestors = std::move(ancestors);
  return vkaDoRequest<vellcfg::VKASyncOfferResponse>("/machine/vka/sync/offer", req, kLargeReply);
}

// What head means depends on the caller: vkaSyncLocked passes its head after applying control's
// updates, VellnetLockModify the head its new updates build on, and VellnetLockSubmitRecoveryAUM
// the hash of the submitted AUM itself.
Result<vellcfg::VKASyncSendResponse> localBackendImpl::vkaDoSyncSend(
    const key::NodePublic& nk, const vka::AUMHash& head, const std::vector<vka::AUM>& missing,
    bool interactive) {
  vellcfg::VKASyncSendRequest req;
  req.Version = vkaCapVersion;
  req.NodeKey = nk;
  req.Head = head.String();
  // Creates the list even when missing is empty, so the request carries an empty list and not an
  // absent one.
  req.MissingAUMs.emplace();
  for (const vka::AUM& a : missing) req.MissingAUMs->push_back(a.Serialize());
  req.Interactive = interactive;
  return vkaDoRequest<vellcfg::VKASyncSendResponse>("/machine/vka/sync/send", req, 0);
}

Result<vellcfg::VKAInitBeginResponse> localBackendImpl::vkaInitBegin(const key::NodePublic& nk,
                                                                 const vka::AUM& genesis) {
  vellcfg::VKAInitBeginRequest req;
  req.Version = vkaCapVersion;
  req.NodeKey = nk;
  req.GenesisAUM = genesis.Serialize();
  return vkaDoRequest<vellcfg::VKAInitBeginResponse>("/machine/vka/init/begin", req, kLargeReply);
}

// Completes what vkaInitBegin started, with one signature for each node that its reply listed. The
// content of the reply is dropped, but it must still decode, because a decoding failure is
// returned as an error.
Error localBackendImpl::vkaInitFinish(const key::NodePublic& nk,
                                  std::map<vellcfg::NodeID, vkatype::MarshaledSignature> sigs,
                                  const Bytes& supportDisablement) {
  vellcfg::VKAInitFinishRequest req;
  req.Version = vkaCapVersion;
  req.NodeKey = nk;
  req.Signatures = std::move(sigs);
  req.SupportDisablement = supportDisablement;
  return vkaDoRequest<vellcfg::VKAInitFinishResponse>("/machine/vka/init/finish", req, 0).err();
}

Error localBackendImpl::vkaDoDisablement(const key::NodePublic& nk, const vka::AUMHash& head,
                                     const Bytes& secret) {
  vellcfg::VKADisableRequest req;
  req.Version = vkaCapVersion;
  req.NodeKey = nk;
  req.Head = head.String();
  req.DisablementSecret = secret;
  return vkaDoRequest<vellcfg::VKADisableResponse>("/machine/vka/disable", req, 0).err();
}

Error localBackendImpl::vkaSubmitSignature(const key::NodePublic& nk,
                                       const vkatype::MarshaledSignature& sig) {
  vellcfg::VKASubmitSignatureRequest req;
  req.Version = vkaCapVersion;
  req.NodeKey = nk;
  req.Signature = sig;
  return vkaDoRequest<vellcfg::VKASubmitSignatureResponse>("/machine/vka/sign", req, 0).err();
}

// The signatures are returned as received; VellnetLockAffectedSigs verifies them before passing
// them on.
Result<vellcfg::VKASignaturesUsingKeyResponse> localBackendImpl::vkaReadAffectedSigs(
    const key::NodePublic& nk, const vkatype::KeyID& keyID) {
  vellcfg::VKASignaturesUsingKeyRequest req;
  req.Version = vkaCapVersion;
  req.NodeKey = nk;
  req.KeyID = keyID;
  return vkaDoRequest<vellcfg::VKASignaturesUsingKeyResponse>("/machine/vka/affected-sigs", req,
                                                              kLargeReply);
}

Result<vka::NodeKeySignature> signNodeKey(const vellcfg::VKASignInfo& si,
                                          const key::NLPrivate& nl) {
  vka::NodeKeySignature sig;
  sig.SigKind = vka::SigKind::Direct;
  sig.Pubkey = si.NodePublic.MarshalBinary();
  sig.KeyID = nl.KeyID();
  // The rotation key becomes the wrapping key of a direct signature, which is what rotationTracker
  // later groups competing nodes by.
  sig.WrappingPubkey = si.RotationPubkey;
  // The hash is taken after the other fields are set, so set any new field above this line.
  auto signature = nl.SignNKS(sig.SigHash());
  if (!signature.ok()) return signature.err();
  sig.Signature = std::move(signature).value();
  return sig;
}

}  // namespace hollin::ipnlocal
