// The network-lock routes: status and log, initialisation, signing, key changes, disabling,
// wrapped pre-auth keys, signing deep links and the three recovery steps.
#include <climits>

#include "base/io/io.h"
#include "base/strconv.h"
#include "ipn/localapi/internal.h"
#include "types/key/nl.h"

namespace hollin::localapi::detail {
namespace {

// This is 1,048,576 bytes. Going past it raises no error: a body one byte longer simply loses its
// last byte. Use readBody's limit instead where a long body has to be refused.
constexpr int64_t kCutAt = 1 << 20;  // longer secrets and records are cut here

struct signRequest {
  key::NodePublic NodeKey;
  Bytes RotationPublic;
  HOLLIN_RECORD(signRequest, "localapi.signRequest", HOLLIN_FIELD(NodeKey),
                HOLLIN_FIELD(RotationPublic))
};

// The three members go to VellnetLockInit in this order.
struct initRequest {
  std::vector<vka::Key> Keys;
  std::vector<Bytes> DisablementValues;
  Bytes SupportDisablement;
  HOLLIN_RECORD(initRequest, "localapi.initRequest", HOLLIN_FIELD(Keys),
                HOLLIN_FIELD(DisablementValues), HOLLIN_FIELD(SupportDisablement))
};

struct modifyRequest {
  std::vector<vka::Key> AddKeys;
  std::vector<vka::Key> RemoveKeys;
  HOLLIN_RECORD(modifyRequest, "localapi.modifyRequest", HOLLIN_FIELD(AddKeys),
                HOLLIN_FIELD(RemoveKeys))
};

// VKAKey arrives as text and is parsed into a private key by the handler, while CVKey is passed on
// as it came.
struct wrapRequest {
  std::string CVKey;
  std::string VKAKey;
  HOLLIN_RECORD(wrapRequest, "localapi.wrapRequest", HOLLIN_FIELD(CVKey), HOLLIN_FIELD(VKAKey))
};

struct verifyRequest {
  std::string URL;
  HOLLIN_RECORD(verifyRequest, "localapi.verifyRequest", HOLLIN_FIELD(URL))
};

// ForkFrom is the text form of an update hash. Empty is allowed and leaves the choice of fork
// point to the backend.
struct recoveryRequest {
  std::vector<Bytes> Keys;
  std::string ForkFrom;
  HOLLIN_RECORD(recoveryRequest, "localapi.recoveryRequest", HOLLIN_FIELD(Keys),
                HOLLIN_FIELD(ForkFrom))
};

// Members of a local-disable request are ignored; only its shape is checked.
struct anyObject {
  HOLLIN_RECORD(anyObject, "localapi.anyObject")
};

// The request body. limit > 0 fails a longer body; cut > 0 stops reading there.
Result<std::string> readBody(http::ResponseWriter& w, http::Request& r, int64_t limit = 0,
                             int64_t cut = 0) {
  // A missing body is not an error here. JSON routes see empty text at the decoding step, and raw
  // routes pass on an empty value.
  if (!r.Body) return std::string();
  // Tested before cut, so cut has no effect when both are given.
  if (limit > 0) {
    http::BodyPtr b = http::MaxBytesReader(&w, r.Body, limit);
    return io::ReadAll(*b);
  }
  if (cut > 0) {
    // The reader reports a normal end of input after cut bytes, so ReadAll succeeds and the caller
    // can't tell that anything was dropped.
    io::LimitedReader lr(*r.Body, cut);
    return io::ReadAll(lr);
  }
  return io::ReadAll(*r.Body);
}

// Returns an Error that is true on failure, so "if (decodeBody(...))" in the handlers is the
// failing branch. With limit left at 0 the body is read whole, whatever its length.
template <class T>
Error decodeBody(http::ResponseWriter& w, http::Request& r, T& out, int64_t limit = 0) {
  auto body = readBody(w, r, limit);
  if (!body.ok()) return body.err();
  return json::Unmarshal(body.value(), out);
}

// Indented with tabs and without a trailing newline.
template <class T>
void writeVKAJSON(http::ResponseWriter& w, const T& v) {
  json::EncodeOptions o;
  o.indent = "\t";
  auto out = json::MarshalWith(v, o);
  // Encoding finishes before the content type is set, so a failure can still be sent as a 500.
  if (!out.ok()) return replyError(w, "JSON encoding error", 500);
  w.Header().Set("Content-Type", "application/json");
  (void)net::WriteString(w, out.value());
}

// The list replies are arrays even when empty.
template <class T>
void writeVKAList(http::ResponseWriter& w, const std::vector<T>& v) {
  // An empty vector bypasses the encoder and is written out literally, which keeps clients from
  // having to handle null.
  if (!v.empty()) return writeVKAJSON(w, v);
  w.Header().Set("Content-Type", "application/json");
  (void)net::WriteString(w, "[]");
}

void writeAUM(http::ResponseWriter& w, const vka::AUM& a) {
  w.Header().Set("Content-Type", "application/octet-stream");
  // The bytes need a named variable: the view passed to WriteString only points at them, so they
  // must live until that call returns.
  const Bytes b = a.Serialize();
  (void)net::WriteString(w, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

void serveVKAStatus(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitRead) return replyError(w, "lock status access denied", 403);
  if (r.Method != "GET") return replyError(w, "use GET", 405);
  writeVKAJSON(w, h.LocalBackend()->VellnetLockStatus());
}

void serveVKASign(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "lock sign access denied", 403);
  if (r.Method != "POST") return replyError(w, "use POST", 405);
  signRequest req;
  // The decoding error itself is dropped and the client gets a fixed text. The other JSON routes
  // here do the same.
  if (decodeBody(w, r, req)) return replyError(w, "invalid JSON body", 400);
  if (Error err = h.LocalBackend()->VellnetLockSign(req.NodeKey, req.RotationPublic)) {
    return replyError(w, "signing failed: " + err.Message(), 500);
  }
  w.WriteHeader(200);
}

// On success the reply is the lock status, fetched after the initialisation so that it shows the
// new state and saves the client a second request.
void serveVKAInit(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "lock init access denied", 403);
  if (r.Method != "POST") return replyError(w, "use POST", 405);
  initRequest req;
  if (decodeBody(w, r, req)) return replyError(w, "invalid JSON body", 400);
  const BackendPtr& b = h.LocalBackend();
  // Comes after decoding, so a malformed body gets 400 even on a plan without the feature. It must
  // stay ahead of VellnetLockInit, which makes the change.
  if (!b->VellnetLockAllowed()) {
    return replyError(w, "Vellnet Lock is not supported on your pricing plan", 403);
  }
  if (Error err = b->VellnetLockInit(req.Keys, req.DisablementValues, req.SupportDisablement)) {
    return replyError(w, "initialization failed: " + err.Message(), 500);
  }
  writeVKAJSON(w, b->VellnetLockStatus());
}

void serveVKAModify(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "vellnet-lock modify access denied", 403);
  if (r.Method != "POST") return replyError(w, "use POST", 405);
  modifyRequest req;
  if (decodeBody(w, r, req)) return replyError(w, "invalid JSON body", 400);
  if (Error err = h.LocalBackend()->VellnetLockModify(req.AddKeys, req.RemoveKeys)) {
    return replyError(w, "vellnet-lock modify failed: " + err.Message(), 500);
  }
  // 204 means success with no body, so a client wanting the new state has to ask for the status.
  w.WriteHeader(204);
}

