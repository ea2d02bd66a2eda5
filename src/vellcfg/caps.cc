/*
 * Compares node capability maps by content and checks service names in two steps, first the "svc:"
 * prefix and then the DNS label after it. AsServiceName reduces a failed Validate to the empty
 * name, so a caller that needs the reason calls Validate itself.
 */
#include "vellcfg/caps.h"

#include "util/dnsname/dnsname.h"
#include "util/vizerror/vizerror.h"

namespace hollin::vellcfg {

bool Equal(const NodeCapMap& a, const NodeCapMap& b) {
  if (a.size() != b.size()) return false;
  // With equal sizes, finding each key of a in b proves the key sets equal, so b needs no walk of
  // its own.
  for (const auto& [name, values] : a) {
    auto it = b.find(name);
    if (it == b.end()) return false;
    // A null list counts as length 0, so the loop below dereferences the lists only when both are
    // present.
    size_t na = values ? values->size() : 0;
    size_t nb = it->second ? it->second->size() : 0;
    if (na != nb) return false;
    for (size_t i = 0; i < na; ++i) {
      if ((*values)[i] != (*it->second)[i]) return false;
    }
  }
  return true;
}

namespace {
constexpr std::string_view kSvcPrefix = "svc:";
}

std::string ServiceName::WithoutPrefix() const {
  const std::string& name = String();
  // "svc:web" gives "web"; a name lacking the prefix comes back whole.
  if (name.starts_with(kSvcPrefix)) return name.substr(kSvcPrefix.size());
  return name;
}

Error ServiceName::Validate() const {
  const std::string& name = String();
  if (name.size() < kSvcPrefix.size() || !name.starts_with(kSvcPrefix)) {
    return vizerror::Errorf("%q is not a valid service name: must start with 'svc:'", name);
  }
  std::string_view rest = std::string_view(name).substr(kSvcPrefix.size());
  if (rest.empty()) {
    return vizerror::Errorf("%q is not a valid service name: must not be empty after the 'svc:' "
                            "prefix",
                            name);
  }
  return dnsname::ValidLabel(rest);
}

ServiceName AsServiceName(std::string_view s) {
  ServiceName n(s);
  if (n.Validate()) return ServiceName();
  return n;
}

}  // namespace hollin::vellcfg
