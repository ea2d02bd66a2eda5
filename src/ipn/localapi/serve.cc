// Certificates, the serving configuration, policy snapshots and shared folders.
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "base/http/mux.h"
#include "base/io/io.h"
#include "base/time.h"
#include "ipn/localapi/internal.h"
#include "util/syspolicy/rsop/rsop.h"
#include "util/syspolicy/setting/setting.h"

namespace hollin::localapi {

// Returns the one shared error value that serveServeConfig matches with Is to answer 412. It is
// created on the first call, which C++ makes thread-safe, and is deliberately not destroyed, so
// the reference stays usable even during program exit.
const Error& ErrETagMismatch() {
  static const Error& err = *new Error(NewError("etag mismatch"));
  return err;
}

namespace detail {
namespace {

// Whether the caller may serve this configuration; the refusal text otherwise.
Error authorizeServeConfigForPlatformAndUser(std::string_view goos, const ipn::ServeConfig& sc,
                                            Handler& h) {
  // An empty Error means permission is granted, so on a platform outside this list nothing further
  // is checked.
  if (goos != "linux" && goos != "darwin" && goos != "illumos" && goos != "solaris" && goos != "windows") {
    return {};
  }
  // Only configurations that serve a file path or a Unix socket need an administrator; others pass
  // here.
  if (!sc.HasPathHandler() && !sc.IsServingUnixAny()) return {};
  // A request without an Actor can't prove administrator rights and falls through to the refusal.
  if (h.Actor && h.Actor->IsLocalAdmin(h.LocalBackend()->OperatorUserID())) return {};
  if (goos == "windows") return NewError("must be a Windows local admin to serve a path or Unix socket");
  return NewError("must be root, or be an operator and able to run 'sudo corvane' to serve a path or Unix socket");
}

// Either write or certificate permission is enough. The domain is the rest of the path, so
// "/localapi/v0/cert/a.example" asks for "a.example". It goes to the backend unchecked, even when
// empty.
void serveCert(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite && !h.PermitCert) return replyError(w, "cert access denied", 403);
  constexpr std::string_view kCert = "/localapi/v0/cert/";
  std::string_view path = r.URL.Path;
  // Reached when the registered route and this constant disagree. The test also protects substr
  // below, which throws if the path is shorter than the prefix.
  if (!path.starts_with(kCert)) return replyError(w, "internal handler config wired wrong", 500);
  std::string domain(path.substr(kCert.size()));
  http::Values q = r.URL.Query();
  // Zero is passed on when the request names no minimum.
  Duration minValidity{0};
  if (std::string mv = q.Get("min_validity"); !mv.empty()) {
    auto d = ParseDuration(mv);
    if (!d) return replyError(w, "invalid validity parameter: " + d.err().Message(), 400);
    minValidity = *d;
  }
  auto pair = h.LocalBackend()->GetCertPEMWithValidity(r.Context(), domain, minValidity);
  if (!pair) {
    // An HTTPError brings its own status and headers. The headers are set before replyError writes
    // the reply, since they could not be added afterwards. Other errors become 500.
    if (const auto* he = As<HTTPError>(pair.err())) {
      for (const auto& [k, v] : he->headers()) w.Header().Set(k, v);
      return replyError(w, he->Message(), he->status());
    }
    return replyError(w, pair.err().Message(), 500);
  }
  w.Header().Set("Content-Type", "text/plain");
  std::string typ = q.Get("type");
  // The certificate is the default. For "pair" the private key comes first and the certificate
  // follows in the same text. The type is looked at after the backend call, so a certificate
  // failure is reported ahead of a bad type.
  if (typ.empty() || typ == "cert" || typ == "crt") {
    (void)net::WriteString(w, pair->CertPEM);
  } else if (typ == "key") {
    (void)net::WriteString(w, pair->KeyPEM);
  } else if (typ == "pair") {
    (void)net::WriteString(w, pair->KeyPEM + pair->CertPEM);
  } else {
    replyError(w, "invalid type; want \"cert\" (default), \"key\", or \"pair\"", 400);
  }
}

// GET sends the configuration with its tag in Etag. A client that edits it posts the result with
// that tag in If-Match, and the backend can then refuse a change based on an outdated copy.
void serveServeConfig(Handler& h, http::ResponseWriter& w, http::Request& r) {
  const BackendPtr& b = h.LocalBackend();
  if (r.Method == "GET") {
    if (!h.PermitRead) return replyError(w, "serve config denied", 403);
    auto cur = b->ServeConfigETag();
    if (!cur) return replyError(w, cur.err().Message(), 500);
    auto body = json::Marshal(cur->Config);
    if (!body) return replyError(w, "error encoding config: " + body.err().Message(), 500);
    w.Header().Set("Etag", cur->ETag);
    w.Header().Set("Content-Type", "application/json");
    (void)net::WriteString(w, *body);
    return;
  }
  if (r.Method == "POST") {
    if (!h.PermitWrite) return replyError(w, "serve config denied", 403);
    ipn::ServeConfig cfg;
    // A request without a body is handled as empty text. Read and decoding failures are merged
    // into derr and share one reply.
    auto body = r.Body ? io::ReadAll(*r.Body) : Result<std::string>(std::string());
    Error derr = body ? json::Unmarshal(*body, cfg) : body.err();
    if (derr) return WriteErrorJSON(w, Errorf("decoding config: %w", derr));
    // The platform is fixed to "linux", so the path and socket rule applies on this route. The
    // check must run before SetServeConfig, because nothing after it looks at the caller's rights.
    if (Error err = authorizeServeConfigForPlatformAndUser("linux", cfg, h)) {
      return replyError(w, err.Message(), 401);
    }
    // The If-Match value is handed on as received, including when the header is missing.
    Error err = b->SetServeConfig(cfg, r.Header.Get("If-Match"));
    if (!err) {
      w.WriteHeader(200);
      return;
    }
    // 412 tells the client to fetch the configuration again and redo its edit.
    if (Is(err, ErrETagMismatch())) return replyError(w, err.Message(), 412);
    return WriteErrorJSON(w, Errorf("updating config: %w", err));
  }
  replyError(w, "method not allowed", 405);
}

// GET returns the current policy snapshot and POST reloads it first. The scope is the rest of the
// path; an empty rest keeps the default scope.
void servePolicy(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitRead) return replyError(w, "policy access denied", 403);
  constexpr std::string_view kPolicy = "/localapi/v0/policy/";
  // Uses the escaped form, so an encoded slash in the scope stays encoded and is not taken for a
  // path separator.
  std::string path = r.URL.EscapedPath();
  if (!std::string_view(path).starts_with(kPolicy)) return replyError(w, "misconfigured", 500);
  std::string rest = path.substr(kPolicy.size());
  setting::PolicyScope scope = setting::DefaultScope();
  if (!rest.empty() && scope.UnmarshalText(rest)) {
    return replyError(w, Sprintf("%q is not a valid scope", rest), 400);
  }
  auto policy = rsop::PolicyFor(scope);
  if (!policy) return replyError(w, policy.err().Message(), 500);
  setting::SnapshotRef snap;
  if (r.Method == "GET") {
    snap = (*policy)->Get();
  } else if (r.Method == "POST") {
    auto s = (*policy)->Reload();
    if (!s) return replyError(w, s.err().Message(), 500);
    snap = *s;
  } else {
    return replyError(w, "unsupported method", 405);
  }
  w.Header().Set("Content-Type", "application/json");
  writeJSON(w, snap, true);
}

// These two helpers let serveShares turn system error codes from the backend into replies a client
// can act on.
bool isNotExist(const Error& err) { return Is(err, ErrnoErr(ENOENT)); }
bool isExist(const Error& err) { return Is(err, ErrnoErr(EEXIST)); }

// The body is the address itself as plain text, not JSON.
void serveDriveServerAddr(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return replyError(w, "drive access denied", 403);
  if (r.Method != "PUT") return replyError(w, "only PUT allowed", 405);
  auto body = r.Body ? io::ReadAll(*r.Body) : Result<std::string>(std::string());
  if (!body) return replyError(w, body.err().Message(), 400);
  // Success only when the backend took the address.
  if (Error err = h.LocalBackend()->DriveSetServerAddr(*body)) return replyError(w, err.Message(), 500);
  w.WriteHeader(201);
}

// Listing needs no write permission; the other methods do. The sharing attribute is required for
// all of them, GET included.
void serveShares(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (r.Method != "GET" && !h.PermitWrite) return replyError(w, "drive access denied", 403);
  const BackendPtr& b = h.LocalBackend();
  if (!b->DriveSharingEnabled()) {
    return replyError(w,
                      "velldrive sharing not enabled, please add the attribute \"drive:share\" to this "
                      "node in your ACLs' \"nodeAttrs\" section",
                      403);
  }
  if (r.Method == "GET") {
    auto out = json::MarshalWith(b->DriveGetShares(), lineOptions());
    if (!out) return replyError(w, out.err().Message(), 500);
    (void)net::WriteString(w, *out);
    return;
  }
  // Read once for the remaining methods, which use it differently: PUT expects a JSON share, POST
  // a JSON array of two names, and DELETE the bare name without quotes.
  auto body = r.Body ? io::ReadAll(*r.Body) : Result<std::string>(std::string());
  if (!body) return replyError(w, body.err().Message(), 400);
  if (r.Method == "PUT") {
    drive::Share share;
    if (Error err = json::Unmarshal(*body, share)) return replyError(w, err.Message(), 400);
    // Cleaned before the check, so the path tested by stat is the same one that is stored.
    share.Path = http::CleanSlashPath(share.Path);
    struct stat st {};
    // stat follows symbolic links, so a link to a directory is accepted.
    if (::stat(share.Path.c_str(), &st) != 0) {
      return replyError(w, ErrnoErr(errno, "stat " + share.Path).Message(), 400);
    }
    if (!S_ISDIR(st.st_mode)) return replyError(w, "not a directory", 400);
    auto user = h.Actor->Username();
    if (!user) return replyError(w, user.err().Message(), 500);
    // Replaces whatever the body held in As, so a client can't choose another user for the share.
    share.As = *user;
    Error err = b->DriveSetShare(share);
    if (!err) {
      w.WriteHeader(201);
      return;
    }
    if (Is(err, drive::ErrInvalidShareName())) return replyError(w, "invalid share name", 400);
    return replyError(w, err.Message(), 500);
  }
  if (r.Method == "POST") {
    // Current name first, new name second: ["docs","papers"] renames docs to papers.
    std::array<std::string, 2> names;
    if (Error err = json::Unmarshal(*body, names)) return replyError(w, err.Message(), 400);
    Error err = b->DriveRenameShare(names[0], names[1]);
    if (!err) {
      w.WriteHeader(204);
      return;
    }
    if (isNotExist(err)) return replyError(w, "share not found", 404);
    if (isExist(err)) return replyError(w, "share name already used", 400);
    if (Is(err, drive::ErrInvalidShareName())) return replyError(w, "invalid share name", 400);
    return replyError(w, err.Message(), 500);
  }
  if (r.Method == "DELETE") {
    Error err = b->DriveRemoveShare(*body);
    if (!err) {
      w.WriteHeader(204);
      return;
    }
    if (isNotExist(err)) return replyError(w, "share not found", 404);
    return replyError(w, err.Message(), 500);
  }
  replyError(w, "unsupported method", 405);
}

}  // namespace

// The handlers are private to serve.cc and become reachable only through these register functions.
// A trailing slash marks a route whose handler reads an argument from the rest of the path.
void registerCert() { Register("cert/", serveCert); }
void registerServe() { Register("serve-config", serveServeConfig); }
void registerPolicy() { Register("policy/", servePolicy); }
void registerDrive() {
  Register("drive/fileserver-address", serveDriveServerAddr);
  Register("drive/shares", serveShares);
}

}  // namespace detail
}  // namespace hollin::localapi