void serveVKAWrapPreauthKey(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "vellnet-lock modify access denied", 403);
  if (r.Method != "POST") return replyError(w, "use POST", 405);
  wrapRequest req;
  key::NLPrivate priv;
  // The order matters: the key is parsed only after decoding succeeded, because || stops at the
  // first failure. A body over 12288 bytes, broken JSON and a bad key all give the same 400.
  if (decodeBody(w, r, req, 12288) || priv.UnmarshalText(req.VKAKey)) {
    return replyError(w, "invalid JSON body", 400);
  }
  auto wrapped = h.LocalBackend()->VellnetLockWrapPreauthKey(req.CVKey, priv);
  if (!wrapped.ok()) return replyError(w, wrapped.err().Message(), 500);
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  (void)net::WriteString(w, wrapped.value());
}

// Read permission is enough, as the link is examined and nothing is signed. There is no error
// branch: the verdict on the link is part of the JSON reply.
void serveVKAVerifySigningDeeplink(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitRead) return replyError(w, "signing deeplink verification access denied", 403);
  if (r.Method != "POST") return replyError(w, "use POST", 405);
  verifyRequest req;
  if (decodeBody(w, r, req)) return replyError(w, "invalid JSON for verifyRequest body", 400);
  writeVKAJSON(w, h.LocalBackend()->VellnetLockVerifySigningDeeplink(req.URL));
}

