/*
 * Supplies the text forms of an OS DNS configuration, its emptiness and equality tests, and the
 * fallback configurator and error for systems without their own support. WriteTo gives the compact
 * form behind LogString, leaving out empty parts, while Format writes its four lists even when
 * empty. Both build on the same small list helpers.
 */
#include "net/dns/osconfig.h"

namespace hollin::dns {

namespace {

// Separates elements with single spaces inside brackets; an empty vector gives "[]".
template <class T, class F>
void list(std::string& out, const std::vector<T>& v, F each) {
  out += "[";
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += " ";
    each(out, v[i]);
  }
  out += "]";
}

void addrs(std::string& out, const std::vector<netip::Addr>& v) {
  list(out, v, [](std::string& o, const netip::Addr& a) { a.AppendTo(o); });
}
void names(std::string& out, const std::vector<FQDN>& v) {
  list(out, v, [](std::string& o, const FQDN& n) { o += n.String(); });
}
void hosts(std::string& out, const std::vector<HostEntry>& v) {
  list(out, v, [](std::string& o, const HostEntry& h) {
    o += "&{Addr:";
    h.Addr.AppendTo(o);
    o += " Hosts:[";
    for (size_t i = 0; i < h.Hosts.size(); i++) {
      if (i) o += " ";
      o += h.Hosts[i];
    }
    o += "]}";
  });
}

}  // namespace

// A single shared value that is never destroyed, so callers can compare against it at any time.
const Error& ErrBaseConfigUnsupported() {
  static const Error& e = *new Error(NewError("getting OS base config is not supported"));
  return e;
}

std::unique_ptr<OSConfigurator> NewNoopManager() { return std::make_unique<noopManager>(); }

bool OSConfig::IsZero() const {
  return Hosts.empty() && Nameservers.empty() && SearchDomains.empty() && MatchDomains.empty() && Resolvers.empty();
}

bool OSConfig::Equal(const OSConfig& o) const {
  return Hosts == o.Hosts && Nameservers == o.Nameservers && SearchDomains == o.SearchDomains &&
         MatchDomains == o.MatchDomains;
}

void OSConfig::WriteTo(std::string& out) const {
  out += "{";
  if (!Hosts.empty()) {
    out += "Hosts:";
    hosts(out, Hosts);
    out += " ";
  }
  if (!Nameservers.empty()) {
    out += "Nameservers:";
    addrs(out, Nameservers);
    out += " ";
  }
  if (!SearchDomains.empty()) {
    out += "SearchDomains:";
    names(out, SearchDomains);
    out += " ";
  }
  if (!MatchDomains.empty()) {
    out += "MatchDomains:[";
    // Reverse-lookup domains are counted, not listed, as there can be many. corp.example. with two
    // names ending in .arpa. prints as "MatchDomains:[corp.example.]+2arpa".
    int arpa = 0;
    bool first = true;
    for (const auto& d : MatchDomains) {
      const std::string& s = d.String();
      if (s.size() >= 6 && s.substr(s.size() - 6) == ".arpa.") {
        arpa++;
        continue;
      }
      // Tracked by a flag and not by index, because skipped names must not leave a leading space.
      if (!first) out += " ";
      first = false;
      out += s;
    }
    out += "]";
    if (arpa) AppendSprintf(out, "+%darpa", arpa);
  }
  out += "}";
}

std::string LogString(const OSConfig* c) {
  if (c == nullptr) return "<nil>";
  std::string s;
  c->WriteTo(s);
  return s;
}

void OSConfig::Format(FmtState& s, char) const {
  std::string out = "{Nameservers:";
  addrs(out, Nameservers);
  out += " SearchDomains:";
  names(out, SearchDomains);
  out += " MatchDomains:";
  names(out, MatchDomains);
  out += " Hosts:";
  hosts(out, Hosts);
  out += "}";
  s.Write(out);
}

}  // namespace hollin::dns
