#include "types/opt/opt.h"

namespace hollin::opt {

Bool NewBool(bool v) {
  Bool b;
  b.Set(v);
  return b;
}

std::pair<bool, bool> Bool::Get() const {
  if (s_ == "true") return {true, true};
  if (s_ == "false") return {false, true};
  return {false, false};
}

Error Bool::MarshalJSON(std::string& out) const {
  if (s_.empty() || s_ == "unset") {
    out.append("null");
  } else if (s_ == "true" || s_ == "false") {
    out.append(s_);
  } else {
    return Errorf("invalid opt.Bool value %q", s_);
  }
  return {};
}

Error Bool::UnmarshalJSON(std::string_view raw) {
  if (raw == "null") {
    s_ = "unset";
  } else if (raw == "true" || raw == "false") {
    s_.assign(raw);
  } else {
    return Errorf("invalid opt.Bool value %q", raw);
  }
  return {};
}

}  // namespace hollin::opt
