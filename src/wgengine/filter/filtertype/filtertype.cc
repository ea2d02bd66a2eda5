/*
 * Prints compiled filter rules as short text for people to read, and tests whether a rule names a
 * given protocol.
 */
#include "wgengine/filter/filtertype/filtertype.h"

#include <algorithm>

namespace hollin::filtertype {

std::string NetPortRange::String() const { return Net.String() + ":" + Ports.String(); }

// A linear scan; an empty list matches no protocol.
bool Match::HasProto(ipproto::Proto p) const {
  return std::find(IPProto.begin(), IPProto.end(), p) != IPProto.end();
}

namespace {

template <class T>
void AppendList(std::string& out, const std::vector<T>& xs) {
  // A lone element prints bare, while an empty list still prints "[]".
  if (xs.size() == 1) {
    out += xs[0].String();
    return;
  }
  out += '[';
  for (size_t i = 0; i < xs.size(); i++) {
    if (i) out += ',';
    out += xs[i].String();
  }
  out += ']';
}

}  // namespace

std::string Match::String() const {
  std::string out = "{[";
  for (size_t i = 0; i < IPProto.size(); i++) {
    if (i) out += ' ';
    out += std::to_string(unsigned(IPProto[i]));
  }
  out += "]}";
  AppendList(out, Srcs);
  out += "=>";
  AppendList(out, Dsts);
  return out;
}

}  // namespace hollin::filtertype
