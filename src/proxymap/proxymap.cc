#include "proxymap/proxymap.h"

#include <chrono>

#include "base/fmt.h"

namespace hollin::proxymap {

Error Mapper::RegisterIPPortIdentity(std::string_view proto, netip::AddrPort ap,
                                     netip::Addr meshIP) {
  MutexLock l(mu_);
  auto [it, fresh] = m_.try_emplace(Key{std::string(proto), ap}, meshIP);
  if (!fresh) {
    return Errorf("proxymap: RegisterIPPortIdentity: already registered: %v/%v=>%v", proto, ap,
                  it->second);
  }
  return {};
}

void Mapper::UnregisterIPPortIdentity(std::string_view proto, netip::AddrPort ap) {
  MutexLock l(mu_);
  m_.erase(Key{std::string(proto), ap});
}

std::pair<netip::Addr, bool> Mapper::WhoIsIPPort(std::string_view proto, netip::AddrPort ap) {
  using std::chrono::milliseconds;
  static constexpr milliseconds kWaits[] = {milliseconds(0), milliseconds(10), milliseconds(20),
                                            milliseconds(50), milliseconds(100)};
  const Key k{std::string(proto), ap};
  for (auto wait : kWaits) {
    if (wait.count() > 0) clock_.Sleep(wait);
    MutexLock l(mu_);
    auto it = m_.find(k);
    if (it != m_.end()) return {it->second, true};
  }
  return {netip::Addr(), false};
}

std::string Mapper::String() {
  MutexLock l(mu_);
  if (m_.empty()) return "no mappings";
  std::string out;
  for (const auto& [k, ip] : m_) out += Sprintf("%v/%v=>%v\n", k.proto, k.ap, ip);
  return out;
}

}  // namespace hollin::proxymap
