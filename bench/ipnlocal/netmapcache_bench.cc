// The disk cache's write path: storing an unchanged 10,000-peer map (nothing is written)
// against encoding the same records alone. Unchanged peers keep their published records, which
// the cache recognises without encoding; equal records newly made (a full map that changed
// nothing) are encoded and hashed.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "base/json/json.h"
#include "ipn/ipnlocal/netmapcache/netmapcache.h"

namespace hollin::netmapcache {
namespace {

constexpr int kN = 10000;

// Keeps bytes in memory and counts the writes that reach it.
class memStore final : public Store {
 public:
  void List(const Context&, std::string_view prefix,
            const std::function<bool(std::string_view, const Error&)>& yield) override {
    for (const auto& [k, _] : m_) {
      if (k.rfind(prefix, 0) == 0 && !yield(k, {})) return;
    }
  }
  Result<std::string> Load(const Context&, std::string_view key) override {
    auto it = m_.find(std::string(key));
    if (it == m_.end()) return ErrKeyNotFound();
    return it->second;
  }
  Error Remove(const Context&, std::string_view key) override {
    m_.erase(std::string(key));
    return {};
  }
  Error Write(const Context&, std::string_view key, std::string_view data) override {
    writes++;
    m_[std::string(key)] = std::string(data);
    return {};
  }
  int64_t writes = 0;

 private:
  std::map<std::string, std::string> m_;
};

vellcfg::Node Node(int i) {
  vellcfg::Node n;
  n.ID = vellcfg::NodeID(i);
  n.StableID = vellcfg::StableNodeID("s" + std::to_string(i));
  n.Name = "peer" + std::to_string(i) + ".example.net.";
  n.User = vellcfg::UserID(1);
  n.HomeDERP = vellcfg::DERPRegionID(1);
  n.Addresses = std::vector<netip::Prefix>{
      netip::PrefixFrom(netip::AddrFrom4({100, uint8_t(64 + (i >> 16)), uint8_t(i >> 8), uint8_t(i)}), 32)};
  n.AllowedIPs = n.Addresses;
  return n;
}

std::shared_ptr<netmap::NetworkMap> BigMap() {
  auto nm = std::make_shared<netmap::NetworkMap>();
  auto self = Node(kN + 1);
  nm->SelfNode = std::make_shared<const vellcfg::Node>(self);
  for (int i = 1; i <= kN; i++) nm->Peers.push_back(std::make_shared<const vellcfg::Node>(Node(i)));
  auto u = std::make_shared<vellcfg::UserProfile>();
  u->ID = vellcfg::UserID(1);
  u->LoginName = "user@example.com";
  nm->UserProfiles[1] = u;
  return nm;
}

void BM_StoreUnchanged(benchmark::State& state) {
  auto nm = BigMap();
  auto store = std::make_shared<memStore>();
  Cache c(store);
  if (Error err = c.Store(Background(), nm.get())) state.SkipWithError(err.Message().c_str());
  const int64_t before = store->writes;
  for (auto _ : state) {
    if (Error err = c.Store(Background(), nm.get())) state.SkipWithError(err.Message().c_str());
  }
  state.counters["files"] = double(store->writes - before) / double(state.iterations());
}
BENCHMARK(BM_StoreUnchanged)->Unit(benchmark::kMillisecond);

// Two maps of equal records that share none, stored in turn: every peer is encoded and hashed.
void BM_StoreUnchangedNewRecords(benchmark::State& state) {
  auto a = BigMap();
  auto b = BigMap();
  auto store = std::make_shared<memStore>();
  Cache c(store);
  if (Error err = c.Store(Background(), a.get())) state.SkipWithError(err.Message().c_str());
  const int64_t before = store->writes;
  bool odd = false;
  for (auto _ : state) {
    odd = !odd;
    if (Error err = c.Store(Background(), odd ? b.get() : a.get())) {
      state.SkipWithError(err.Message().c_str());
    }
  }
  state.counters["files"] = double(store->writes - before) / double(state.iterations());
}
BENCHMARK(BM_StoreUnchangedNewRecords)->Unit(benchmark::kMillisecond);

// The floor: encoding every record the cache stores, without hashing or comparing.
void BM_MarshalRecords(benchmark::State& state) {
  auto nm = BigMap();
  for (auto _ : state) {
    size_t n = 0;
    if (auto j = json::Marshal(*nm->SelfNode); j.ok()) n += j->size();
    for (const auto& p : nm->Peers) {
      if (auto j = json::Marshal(*p); j.ok()) n += j->size();
    }
    for (const auto& [_, u] : nm->UserProfiles) {
      if (auto j = json::Marshal(*u); j.ok()) n += j->size();
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_MarshalRecords)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hollin::netmapcache

BENCHMARK_MAIN();
