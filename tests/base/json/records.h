// Records shaped like the control protocol's, for the JSON tests and goldens. The golden generator
// (tools/jsongolden) declares the same types and builds the same values in the reference language.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json/json.h"
#include "base/record.h"
#include "base/strconv.h"
#include "base/time.h"

namespace hollin::jsontest {

using json::RawMessage;

// A key with a prefixed hex text form; the all-zero key is its zero value.
struct TestKey {
  std::array<uint8_t, 4> b{};

  bool IsZero() const { return b == std::array<uint8_t, 4>{}; }
  // The bytes 1, 2, 3, 4 give tk:01020304.
  std::string MarshalText() const { return "tk:" + HexEncode(b); }
  // Checks the prefix, the hex and the length before it touches b, so a failed call leaves the key
  // as it was. Once the prefix has matched, substr(3) cannot go past the end. For example, tk:0102
  // decodes to two bytes and fails the length check.
  Error UnmarshalText(std::string_view s) {
    if (s.substr(0, 3) != "tk:") return NewError("key: missing tk: prefix");
    auto r = HexDecode(s.substr(3));
    if (!r.ok()) return r.err();
    if (r->size() != 4) return NewError("key: wrong length");
    std::copy(r->begin(), r->end(), b.begin());
    return {};
  }
  bool operator==(const TestKey&) const = default;
  bool operator<(const TestKey& o) const { return b < o.b; }
};

// Every field is omitted when empty, so a record with just OS set to os is written as {"OS":"os"}.
// The tests fill it by position, as in Hostinfo{"os", "", {}, std::nullopt}, so the order of the
// members matters too.
struct Hostinfo {
  std::string OS;
  std::string Hostname;
  std::vector<std::string> RequestTags;
  // Three states: not given, false and true. A plain bool could not tell a given false from an
  // absent value.
  std::optional<bool> ShieldsUp;
  HOLLIN_RECORD(Hostinfo, "vellcfg.Hostinfo",
                HOLLIN_FIELD(OS, json::OmitEmpty),
                HOLLIN_FIELD(Hostname, json::OmitEmpty),
                HOLLIN_FIELD(RequestTags, json::OmitEmpty),
                HOLLIN_FIELD(ShieldsUp, json::OmitEmpty))
  bool operator==(const Hostinfo&) const = default;
};

// A wide record that mixes the ways a field can be treated: always written, omitted when empty,
// omitted when zero, renamed or skipped. In a default Node the fields without an option, such as
// Key and Addresses, still appear.
struct Node {
  int64_t ID = 0;
  std::string StableID;
  std::string Name;
  int64_t User = 0;
  int64_t Sharer = 0;
  TestKey Key;
  Time KeyExpiry;
  Bytes KeySignature;
  std::vector<std::string> Addresses;
  // Absent, held but empty and filled are separate states, which a bare vector cannot express. The
  // golden test writes both of the first two.
  std::optional<std::vector<std::string>> AllowedIPs;
  std::vector<std::string> Endpoints;
  std::string LegacyDERPString;
  int HomeDERP = 0;
  // The type is qualified because the member takes the same name, and a name may not change its
  // meaning within a class.
  std::optional<jsontest::Hostinfo> Hostinfo;
  std::vector<std::string> Tags;
  std::optional<Time> LastSeen;
  std::optional<bool> Online;
  bool MachineAuthorized = false;
  // The values are kept as raw JSON, so their shape need not be known here; FullNode stores an
  // object, true and a string.
  std::map<std::string, std::vector<RawMessage>> CapMap;
  bool UnsignedPeerAPIOnly = false;
  std::string ComputedName;
  // Never reaches the JSON because of Skip, but the defaulted operator== still compares it, so two
  // nodes with the same output can be unequal.
  std::string computedHostIfDifferent;

