/*
 * Asks the AWS instance metadata service which addresses the machine's network interfaces have. A
 * lookup first gets a token with a PUT, then lists the interface MAC addresses, then reads the
 * IPv4 and IPv6 lists of each, sending the token with each GET. One context with a single deadline
 * covers the whole chain, so a slow early step leaves less time for later ones. Failures on single
 * interfaces are collected and reported only when no address was found.
 */
#include "util/cloudinfo/cloudinfo.h"

#include <algorithm>

#include "base/io/io.h"
#include "base/net/sock.h"
#include "base/strconv.h"

namespace hollin::cloudinfo {
namespace {

// Runs f when the scope ends, so cleanup happens on each return path, early error returns
// included.
template <class F>
struct Defer {
  F f;
  ~Defer() { f(); }
};
template <class F>
Defer(F) -> Defer<F>;

// Limits both a single connect and, through WithTimeout in getAWS, the whole chain of requests.
constexpr Duration kTimeout = std::chrono::seconds(2);

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Keeps empty pieces: "a\nb\n" gives "a", "b" and "", which is why the caller trims the body
// first. An empty text still gives one empty line.
std::vector<std::string> SplitLines(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    size_t i = s.find('\n');
    out.emplace_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

}  // namespace

CloudInfo CloudInfo::New(Logf logf) {
  return CloudInfo(std::move(logf), cloudenv::Get(), cloudenv::DefaultEnvironment().metadataAddr);
}

CloudInfo::CloudInfo(Logf logf, cloudenv::Cloud cloud, std::string endpoint)
    : logf_(std::move(logf)), cloud_(cloud) {
  if (!endpoint.empty()) endpoint_ = "http://" + endpoint;
  auto t = std::make_shared<http::Transport>();
  t->DisableKeepAlives = true;
  t->DialContext = [](const Context& ctx, std::string_view network, std::string_view addr) {
    net::Dialer d;
    d.Timeout = kTimeout;
    return d.DialContext(ctx, network, addr);
  };
  client_.Transport = t;
}

Result<std::vector<netip::Addr>> CloudInfo::GetPublicIPs(const Context& ctx) const {
  if (cloud_ != cloudenv::AWS || endpoint_.empty()) return std::vector<netip::Addr>{};
  Result<std::vector<netip::Addr>> r = getAWS(ctx);
  // On failure the log line shows an empty list beside the error; the caller still gets r
  // unchanged.
  std::vector<netip::Addr> shown = r.ok() ? *r : std::vector<netip::Addr>{};
  logf_("[v1] cloudinfo.GetPublicIPs: AWS: %v, %v", shown, r.ok() ? Error() : r.err());
  return r;
}

Result<std::vector<netip::Addr>> CloudInfo::getAWS(const Context& parent) const {
  CancelContext cc = WithTimeout(parent, kTimeout);
  const Context& ctx = cc.ctx;
  Defer stop{[&] { cc.cancel(); }};

  std::string token;
  {
    Result<http::RequestPtr> req = http::NewRequest(ctx, "PUT", endpoint_ + "/latest/api/token");
    if (!req.ok()) return Errorf("creating token request: %w", req.err());
    (*req)->Header.Set("X-Aws-Ec2-Metadata-Token-Ttl-Seconds", "10");
    Result<http::ResponsePtr> resp = client_.Do(*req);
    if (!resp.ok()) return Errorf("making token request to metadata service: %w", resp.err());
    Result<std::string> body = io::ReadAll(*(*resp)->Body);
    (void)(*resp)->Body->Close();
    if (!body.ok()) return Errorf("reading token response body: %w", body.err());
    token = std::move(*body);
    std::string server = (*resp)->Header.Get("Server");
    // The token is used only if the reply names the expected server; a different Server header
    // ends the lookup before any metadata GET is sent.
    if (server != "EC2ws") return Errorf("unexpected server header: %q", server);
  }

  const std::string base = "/latest/meta-data/network/interfaces/macs/";
  Result<std::vector<std::string>> macs = getAWSMetadata(ctx, token, base);
  if (!macs.ok()) return Errorf("getting interface MAC addresses: %w", macs.err());

  std::vector<netip::Addr> addrs;
  std::vector<Error> errs;
  auto addLines = [&](const std::vector<std::string>& lines) {
    for (const std::string& l : lines) {
      Result<netip::Addr> a = netip::ParseAddr(l);
      if (!a.ok()) {
        errs.push_back(Errorf("parsing IP address %q: %w", l, a.err()));
        continue;
      }
      addrs.push_back(*a);
    }
  };
  for (const std::string& mac : *macs) {
    Result<std::vector<std::string>> v4 = getAWSMetadata(ctx, token, base + mac + "/public-ipv4s");
    if (!v4.ok()) {
      errs.push_back(Errorf("getting IPv4 addresses for %q: %w", mac, v4.err()));
      // A failed IPv4 read also skips this interface's IPv6 read; the loop goes on with the next
      // MAC.
      continue;
    }
    addLines(*v4);
    Result<std::vector<std::string>> v6 = getAWSMetadata(ctx, token, base + mac + "/ipv6s");
    if (!v6.ok()) {
      errs.push_back(Errorf("getting IPv6 addresses for %q: %w", mac, v6.err()));
      continue;
    }
    addLines(*v6);
  }
  std::sort(addrs.begin(), addrs.end(), [](const netip::Addr& a, const netip::Addr& b) { return a.Less(b); });
  // Partial success counts as success: with two addresses and one error the caller gets the two
  // addresses and the error is dropped. No addresses and no errors gives an empty list, not an
  // error.
  if (!addrs.empty() || errs.empty()) return addrs;
  return Errorf("getting IP addresses: %w", Join(std::move(errs)));
}

Result<std::vector<std::string>> CloudInfo::getAWSMetadata(const Context& ctx, const std::string& token,
                                                           const std::string& path) const {
  Result<http::RequestPtr> req = http::NewRequest(ctx, "GET", endpoint_ + path);
  if (!req.ok()) return Errorf("creating request to %q: %w", path, req.err());
  (*req)->Header.Set("X-Aws-Ec2-Metadata-Token", token);
  Result<http::ResponsePtr> resp = client_.Do(*req);
  if (!resp.ok()) return Errorf("making request to metadata service %q: %w", path, resp.err());
  http::Response& r = **resp;
  Defer close{[&] { (void)r.Body->Close(); }};
  switch (r.StatusCode) {
    case 200: {
      Result<std::string> body = io::ReadAll(*r.Body);
      if (!body.ok()) return Errorf("reading response body for %q: %w", path, body.err());
      return SplitLines(TrimSpace(*body));
    }
    case 404:
      // A missing path is an ordinary answer: an interface without public IPv4 addresses adds
      // nothing and causes no error.
      return std::vector<std::string>{};
    default:
      return Errorf("unexpected status code: %d", r.StatusCode);
  }
}

}  // namespace hollin::cloudinfo
