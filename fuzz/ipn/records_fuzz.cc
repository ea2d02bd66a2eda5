// Stored preferences, profiles and serving configurations are read back from the state file at
// every start: whatever is there must be refused or read, never crash the node, and what is read
// must write back to text that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "ipn/ipn_view.h"
#include "ipn/prefs.h"
#include "ipn/profile.h"
#include "ipn/serve.h"

namespace {

template <class T>
void RoundTrip(std::string_view in) {
  T v{};
  if (hollin::json::Unmarshal(in, v)) return;
  auto text = hollin::json::Marshal(v);
  if (!text.ok()) std::abort();
  T again{};
  if (hollin::json::Unmarshal(*text, again)) std::abort();
  auto text2 = hollin::json::Marshal(again);
  if (!text2.ok() || *text2 != *text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hollin::ipn;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  Prefs p = NewPrefs();
  if (!PrefsFromBytes(in, p)) {
    std::string text = p.ToBytes();
    Prefs back = NewPrefs();
    if (PrefsFromBytes(text, back) || !back.Equals(p) || back.ToBytes() != text) std::abort();
    // A view takes the record once; a second read is refused and changes nothing.
    PrefsView v;
    if (v.UnmarshalJSON(text) || !v.Valid() || !v.Equals(View(std::make_shared<Prefs>(back))))
      std::abort();
    if (!v.UnmarshalJSON(text)) std::abort();
  }
  RoundTrip<std::vector<LoginProfile>>(in);
  RoundTrip<ServeConfig>(in);
  return 0;
}
