#include "wgengine/wglog/wglog.h"

#include <vector>

#include "envknob/envknob.h"

namespace hollin::wglog {

namespace {

bool contains(std::string_view s, std::string_view sub) { return s.find(sub) != s.npos; }

bool dropped(std::string_view format) {
  return (contains(format, "Routine:") && !contains(format, "receive incoming")) ||
         contains(format, "Failed to send data packet") ||
         contains(format, "Interface up requested") ||
         contains(format, "Interface down requested") || contains(format, "Adding allowedip");
}

// The device names peers in std::string arguments.
const FmtType* stringType() {
  static const std::string probe;
  static const FmtType* t = FmtArg::Of(probe).type();
  return t;
}

}  // namespace

Logger::Logger(Logf logf, LookupFunc lookup) : lookup_(std::move(lookup)) {
  static const auto raw = envknob::RegisterBool("CV_DEBUG_RAW_WGLOG");
  Logf base = raw() ? logf
                    : Logf([this, logf](std::string_view format, std::span<const FmtArg> args) {
                        filter(logf, format, args);
                      });
  DeviceLogger.Verbosef = WithPrefix(base, "wg: [v2] ");
  DeviceLogger.Errorf = WithPrefix(base, "wg: ");
}

void Logger::filter(const Logf& logf, std::string_view format, std::span<const FmtArg> args) {
  if (dropped(format)) return;
  if (!lookup_) return logf.Log(format, args);
  std::vector<FmtArg> copy;
  std::vector<std::string> names;  // owns the replacement texts until the call returns
  names.reserve(args.size());
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i].type() != stringType()) continue;
    const auto& s = *static_cast<const std::string*>(args[i].value());
    if (!s.starts_with("peer(") || !s.ends_with(")")) continue;
    auto r = peerStringFor(s);
    if (!r) continue;
    if (copy.empty()) copy.assign(args.begin(), args.end());
    names.push_back(std::move(*r));
    copy[i] = FmtArg::Of(names.back());
  }
  if (copy.empty()) return logf.Log(format, args);
  logf.Log(format, copy);
}

std::optional<std::string> Logger::peerStringFor(const std::string& s) {
  {
    MutexLock l(mu_);
    if (auto it = cache_.find(s); it != cache_.end()) return it->second;
  }
  auto [r, ok] = lookup_(s);
  if (!ok) return std::nullopt;
  MutexLock l(mu_);
  cache_[s] = r;
  return r;
}

void Logger::Invalidate() {
  MutexLock l(mu_);
  cache_.clear();
}

}  // namespace hollin::wglog
