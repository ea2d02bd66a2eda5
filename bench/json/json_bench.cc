// Encoding and decoding of peer lists shaped like the control protocol's map responses.
#include <benchmark/benchmark.h>

#include "base/json/json.h"
#include "base/time.h"

namespace hollin::jsonbench {
namespace {

struct Key32 {
  std::array<uint8_t, 32> b{};
  bool IsZero() const { return b == std::array<uint8_t, 32>{}; }
  std::string MarshalText() const { return "nodekey:" + HexEncode(b); }
  // The prefix test must come first: substr(8) throws on text shorter than eight characters, and a
  // match proves they are there. The bytes are copied only after the length check, so a failed
  // decode leaves the key as it was.
  Error UnmarshalText(std::string_view s) {
    if (s.substr(0, 8) != "nodekey:") return NewError("bad key");
    auto r = HexDecode(s.substr(8));
    if (!r.ok() || r->size() != 32) return NewError("bad key");
    std::copy(r->begin(), r->end(), b.begin());
    return {};
  }
  bool operator==(const Key32&) const = default;
};

// Peer() fills this struct by position, so field order matters: swapping two of the strings would
// still compile but put the values under the wrong names.
struct Hostinfo {
  std::string IPNVersion, FrontendLogID, BackendLogID, OS, OSVersion, Hostname;
  std::vector<std::string> RequestTags;
  bool ShieldsUp = false;
  // Optional, so that unset can be told apart from an explicit false.
  std::optional<bool> WireIngress;
  HOLLIN_RECORD(Hostinfo, "vellcfg.Hostinfo",
                HOLLIN_FIELD(IPNVersion, json::OmitEmpty), HOLLIN_FIELD(FrontendLogID, json::OmitEmpty),
                HOLLIN_FIELD(BackendLogID, json::OmitEmpty), HOLLIN_FIELD(OS, json::OmitEmpty),
                HOLLIN_FIELD(OSVersion, json::OmitEmpty), HOLLIN_FIELD(Hostname, json::OmitEmpty),
                HOLLIN_FIELD(RequestTags, json::OmitEmpty), HOLLIN_FIELD(ShieldsUp, json::OmitEmpty),
                HOLLIN_FIELD(WireIngress, json::OmitEmpty))
};

struct Node {
  int64_t ID = 0;
  std::string StableID, Name;
  int64_t User = 0, Sharer = 0;
  Key32 Key;
  Time KeyExpiry;
  Bytes KeySignature;
  Key32 Machine, DiscoKey;
  std::vector<std::string> Addresses;
  // An optional list keeps an absent field distinct from an empty one, which the plain vectors
  // around it cannot do.
  std::optional<std::vector<std::string>> AllowedIPs;
  std::vector<std::string> Endpoints;
  std::string LegacyDERPString;
  int HomeDERP = 0;
  // The type is qualified because the member has the same name and hides it inside the struct.
  std::optional<jsonbench::Hostinfo> Hostinfo;
  Time Created;
  int Cap = 0;
  std::vector<std::string> Tags, PrimaryRoutes;
  std::optional<Time> LastSeen;
  std::optional<bool> Online;
  bool MachineAuthorized = false;
  std::vector<std::string> Capabilities;
  // Capability values stay as raw JSON text, so decoding a node does not interpret what is inside
  // them.
  std::map<std::string, std::vector<json::RawMessage>> CapMap;
  bool UnsignedPeerAPIOnly = false;
  std::string ComputedName, ComputedNameWithHost, DataPlaneAuditLogID;
  bool Expired = false, IsWireGuardOnly = false, IsJailed = false;
  std::string StableVellnetID;
  // A member missing from this list is not part of the record, so a new field must be added in
  // both places. LegacyDERPString is the one field given a different key, DERP.
  HOLLIN_RECORD(Node, "vellcfg.Node",
                HOLLIN_FIELD(ID), HOLLIN_FIELD(StableID), HOLLIN_FIELD(Name), HOLLIN_FIELD(User),
                HOLLIN_FIELD(Sharer, json::OmitZero), HOLLIN_FIELD(Key),
                HOLLIN_FIELD(KeyExpiry, json::OmitZero), HOLLIN_FIELD(KeySignature, json::OmitEmpty),
                HOLLIN_FIELD(Machine, json::OmitZero), HOLLIN_FIELD(DiscoKey, json::OmitZero),
                HOLLIN_FIELD(Addresses), HOLLIN_FIELD(AllowedIPs, json::OmitZero),
                HOLLIN_FIELD(Endpoints, json::OmitEmpty),
                HOLLIN_FIELD(LegacyDERPString, json::Key("DERP"), json::OmitZero),
                HOLLIN_FIELD(HomeDERP, json::OmitZero), HOLLIN_FIELD(Hostinfo, json::OmitEmpty),
                HOLLIN_FIELD(Created, json::OmitZero), HOLLIN_FIELD(Cap, json::OmitZero),
                HOLLIN_FIELD(Tags, json::OmitEmpty), HOLLIN_FIELD(PrimaryRoutes, json::OmitEmpty),
                HOLLIN_FIELD(LastSeen, json::OmitEmpty), HOLLIN_FIELD(Online, json::OmitEmpty),
                HOLLIN_FIELD(MachineAuthorized, json::OmitEmpty),
                HOLLIN_FIELD(Capabilities, json::OmitEmpty), HOLLIN_FIELD(CapMap, json::OmitEmpty),
                HOLLIN_FIELD(UnsignedPeerAPIOnly, json::OmitZero),
                HOLLIN_FIELD(ComputedName, json::OmitZero),
                HOLLIN_FIELD(ComputedNameWithHost, json::OmitZero),
                HOLLIN_FIELD(DataPlaneAuditLogID, json::OmitZero),
                HOLLIN_FIELD(Expired, json::OmitZero), HOLLIN_FIELD(IsWireGuardOnly, json::OmitZero),
                HOLLIN_FIELD(IsJailed, json::OmitZero), HOLLIN_FIELD(StableVellnetID, json::OmitZero))
};

struct MapResponse {
  int64_t Seq = 0;
  std::optional<jsonbench::Node> Node;
  // Qualified because Node already names the member above in this scope.
  std::vector<jsonbench::Node> Peers;
  std::string Domain;
  HOLLIN_RECORD(MapResponse, "vellcfg.MapResponse",
                HOLLIN_FIELD(Seq, json::OmitEmpty), HOLLIN_FIELD(Node, json::OmitEmpty),
                HOLLIN_FIELD(Peers, json::OmitEmpty), HOLLIN_FIELD(Domain, json::OmitEmpty))
};

Node Peer(int i) {
  Node n;
  // The large base keeps every ID at seven digits for the peer counts used here, so this field's
  // encoded size does not vary with i.
  n.ID = 1000000 + i;
  n.StableID = "nSTABLE" + std::to_string(i) + "CNTRL";
  n.Name = "peer-" + std::to_string(i) + ".example-net.ts.net.";
  n.User = 12345;
  // Bytes wrap at 256, so for i = 300 the first key byte is 44 and keys repeat every 256 peers;
  // they are filler, not identities. Successive bytes differ, so no key is all zero and the
  // OmitZero ones are still written.
  for (size_t j = 0; j < 32; ++j) {
    n.Key.b[j] = static_cast<uint8_t>(i + j);
    n.Machine.b[j] = static_cast<uint8_t>(i * 3 + j);
    n.DiscoKey.b[j] = static_cast<uint8_t>(i * 7 + j);
  }
  n.KeyExpiry = Time::Unix(1735689600, 0).UTC();
  n.Addresses = {"100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/32",
                 "fd7a:115c:a1e0::" + std::to_string(i) + "/128"};
  n.AllowedIPs = n.Addresses;
  n.Endpoints = {"203.0.113." + std::to_string(i % 250) + ":41641", "192.168.1.20:41641",
                 "[2001:db8::" + std::to_string(i) + "]:41641"};
  // The result runs from 1 to 20 (i = 37 gives 18) and is never zero, so OmitZero does not drop
  // the field.
  n.HomeDERP = 1 + i % 20;
  n.Hostinfo = Hostinfo{"1.80.0-t123", "", "", "linux", "Debian 12", "peer-" + std::to_string(i),
                        {}, false, std::nullopt};
  n.Created = Time::Unix(1700000000, 0).UTC();
  n.Cap = 148;
  // Two peers in three keep an empty tag list, so the data has records both with and without this
  // field.
  if (i % 3 == 0) n.Tags = {"tag:server"};
  n.LastSeen = Time::Unix(1717000000 + i, 0).UTC();
  // Odd peers hold an explicit false, not an unset value.
  n.Online = i % 2 == 0;
  n.MachineAuthorized = true;
  // One capability has an empty value list and the other a nested object, so both shapes are
  // encoded and decoded.
  n.CapMap = {{"https://example.com/cap/file-sharing", {}},
              {"https://example.com/cap/ssh", {json::RawMessage(R"({"users":["root"]})")}}};
  n.ComputedName = "peer-" + std::to_string(i);
  n.ComputedNameWithHost = n.ComputedName;
  return n;
}

MapResponse Response(int peers) {
  MapResponse m;
  m.Seq = 1;
  // The node itself is peer 0 and the list starts at 1, so IDs do not clash. Response(10000)
  // therefore holds 10,001 node records.
  m.Node = Peer(0);
  for (int i = 1; i <= peers; ++i) m.Peers.push_back(Peer(i));
  m.Domain = "example-net.ts.net";
  return m;
}

void BM_EncodePeers(benchmark::State& state) {
  std::vector<Node> peers;
  for (int i = 0; i < 1000; ++i) peers.push_back(Peer(i));
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = json::Marshal(peers);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  // The input never changes, so the size of the last output stands for every iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodePeers);

void BM_DecodePeers(benchmark::State& state) {
  std::vector<Node> peers;
  for (int i = 0; i < 1000; ++i) peers.push_back(Peer(i));
  // The text is encoded once before the loop, so only decoding is timed.
  std::string text = *json::Marshal(peers);
  for (auto _ : state) {
    // A fresh vector in each pass makes the decoder build every node again and not reuse storage.
    // Freeing the nodes is timed as well.
    std::vector<Node> out;
    Error err = json::Unmarshal(text, out);
    if (err) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodePeers);

// Only walking the same text, binding nothing: what the parser itself costs.
void BM_ValidatePeers(benchmark::State& state) {
  // These are the same 1,000 peers the decode benchmarks use, so the byte rates can be compared
  // directly.
  std::vector<Node> peers;
  for (int i = 0; i < 1000; ++i) peers.push_back(Peer(i));
  std::string text = *json::Marshal(peers);
  for (auto _ : state) benchmark::DoNotOptimize(json::Valid(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ValidatePeers);

void BM_DecodeGeneric(benchmark::State& state) {
  std::vector<Node> peers;
  for (int i = 0; i < 1000; ++i) peers.push_back(Peer(i));
  std::string text = *json::Marshal(peers);
  for (auto _ : state) {
    // Decoding into a generic value uses none of the record field lists, so the gap to
    // BM_DecodePeers shows what typed binding costs or saves.
    json::Value v;
    Error err = json::Unmarshal(text, v);
    if (err) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeGeneric);

void BM_DecodeMapResponse10k(benchmark::State& state) {
  // The response is a temporary that is gone after this statement, so only its text stays in
  // memory during the loop.
  std::string text = *json::Marshal(Response(10000));
  for (auto _ : state) {
    MapResponse m;
    Error err = json::Unmarshal(text, m);
    if (err) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodeMapResponse10k)->Unit(benchmark::kMillisecond);

void BM_EncodeMapResponse10k(benchmark::State& state) {
  // Built once outside the loop. Each pass times the encoding and the release of its output.
  MapResponse m = Response(10000);
  for (auto _ : state) benchmark::DoNotOptimize(json::Marshal(m));
}
BENCHMARK(BM_EncodeMapResponse10k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hollin::jsonbench

BENCHMARK_MAIN();
