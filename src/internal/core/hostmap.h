// The proxy's static name table: names and the addresses they stand for, with matching rules that
// let one entry serve the names around it (children of a name, dash-prefixed siblings).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace hollin::core {

// Names and addresses exactly as written: no case folding, no validation. Built once and only
// read afterwards, so any number of connections may share one without a lock. Ordered, so the
// choice among several matching entries is the same every time.
using HostMap = std::map<std::string, std::string, std::less<>>;

// "name=addr,name2=addr2": pieces are trimmed of white space and split at their first "="; a
// piece without "=" or with an empty side is skipped, and a later name replaces an earlier one.
HostMap parseHostMap(std::string_view text);

// The address for host: an exact entry, else the first entry (in key order) that is host's
// parent, the part after the last "-" of host's first label under the same parent, or a sibling
// under the same parent whose first label is a dash-suffix of host's or the other way round.
std::optional<std::string> LookupHostMap(const HostMap& m, std::string_view host);

}  // namespace hollin::core
