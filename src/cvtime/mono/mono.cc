/*
 * Converts monotonic values to wall time and back through one base pair, taken once per process.
 * JSON carries the wall time because raw values mean nothing outside this process.
 */
#include "cvtime/mono/mono.h"

#include "base/clock.h"
#include "base/fmt.h"
#include "base/json/json.h"

namespace hollin::mono {

namespace detail {
const Base& GetBase() {
  // Initialised once even when several threads arrive together, so all conversions share one base.
  static const Base b = [] {
    Base x;
    x.mono0 = MonoNanos();
    x.wall0 = RealClock::Get().Now().Local();
    return x;
  }();
  return b;
}
}  // namespace detail

hollin::Time Time::WallTime() const {
  if (ns == 0) return hollin::Time();
  return detail::GetBase().wall0.Add(Duration(ns - detail::kOffset));
}

std::string Time::String() const {
  const hollin::Time wall = detail::GetBase().wall0.Add(Duration(ns - detail::kOffset));
  return Sprintf("mono.Time(ns=%d, estimated wall=%v)", ns, wall);
}

void Time::MarshalJSON(std::string& out) const {
  Error err = json::AppendMarshal(out, WallTime().FormatRFC3339Nano());
  (void)err;  // a text always encodes
}

Error Time::UnmarshalJSON(std::string_view raw) {
  hollin::Time w;
  if (Error err = json::Unmarshal(raw, w)) return err;
  if (w.IsZero()) {
    ns = 0;
    return {};
  }
  // Inverse of WallTime: a time one second after wall0 becomes kOffset + 1000000000.
  ns = w.Sub(detail::GetBase().wall0).count() + detail::kOffset;
  return {};
}

}  // namespace hollin::mono
