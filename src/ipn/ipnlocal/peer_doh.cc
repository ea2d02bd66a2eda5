// DNS over HTTPS for peers (RFC 8484 GET and POST, and a JSON debug form), answered by this
// node's resolver for the same user's nodes, or for peers that may use this node as exit node.
#include <algorithm>

#include "base/dnsmessage/dnsmessage.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/strconv.h"
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/peerapi.h"
#include "wgengine/filter/filter.h"

namespace hollin::ipnlocal {
namespace {

// Both branches of dohQuery accept exactly 262144 bytes and refuse one more. The bound counts
// decoded bytes, so the base64 text of a GET may be about a third longer.
constexpr size_t kMaxQuery = 256 << 10;
constexpr Duration kResolveTimeout = std::chrono::seconds(5);

using NameFilter = std::function<bool(std::string_view)>;
using DNSRule = std::function<std::pair<bool, NameFilter>(PeerAPIHandler&, http::Request&)>;

// Asks the packet filter whether it would accept a TCP connection from this peer to port 53 at a
// probe address of the peer's own family. A node that offers neither role, or has no filter loaded
// yet, refuses. The null name filter beside an accepting answer tells isPeerAPIDNSAllowed that the
// rule puts no limit of its own on names.
std::pair<bool, NameFilter> offersExitNodeOrAppConnectorAndPeerHasAutogroupInternet(
    PeerAPIHandler& h, http::Request&) {
  LocalBackend& b = h.Backend();
  if (!b.OfferingExitNode() && !b.OfferingAppConnector()) return {false, nullptr};
  auto f = b.currentNode()->filterAtomic().Read();
  if (!f.get()) return {false, nullptr};
  const auto peer = h.RemoteAddr().Addr();
  const auto dst = peer.Is4() ? netip::MustParseAddr("0.0.0.0") : netip::MustParseAddr("2000::");
  return {f.get()->CheckTCP(peer, dst, 53) == filter::Response::Accept, nullptr};
}

const std::vector<DNSRule>& dnsRules() {
  static const std::vector<DNSRule> rules{offersExitNodeOrAppConnectorAndPeerHasAutogroupInternet};
  return rules;
}

std::pair<bool, NameFilter> isPeerAPIDNSAllowed(PeerAPIHandler& h, http::Request& r) {
  std::weak_ptr<localBackendImpl> wb = implOf(h.Backend()).weak_from_this();
  // The filter goes on to the resolver, so it holds the backend weakly. Once the backend is gone,
  // every name is refused.
  NameFilter exitRule = [wb](std::string_view name) {
    auto b = wb.lock();
    return b && b->allowExitNodeDNSProxyToServeName(name);
  };
  // The owner's untagged nodes pass before the address check and the rules, but their queries
  // still carry exitRule.
  if (h.IsSelfUntagged()) return {true, exitRule};
  if (!h.RemoteAddr().Addr().IsValid()) return {false, nullptr};
  std::vector<NameFilter> filters;
  for (const auto& rule : dnsRules()) {
    auto [ok, f] = rule(h, r);
    if (!ok) continue;
    // A rule that accepts without a filter settles the matter: filters gathered from earlier rules
    // are dropped and only exitRule limits the names.
    if (!f) return {true, exitRule};
    filters.push_back(std::move(f));
  }
  if (filters.empty()) return {false, nullptr};
  // When each accepting rule brought a filter, a name must pass exitRule and at least one of those
  // filters. The rules therefore widen each other, but none can widen exitRule.
  return {true, [exitRule, filters](std::string_view name) {
            if (!exitRule(name)) return false;
            return std::any_of(filters.begin(), filters.end(),
                               [&](const NameFilter& f) { return f(name); });
          }};
}

}  // namespace

// (query, public error text).
std::pair<std::vector<uint8_t>, std::string> dohQuery(http::Request& r) {
  if (r.Method == "GET") {
    const std::string q = r.URL.Query().Get("dns");
    if (q.empty()) {
      return {{}, "missing ‘dns’ parameter; try '?dns=' (DoH standard) or use '?q=<name>' for "
                  "JSON debug mode"};
    }
    // The decoded size is worked out before decoding, so an oversized parameter costs no
    // allocation. Unpadded base64 of 6 characters gives 6 / 4 * 3 + 2 * 3 / 4 = 3 + 1 = 4 bytes.
    if (q.size() / 4 * 3 + (q.size() % 4) * 3 / 4 > kMaxQuery) return {{}, "query too large"};
    auto b = Base64Decode(q, Base64::RawURL);
    if (!b.ok()) return {{}, "invalid 'dns' base64 encoding"};
    return {std::move(*b), {}};
  }
  if (r.Method == "POST") {
    if (r.Header.Get("Content-Type") != "application/dns-message") {
      return {{}, "unexpected Content-Type"};
    }
    // A POST without a body is not an error here; the empty query goes on to the resolver, which
    // has to judge it.
    if (!r.Body) return {{}, {}};
    // Reading one byte past the limit is what tells a body of exactly kMaxQuery bytes, which is
    // fine, from a longer one that the reader cut short.
    io::LimitedReader lr(*r.Body, kMaxQuery + 1);
    auto body = io::ReadAll(lr);
    if (!body.ok()) return {{}, "error reading post body with DNS query"};
    if (body->size() >= kMaxQuery + 1) return {{}, "query too large"};
    return {std::vector<uint8_t>(body->begin(), body->end()), {}};
  }
  return {{}, "bad HTTP method"};
}

Result<std::vector<uint8_t>> dnsQueryForName(std::string_view name, std::string_view typ) {
  // Anything other than "txt" or "aaaa" in either case, including an empty type, asks for an A
  // record.
  uint16_t t = dnsmessage::TypeA;
  const std::string lt = ToLowerASCII(typ);
  if (lt == "txt") t = dnsmessage::TypeTXT;
  if (lt == "aaaa") t = dnsmessage::TypeAAAA;
  std::string fqdn(name);
  // The root dot is added before the length test, so it counts towards the limit of 255
  // characters: "example.com" becomes "example.com." and counts as 12.
  if (fqdn.empty() || fqdn.back() != '.') fqdn += '.';
  if (fqdn.size() >= 256) return NewError("name too long");
  auto n = dnsmessage::Name::FromString(fqdn);
  if (!n.ok()) return n.err();
  std::vector<uint8_t> out;
  dnsmessage::Header hdr;
  hdr.ID = 1;
  hdr.RecursionDesired = true;
  dnsmessage::Builder bld(out, hdr);
  if (Error err = bld.StartQuestions()) return err;
  if (Error err = bld.Question({*n, t, dnsmessage::ClassINET})) return err;
  return out;
}

std::string rcodeName(uint8_t rc) {
  switch (rc) {
    case 0: return "RCodeSuccess";
    case 1: return "RCodeFormatError";
    case 2: return "RCodeServerFailure";
    case 3: return "RCodeNameError";
    case 4: return "RCodeNotImplemented";
    case 5: return "RCodeRefused";
  }
  // Codes without a name come out as their number, so 9 gives "9".
  return Sprintf("%d", rc);
}

namespace {
struct dnsErrorReply {
  std::string Error;
  HOLLIN_RECORD(dnsErrorReply, "ipnlocal.dnsErrorReply", HOLLIN_FIELD(Error))
};

// Appends the A, AAAA and TXT answers to out as text. On an error out may already hold some
// answers, so the caller must look at the error first.
Error collectPretty(std::span<const uint8_t> reply, std::vector<std::string>& out) {
  dnsmessage::Parser p;
  auto h = p.Start(reply);
  if (!h.ok()) return h.err();
  if (h->RCode != dnsmessage::RCodeSuccess) return Errorf("DNS RCode = %v", rcodeName(h->RCode));
  if (Error err = p.SkipAllQuestions()) return err;
  for (;;) {
    auto rh = p.AnswerHeader();
    if (!rh.ok()) {
      if (Is(rh.err(), dnsmessage::ErrSectionDone())) return {};
      return rh.err();
    }
    if (rh->Class != dnsmessage::ClassINET) {
      // The parser stands at this record's body after reading its header, so even a record that is
      // skipped has to be consumed before the next AnswerHeader.
      if (auto d = p.UnknownResource(); !d.ok()) return d.err();
      continue;
    }
    if (rh->Type == dnsmessage::TypeA) {
      auto a = p.AResource();
      if (!a.ok()) return a.err();
      out.push_back(netip::AddrFrom4(*a).String());
    } else if (rh->Type == dnsmessage::TypeAAAA) {
      auto a = p.AAAAResource();
      if (!a.ok()) return a.err();
      out.push_back(netip::AddrFrom16(*a).String());
    } else {
      auto d = p.UnknownResource();
      if (!d.ok()) return d.err();
      if (rh->Type != dnsmessage::TypeTXT) continue;
      // TXT data is a run of segments, each led by a length byte, and each becomes its own entry.
      // The bytes 3 a b c 2 d e give "abc" at i = 0 and "de" at i = 4, and the loop ends at 7. The
      // bound is tested before the bytes are read, so a length that runs past the record is an
      // error.
      for (size_t i = 0; i < d->size();) {
        size_t n = (*d)[i];
        if (i + 1 + n > d->size()) return NewError("segment length too long");
        out.emplace_back(reinterpret_cast<const char*>(d->data() + i + 1), n);
        i += 1 + n;
      }
    }
  }
}
}  // namespace

Error writePrettyDNSReply(net::Writer& w, std::span<const uint8_t> reply) {
  std::vector<std::string> out;
  Result<std::string> js = std::string();
  // A failed parse still yields valid JSON: an object with the error text in place of the array of
  // strings.
  if (Error err = collectPretty(reply, out)) {
    js = json::Marshal(dnsErrorReply{err.Message()});
  } else {
    js = json::Marshal(out);
  }
  if (!js.ok()) return js.err();
  *js += "\n";
  auto n = w.Write(std::span(reinterpret_cast<const uint8_t*>(js->data()), js->size()));
  return n.ok() ? Error() : n.err();
}

void handlePeerDNSQuery(PeerAPIHandler& h, PeerDNSQueryHandler* resolver, http::ResponseWriter& w,
                        http::Request& r) {
  if (!resolver) {
    http::ReplyError(w, "DNS not wired up", 501);
    return;
  }
  // Access is settled before the query is parsed, so a refused peer gets 403 whatever it sent.
  // Only the peer is judged here; the names are left to nameFilter, which travels with the query
  // to the resolver.
  auto [allowed, nameFilter] = isPeerAPIDNSAllowed(h, r);
  if (!allowed) {
    http::ReplyError(w, "DNS access denied", 403);
    return;
  }
  auto [q, publicErr] = dohQuery(r);
  bool pretty = false;
  // The debug form is reached only through a dohQuery error, so a valid "dns" parameter wins over
  // "q". With "q" present the earlier error is replaced, either by a built query or by the
  // complaint about the name.
  if (!publicErr.empty() && r.Method == "GET") {
    auto vals = r.URL.Query();
    if (const std::string name = vals.Get("q"); !name.empty()) {
      auto built = dnsQueryForName(name, vals.Get("t"));
      if (built.ok()) {
        q = std::move(*built);
        publicErr.clear();
        pretty = true;
      } else {
        publicErr = "invalid name in ‘q’ parameter";
      }
    }
  }
  if (!publicErr.empty()) {
    http::ReplyError(w, publicErr, 400);
    return;
  }
  auto [ctx, cancel] = WithTimeout(r.Context(), kResolveTimeout, h.Backend().BackendClock());
  auto res = resolver->HandlePeerDNSQuery(ctx, q, h.RemoteAddr(), nameFilter);
  if (!res.ok()) {
    h.Logger()("handleDNS fwd error: %v", res.err());
    // The context is asked for its error before cancel runs, because cancelling sets one too and
    // each failure would then look like an expired or cancelled request. Other failures give the
    // peer a fixed text, and the details go to the log.
    if (Error cerr = ctx.Err()) {
      cancel();
      http::ReplyError(w, cerr.Message(), 500);
    } else {
      cancel();
      http::ReplyError(w, "DNS forwarding error", 500);
    }
    return;
  }
  cancel();
  LocalBackend& b = h.Backend();
  if (b.OfferingAppConnector()) {
    // The app connector sees the raw reply before it is sent. A failure here is only logged, and
    // the peer still gets its answer.
    if (Error err = b.ObserveDNSResponse(*res)) h.Logger()("ObserveDNSResponse error: %v", err);
  }
  if (pretty) {
    w.Header().Set("Content-Type", "application/json");
    (void)writePrettyDNSReply(w, *res);
    return;
  }
  w.Header().Set("Content-Type", "application/dns-message");
  w.Header().Set("Content-Length", std::to_string(res->size()));
  (void)w.Write(*res);
}

// The handler is copied into the peerAPIServer when initPeerAPIListenerLocked builds listeners, so
// listeners that already exist keep the resolver they were given.
void localBackendImpl::SetPeerDNSQueryHandler(std::shared_ptr<PeerDNSQueryHandler> h) {
  MutexLock l(mu);
  peerDNSQueryHandler = std::move(h);
}

}  // namespace hollin::ipnlocal