void serveVKADisable(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "vellnet-lock modify access denied", 403);
  if (r.Method != "POST") return replyError(w, "use POST", 405);
  // The body is the raw secret, not JSON, and it isn't trimmed, so a trailing newline would become
  // part of it.
  auto secret = readBody(w, r, 0, kCutAt);
  if (!secret.ok()) return replyError(w, "reading secret", 400);
  const std::string& s = secret.value();
  // A refusal by the backend answers 400 here, not the 500 used by the signing and modify routes.
  if (Error err = h.LocalBackend()->VellnetLockDisable(Bytes(s.begin(), s.end()))) {
    return replyError(w, "vellnet-lock disable failed: " + err.Message(), 400);
  }
  w.WriteHeader(200);
}

// Turns the lock off through the backend's local call and needs no secret, unlike serveVKADisable.
// The body must still decode as JSON, and {} is enough.
void serveVKALocalDisable(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "vellnet-lock modify access denied", 403);
  if (r.Method != "POST") return replyError(w, "use POST", 405);
  anyObject req;
  if (decodeBody(w, r, req)) return replyError(w, "invalid JSON body", 400);
  if (Error err = h.LocalBackend()->VellnetLockForceLocalDisable()) {
    return replyError(w, "vellnet-lock local disable failed: " + err.Message(), 400);
  }
  w.WriteHeader(200);
}

void serveVKALog(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (r.Method != "GET") return replyError(w, "use GET", 405);
  // The number of entries asked for when the request gives no limit.
  int limit = 50;
  if (std::string s = r.FormValue("limit"); !s.empty()) {
    auto n = ParseInt(s, 10, 64);
    if (!n.ok()) return replyError(w, "parsing 'limit' parameter: " + n.err().Message(), 400);
    // Clamping comes before the narrowing to int. "5000000000" becomes 2147483647, where a bare
    // conversion would typically wrap to 705032704. Negative values go through to the backend.
    limit = int(std::clamp<int64_t>(n.value(), INT_MIN, INT_MAX));
  }
  auto log = h.LocalBackend()->VellnetLockLog(limit);
  if (!log.ok()) return replyError(w, "reading log failed: " + log.err().Message(), 500);
  writeVKAList(w, log.value());
}

void serveVKAAffectedSigs(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "vka access denied", 403);
  if (r.Method != "POST") return replyError(w, "use POST", 405);
  // The body is the raw ID. It is limited, not cut, because a shortened ID would be a different
  // one: 2048 bytes pass and 2049 answer 400.
  auto body = readBody(w, r, 2048);
  if (!body.ok()) return replyError(w, "reading body", 400);
  const std::string& id = body.value();
  auto sigs = h.LocalBackend()->VellnetLockAffectedSigs(Bytes(id.begin(), id.end()));
  if (!sigs.ok()) return replyError(w, sigs.err().Message(), 500);
  writeVKAList(w, sigs.value());
}