  HOLLIN_RECORD(Node, "vellcfg.Node",
                HOLLIN_FIELD(ID),
                HOLLIN_FIELD(StableID),
                HOLLIN_FIELD(Name),
                HOLLIN_FIELD(User),
                HOLLIN_FIELD(Sharer, json::OmitZero),
                HOLLIN_FIELD(Key),
                HOLLIN_FIELD(KeyExpiry, json::OmitZero),
                HOLLIN_FIELD(KeySignature, json::OmitEmpty),
                HOLLIN_FIELD(Addresses),
                HOLLIN_FIELD(AllowedIPs, json::OmitZero),
                HOLLIN_FIELD(Endpoints, json::OmitEmpty),
                HOLLIN_FIELD(LegacyDERPString, json::Key("DERP"), json::OmitZero),
                HOLLIN_FIELD(HomeDERP, json::OmitZero),
                HOLLIN_FIELD(Hostinfo, json::OmitEmpty),
                HOLLIN_FIELD(Tags, json::OmitEmpty),
                HOLLIN_FIELD(LastSeen, json::OmitEmpty),
                HOLLIN_FIELD(Online, json::OmitEmpty),
                HOLLIN_FIELD(MachineAuthorized, json::OmitEmpty),
                HOLLIN_FIELD(CapMap, json::OmitEmpty),
                HOLLIN_FIELD(UnsignedPeerAPIOnly, json::OmitZero),
                HOLLIN_FIELD(ComputedName, json::OmitZero),
                HOLLIN_FIELD(computedHostIfDifferent, json::Skip))
  bool operator==(const Node&) const = default;
};

// Filled by position in the golden test, so inserting or reordering members changes what that call
// sets.
struct UserProfile {
  int64_t ID = 0;
  std::string LoginName;
  std::string DisplayName;
  std::string ProfilePicURL;
  std::vector<std::string> Groups;
  HOLLIN_RECORD(UserProfile, "vellcfg.UserProfile",
                HOLLIN_FIELD(ID),
                HOLLIN_FIELD(LoginName),
                HOLLIN_FIELD(DisplayName),
                HOLLIN_FIELD(ProfilePicURL, json::OmitZero),
                HOLLIN_FIELD(Groups, json::OmitEmpty))
  bool operator==(const UserProfile&) const = default;
};

// Every field is omitted when empty, so a Seq of 0 cannot be told from one never set. There is no
// operator== here; a defaulted one would compare Node by address, not by content.
struct MapResponse {
  int64_t Seq = 0;
  bool KeepAlive = false;
  std::shared_ptr<const jsontest::Node> Node;
  std::vector<jsontest::Node> Peers;
  std::vector<int64_t> PeersRemoved;
  std::map<int64_t, bool> OnlineChange;
  std::string Domain;
  // An optional lets a given false be written, where the plain KeepAlive drops out when false.
  std::optional<bool> CollectServices;
  std::vector<UserProfile> UserProfiles;
  std::optional<std::vector<std::string>> Health;
  std::optional<Time> ControlTime;
  std::optional<bool> DeprecatedDefaultAutoUpdate;
  HOLLIN_RECORD(MapResponse, "vellcfg.MapResponse",
                HOLLIN_FIELD(Seq, json::OmitEmpty),
                HOLLIN_FIELD(KeepAlive, json::OmitEmpty),
                HOLLIN_FIELD(Node, json::OmitEmpty),
                HOLLIN_FIELD(Peers, json::OmitEmpty),
                HOLLIN_FIELD(PeersRemoved, json::OmitEmpty),
                HOLLIN_FIELD(OnlineChange, json::OmitEmpty),
                HOLLIN_FIELD(Domain, json::OmitEmpty),
                HOLLIN_FIELD(CollectServices, json::OmitEmpty),
                HOLLIN_FIELD(UserProfiles, json::OmitEmpty),
                HOLLIN_FIELD(Health, json::OmitEmpty),
                HOLLIN_FIELD(ControlTime, json::OmitEmpty),
                HOLLIN_FIELD(DeprecatedDefaultAutoUpdate, json::Key("DefaultAutoUpdate"),
                             json::OmitEmpty))
};

// Every kind of field, always written.
struct Kinds {
  // FillFull sets these members by name in all three Kinds records, so a member renamed here has
  // to be renamed in KindsOmitEmpty and KindsOmitZero as well.
  bool Bool = false;
  int8_t I8 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string Str;
  Bytes Bin;
  std::optional<Bytes> OptBin;
  std::array<uint8_t, 4> Arr{};
  std::vector<int> List;
  std::optional<std::vector<int>> OptList;
  std::map<std::string, int> Map;
  std::optional<int> OptInt;
  std::shared_ptr<const Hostinfo> Ptr;
  Duration Dur{};
  std::chrono::seconds Secs{};
  // A default RawMessage is written as null, since an empty text would not be JSON.
  RawMessage Raw;
  Hostinfo Rec;
  TestKey Key;
  HOLLIN_RECORD(Kinds, "jsontest.Kinds",
                HOLLIN_FIELD(Bool), HOLLIN_FIELD(I8), HOLLIN_FIELD(I64), HOLLIN_FIELD(U8),
                HOLLIN_FIELD(U64), HOLLIN_FIELD(F32), HOLLIN_FIELD(F64), HOLLIN_FIELD(Str),
                HOLLIN_FIELD(Bin), HOLLIN_FIELD(OptBin), HOLLIN_FIELD(Arr), HOLLIN_FIELD(List),
                HOLLIN_FIELD(OptList), HOLLIN_FIELD(Map), HOLLIN_FIELD(OptInt), HOLLIN_FIELD(Ptr),
                HOLLIN_FIELD(Dur), HOLLIN_FIELD(Secs), HOLLIN_FIELD(Raw), HOLLIN_FIELD(Rec),
                HOLLIN_FIELD(Key))
};

// The same fields, each omitted when empty.
struct KindsOmitEmpty {
  bool Bool = false;
  int8_t I8 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string Str;
  Bytes Bin;
  std::optional<Bytes> OptBin;
  // The array has four elements whatever their values, so unlike List it has no empty state by
  // length.
  std::array<uint8_t, 4> Arr{};
  std::vector<int> List;
  std::optional<std::vector<int>> OptList;
  std::map<std::string, int> Map;
  std::optional<int> OptInt;
  std::shared_ptr<const Hostinfo> Ptr;
  Duration Dur{};
  std::chrono::seconds Secs{};
  RawMessage Raw;
  Hostinfo Rec;
  TestKey Key;
  HOLLIN_RECORD(KindsOmitEmpty, "jsontest.KindsOmitEmpty",
                HOLLIN_FIELD(Bool, json::OmitEmpty), HOLLIN_FIELD(I8, json::OmitEmpty),
                HOLLIN_FIELD(I64, json::OmitEmpty), HOLLIN_FIELD(U8, json::OmitEmpty),
                HOLLIN_FIELD(U64, json::OmitEmpty), HOLLIN_FIELD(F32, json::OmitEmpty),
                HOLLIN_FIELD(F64, json::OmitEmpty), HOLLIN_FIELD(Str, json::OmitEmpty),
                HOLLIN_FIELD(Bin, json::OmitEmpty), HOLLIN_FIELD(OptBin, json::OmitEmpty),
                HOLLIN_FIELD(Arr, json::OmitEmpty), HOLLIN_FIELD(List, json::OmitEmpty),
                HOLLIN_FIELD(OptList, json::OmitEmpty), HOLLIN_FIELD(Map, json::OmitEmpty),
                HOLLIN_FIELD(OptInt, json::OmitEmpty), HOLLIN_FIELD(Ptr, json::OmitEmpty),
                HOLLIN_FIELD(Dur, json::OmitEmpty), HOLLIN_FIELD(Secs, json::OmitEmpty),
                HOLLIN_FIELD(Raw, json::OmitEmpty), HOLLIN_FIELD(Rec, json::OmitEmpty),
                HOLLIN_FIELD(Key, json::OmitEmpty))
};

// The same fields, each omitted when zero (optional key and time: zero when what they hold is).
struct KindsOmitZero {
  bool Bool = false;
  int8_t I8 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  // -0.0 == 0.0 in C++, so a plain comparison cannot tell the two apart, yet the golden test
  // counts -0.0 as a value that is not zero.
  double F64 = 0;
  std::string Str;
  Bytes Bin;
  std::optional<Bytes> OptBin;
  // Zero means all four bytes are zero; the golden test sets {0, 0, 0, 1} to check that the last
  // byte counts.
  std::array<uint8_t, 4> Arr{};
  std::vector<int> List;
  std::optional<std::vector<int>> OptList;
  std::map<std::string, int> Map;
  std::optional<int> OptInt;
  std::shared_ptr<const Hostinfo> Ptr;
  Duration Dur{};
  std::chrono::seconds Secs{};
  RawMessage Raw;
  Hostinfo Rec;
  TestKey Key;
  Time When;
  std::optional<TestKey> OptKey;
  HOLLIN_RECORD(KindsOmitZero, "jsontest.KindsOmitZero",
                HOLLIN_FIELD(Bool, json::OmitZero), HOLLIN_FIELD(I8, json::OmitZero),
                HOLLIN_FIELD(I64, json::OmitZero), HOLLIN_FIELD(U8, json::OmitZero),
                HOLLIN_FIELD(U64, json::OmitZero), HOLLIN_FIELD(F32, json::OmitZero),
                HOLLIN_FIELD(F64, json::OmitZero), HOLLIN_FIELD(Str, json::OmitZero),
                HOLLIN_FIELD(Bin, json::OmitZero), HOLLIN_FIELD(OptBin, json::OmitZero),
                HOLLIN_FIELD(Arr, json::OmitZero), HOLLIN_FIELD(List, json::OmitZero),
                HOLLIN_FIELD(OptList, json::OmitZero), HOLLIN_FIELD(Map, json::OmitZero),
                HOLLIN_FIELD(OptInt, json::OmitZero), HOLLIN_FIELD(Ptr, json::OmitZero),
                HOLLIN_FIELD(Dur, json::OmitZero), HOLLIN_FIELD(Secs, json::OmitZero),
                HOLLIN_FIELD(Raw, json::OmitZero), HOLLIN_FIELD(Rec, json::OmitZero),
                HOLLIN_FIELD(Key, json::OmitZero), HOLLIN_FIELD(When, json::OmitZero),
                HOLLIN_FIELD(OptKey, json::OmitZero))
};

// Embedded records are written flat; an own field hides an embedded one of the same key, and two
// embedded fields of one key at the same depth hide each other.
struct Base {
  std::string Name;
  int64_t Version = 0;
  std::string Shared;
  HOLLIN_RECORD(Base, "jsontest.Base",
                HOLLIN_FIELD(Name), HOLLIN_FIELD(Version, json::OmitEmpty), HOLLIN_FIELD(Shared))
  bool operator==(const Base&) const = default;
};
struct Extra {
  std::string Shared;
  std::string Note;
  HOLLIN_RECORD(Extra, "jsontest.Extra", HOLLIN_FIELD(Shared), HOLLIN_FIELD(Note))
  bool operator==(const Extra&) const = default;
};
// Version exists here as a string and in Base as an integer; the clash is decided by key and
// depth, not by type. Shared exists in both embedded records and not here, so neither copy is
// written.
struct Outer {
  int64_t ID = 0;
  Base base;
  std::string Version;
  Extra extra;
  bool Last = false;
  HOLLIN_RECORD(Outer, "jsontest.Outer",
                HOLLIN_FIELD(ID), HOLLIN_FIELD(base, json::Embed), HOLLIN_FIELD(Version),
                HOLLIN_FIELD(extra, json::Embed), HOLLIN_FIELD(Last))
  bool operator==(const Outer&) const = default;
};

// One field of each scalar kind, all with Quoted: signed, unsigned, bool, double and string. The
// golden test fills it by position.
struct Quoted {
  int64_t N = 0;
  uint16_t Port = 0;
  bool B = false;
  double F = 0;
  std::string S;
  HOLLIN_RECORD(Quoted, "jsontest.Quoted",
                HOLLIN_FIELD(N, json::Quoted), HOLLIN_FIELD(Port, json::Quoted),
                HOLLIN_FIELD(B, json::Quoted), HOLLIN_FIELD(F, json::Quoted),
                HOLLIN_FIELD(S, json::Quoted))
  bool operator==(const Quoted&) const = default;
};

struct Texts {
  std::vector<std::string> S;
  HOLLIN_RECORD(Texts, "jsontest.Texts", HOLLIN_FIELD(S))
};

// Two lists keep float apart from double, because the shortest digits for a number depend on its
// width.
struct Floats {
  std::vector<double> F64;
  std::vector<float> F32;
  HOLLIN_RECORD(Floats, "jsontest.Floats", HOLLIN_FIELD(F64), HOLLIN_FIELD(F32))
};

// JSON object keys are strings, so the integer keys and the TestKeys have to be turned into text:
// port 443 becomes "443" and a TestKey its MarshalText form, such as tk:01020304.
struct Maps {
  std::map<std::string, int> ByName;
  std::unordered_map<std::string, int> Unordered;
  std::map<int64_t, std::string> ByID;
  std::map<uint16_t, bool> ByPort;
  std::map<TestKey, int> ByKey;
  std::map<std::string, std::optional<Hostinfo>> Nullable;
  HOLLIN_RECORD(Maps, "jsontest.Maps",
                HOLLIN_FIELD(ByName), HOLLIN_FIELD(Unordered), HOLLIN_FIELD(ByID),
                HOLLIN_FIELD(ByPort), HOLLIN_FIELD(ByKey), HOLLIN_FIELD(Nullable))
};

// An enumeration written as its number.
enum class EndpointType : int { Unknown = 0, Local = 1, STUN = 2 };

// The golden test puts each integer at an edge of its type, so a detour through a narrower type or
// a double would show: 2^63 - 1 is not exact in a double.
struct Numbers {
  int8_t I8Min = 0, I8Max = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64Min = 0, I64Max = 0;
  uint32_t U32 = 0;
  uint64_t U64Max = 0;
  EndpointType Type = EndpointType::Unknown;
  std::vector<EndpointType> Types;
  HOLLIN_RECORD(Numbers, "jsontest.Numbers",
                HOLLIN_FIELD(I8Min), HOLLIN_FIELD(I8Max), HOLLIN_FIELD(I16), HOLLIN_FIELD(I32),
                HOLLIN_FIELD(I64Min), HOLLIN_FIELD(I64Max), HOLLIN_FIELD(U32),
                HOLLIN_FIELD(U64Max), HOLLIN_FIELD(Type), HOLLIN_FIELD(Types))
};

// Custom hooks: the value is written as "<n> apples"-style text inside a JSON array.
struct Apples {
  int64_t n = 0;
  // Set when the hook is handed null. MarshalJSON does not write it, and a later array does not
  // clear it.
  bool sawNull = false;
  // Writes loosely spaced JSON with a bare <, leaving the compacting and escaping to the writer.
  // With n = 3 it appends [ "apples<", 3 ].
  void MarshalJSON(std::string& out) const {
    out += "[ \"apples<\", ";
    out += std::to_string(n);
    out += " ]";
  }
  // Accepts null, which leaves n alone, or an array of two whose second element is an integer; the
  // first element is not looked at. n is assigned last, so an error leaves it as it was. For
  // example, ["apples", 3] gives n = 3, while [3] is refused for its length.
  Error UnmarshalJSON(std::string_view raw) {
    if (raw == "null") {
      sawNull = true;
      return {};
    }
    json::Value v;
    if (Error err = json::Unmarshal(raw, v)) return err;
    if (!v.IsArray() || v.Elements().size() != 2) return NewError("apples: want [name, n]");
    auto r = v.Elements()[1].AsInt();
    if (!r.ok()) return r.err();
    n = *r;
    return {};
  }
};

// Holds the hook type as a plain member, always written, and behind an optional, which is left out
// when it holds nothing.
struct Basket {
  Apples A;
  std::optional<Apples> Maybe;
  HOLLIN_RECORD(Basket, "jsontest.Basket", HOLLIN_FIELD(A), HOLLIN_FIELD(Maybe, json::OmitEmpty))
};

}  // namespace hollin::jsontest
