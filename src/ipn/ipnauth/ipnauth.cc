#include "ipn/ipnauth/ipnauth.h"

#include "base/json/json.h"
#include "base/sync.h"
#include "util/clientmetric/clientmetric.h"

namespace hollin::ipnauth {

std::string ClientID::String() const {
  if (!set_) return "(none)";
  switch (v_.kind()) {
    case json::Value::Kind::String:
      return v_.AsString();
    case json::Value::Kind::Number:
      return std::string(v_.NumberText());
    case json::Value::Kind::Null:
      return "<nil>";
    default: {
      auto r = json::Marshal(v_);
      return r.ok() ? *r : std::string();
    }
  }
}

void ClientID::MarshalJSON(std::string& out) const {
  if (!set_) {
    out += "null";
    return;
  }
  (void)json::AppendMarshal(out, v_);
}

Error ClientID::UnmarshalJSON(std::string_view raw) {
  json::Value v;
  if (Error err = json::Unmarshal(raw, v)) return err;
  v_ = std::move(v);
  set_ = true;
  return {};
}

void Init() {
  static Once once;
  once.Do([] { clientmetric::NewCounter("issue_869_workaround"); });
}

const ActorPtr& Self() {
  static const ActorPtr self = [] {
    Init();
    return std::make_shared<const unrestricted>();
  }();
  return self;
}

}  // namespace hollin::ipnauth