// First of the three recovery steps. The reply is the serialised record in binary, the same form
// that the cosign and submit routes read, so the client can carry it from one to the next
// unchanged.
void serveVKAGenerateRecoveryAUM(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "access denied", 403);
  if (r.Method != "POST") return replyError(w, "use POST", 405);
  recoveryRequest req;
  if (decodeBody(w, r, req)) return replyError(w, "invalid JSON for verifyRequest body", 400);
  // With an empty ForkFrom this keeps its default value, which is what the backend then receives.
  vka::AUMHash forkFrom;
  if (!req.ForkFrom.empty()) {
    if (Error err = forkFrom.UnmarshalText(req.ForkFrom)) {
      return replyError(w, "decoding fork-from: " + err.Message(), 400);
    }
  }
  auto aum = h.LocalBackend()->VellnetLockGenerateRecoveryAUM(req.Keys, forkFrom);
  if (!aum.ok()) return replyError(w, aum.err().Message(), 500);
  writeAUM(w, aum.value());
}

// The update record of a cosign or submit request, or false once the reply is written.
bool readAUM(http::ResponseWriter& w, http::Request& r, vka::AUM& out) {
  auto body = readBody(w, r, 0, kCutAt);
  if (!body.ok()) {
    replyError(w, "reading AUM", 400);
    return false;
  }
  // Unserialize returns an Error, true on failure. The callers must stop when this function
  // returns false, since the reply has already been sent and out may not hold a usable record.
  if (out.Unserialize(AsBytes(body.value()))) {
    replyError(w, "decoding AUM", 400);
    return false;
  }
  return true;
}

// Takes a record and returns the signed one in the same binary form, so the result can be cosigned
// again elsewhere or submitted.
void serveVKACosignRecoveryAUM(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "access denied", 403);
  if (r.Method != "POST") return replyError(w, "use POST", 405);
  vka::AUM aum;
  if (!readAUM(w, r, aum)) return;
  auto signed_ = h.LocalBackend()->VellnetLockCosignRecoveryAUM(aum);
  if (!signed_.ok()) return replyError(w, signed_.err().Message(), 500);
  writeAUM(w, signed_.value());
}

// The last recovery step, which hands the record to the backend to be applied. Success is a bare
// 200, as there is nothing to carry further.
void serveVKASubmitRecoveryAUM(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "access denied", 403);
  if (r.Method != "POST") return replyError(w, "use POST", 405);
  vka::AUM aum;
  if (!readAUM(w, r, aum)) return;
  if (Error err = h.LocalBackend()->VellnetLockSubmitRecoveryAUM(aum)) {
    return replyError(w, err.Message(), 500);
  }
  w.WriteHeader(200);
}

}  // namespace

// The only way in to the handlers above, which are private to vka.cc; a new one stays unreachable
// until it is listed here. Route and handler names can differ: "vka/force-local-disable" leads to
// serveVKALocalDisable.
void registerVKA() {
  Register("vka/affected-sigs", serveVKAAffectedSigs);
  Register("vka/cosign-recovery-aum", serveVKACosignRecoveryAUM);
  Register("vka/disable", serveVKADisable);
  Register("vka/force-local-disable", serveVKALocalDisable);
  Register("vka/generate-recovery-aum", serveVKAGenerateRecoveryAUM);
  Register("vka/init", serveVKAInit);
  Register("vka/log", serveVKALog);
  Register("vka/modify", serveVKAModify);
  Register("vka/sign", serveVKASign);
  Register("vka/status", serveVKAStatus);
  Register("vka/submit-recovery-aum", serveVKASubmitRecoveryAUM);
  Register("vka/verify-deeplink", serveVKAVerifySigningDeeplink);
  Register("vka/wrap-preauth-key", serveVKAWrapPreauthKey);
}

}  // namespace hollin::localapi::detail
