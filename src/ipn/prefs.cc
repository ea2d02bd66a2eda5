/*
 * Compares, prints, encodes and edits the user's preferences, and derives the control and admin
 * URLs from them. Masked edits go through ForEachFlag, which pairs each editable field with its
 * flag by position; compile-time checks keep that pairing right. Equals and pretty instead name
 * their fields by hand, so a new preference has to be added to them separately. The effective
 * control URL comes from ControlURLOrDefault, which lets policy override the stored value, and
 * AdminPageURL builds on its result.
 */
#include "ipn/prefs.h"

#include <algorithm>
#include <utility>

#include "base/fmt.h"
#include "base/json/json.h"
#include "ipn/build_settings.h"
#include "net/cvaddr/cvaddr.h"

namespace hollin::ipn {

namespace {

// The number of editable fields. Adding a preference means adding its field, its flag and both
// record entries, then raising this by one, or the assertions below fail.
constexpr size_t kFlags = 34;

// The Nth flag of MaskedPrefs belongs to the Nth field of Prefs: checked here, at compile time.
template <size_t... I>
constexpr bool FlagsMatchFields(std::index_sequence<I...>) {
  constexpr auto fields = Prefs::hollinFields();
  constexpr auto flags = MaskedPrefs::hollinFields();
  auto match = [](std::string_view field, std::string_view flag) {
    // The length test comes first so that both substr calls stay in range. "RunSSH" has 6
    // characters and "RunSSHSet" has 9, so the pair passes.
    return flag.size() == field.size() + 3 && flag.substr(0, field.size()) == field &&
           flag.substr(field.size()) == "Set";
  };
  // The flag index is one higher because entry 0 of MaskedPrefs is the embedded Prefs: field 0,
  // ControlURL, pairs with entry 1, ControlURLSet. Persist is field 34, just past the sequence, so
  // it needs no flag.
  return (match(FieldAt<I>(fields).name, FieldAt<I + 1>(flags).name) && ...);
}
static_assert(FieldCount<Prefs> == kFlags + 1,
              "Prefs has one field per edit flag, plus Persist");
static_assert(FieldCount<MaskedPrefs> == kFlags + 1,
              "MaskedPrefs is Prefs plus one flag per field");
static_assert(FlagsMatchFields(std::make_index_sequence<kFlags>{}),
              "MaskedPrefs flags must be named after the Prefs fields, with \"Set\" appended");

// Calls fn(field, flag) for the 34 (Prefs field, MaskedPrefs flag) pairs, in order.
template <class Fn, size_t... I>
void ForEachFlag(Fn&& fn, std::index_sequence<I...>) {
  constexpr auto fields = Prefs::hollinFields();
  constexpr auto flags = MaskedPrefs::hollinFields();
  (fn(FieldAt<I>(fields), FieldAt<I + 1>(flags)), ...);
}
template <class Fn>
void ForEachFlag(Fn&& fn) {
  ForEachFlag(std::forward<Fn>(fn), std::make_index_sequence<kFlags>{});
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

std::string Quoted(std::string_view s) { return Sprintf("%q", s); }

// An absent list and an empty one both give "[]". Entries are separated by blanks, and quote
// affects only string lists; share names are quoted either way.
template <class T>
std::string ListText(const std::optional<std::vector<T>>& l, bool quote) {
  std::string out = "[";
  if (l) {
    for (size_t i = 0; i < l->size(); i++) {
      if (i) out += ' ';
      if constexpr (std::is_same_v<T, std::string>) {
        out += quote ? Quoted((*l)[i]) : (*l)[i];
      } else if constexpr (std::is_same_v<T, Box<drive::Share>>) {
        out += (*l)[i] ? Quoted((*l)[i]->Name) : std::string("<nil>");
      } else {
        out += (*l)[i].String();
      }
    }
  }
  return out + "]";
}

// A field's value as a masked edit's text shows it.
template <class M>
std::string EditValue(const M& v) {
  // The branch is picked by type at compile time. AutoExitNode takes the std::string branch
  // because ExitNodeExpression is an alias of it.
  if constexpr (std::is_same_v<M, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<M, std::string>) {
    return Quoted(v);
  } else if constexpr (std::is_same_v<M, opt::Bool>) {
    return Quoted(v.String());
  } else if constexpr (std::is_same_v<M, vellcfg::StableNodeID>) {
    return Quoted(v.String());
  } else if constexpr (std::is_same_v<M, netip::Addr>) {
    return v.String();
  } else if constexpr (std::is_same_v<M, preftype::NetfilterMode>) {
    return std::string(preftype::String(v));
  } else if constexpr (std::is_same_v<M, AppConnectorPrefs>) {
    return Sprintf("{Advertise:%t}", v.Advertise);
  } else if constexpr (std::is_same_v<M, std::optional<uint16_t>>) {
    return v ? std::to_string(*v) : std::string("<nil>");
  } else if constexpr (std::is_same_v<M, std::optional<std::vector<std::string>>>) {
    return ListText(v, true);
  } else {
    // Reached by the lists of routes, shares and endpoints. A field of a new non-optional type
    // stops the build here until it gets a branch of its own.
    static_assert(IsOptional<M>::value, "MaskedPrefs: no text form for this field");
    return ListText(v, false);
  }
}

}  // namespace

std::string AutoUpdatePrefs::Pretty() const {
  // Apply wins over Check, so Check is looked at only when Apply is not true. The trailing blank
  // lets Prefs::pretty append the result as it is.
  if (Apply.EqualBool(true)) return "update=on ";
  if (Check) return "update=check ";
  return "update=off ";
}

bool AutoUpdatePrefs::Equals(const AutoUpdatePrefs& o) const {
  return Check == o.Check && Apply.Get() == o.Apply.Get();
}

std::string AutoUpdatePrefsMask::Pretty(const AutoUpdatePrefs& v) const {
  std::string out;
  if (CheckSet) out += Sprintf("Check=%t", v.Check);
  if (ApplySet) out += std::string(out.empty() ? "" : " ") + "Apply=" + v.Apply.String();
  return out;
}

std::string_view DefaultControlURL() { return settings::DefaultControlURL; }

bool IsLoginServerSynonym(std::string_view url) {
  return url == settings::DefaultControlURL || url == settings::LegacyControlURL;
}

// Fields not named here keep their member initializers, so WantRunning stays false and ControlURL
// stays empty, which ControlURLOrDefault later resolves.
Prefs NewPrefs() {
  Prefs p;
  p.CorpDNS = true;
  p.NetfilterMode = preftype::NetfilterMode::On;
  p.NoStatefulFiltering = opt::Bool("true");
  p.AutoUpdate.Check = true;
  p.AutoUpdate.Apply = opt::Bool("unset");
  return p;
}

Error PrefsFromBytes(std::string_view data, Prefs& base) {
  // Empty text is not valid JSON, so it is accepted here before the decoder would reject it. With
  // NewPrefs() as base, keys missing from the data keep their defaults.
  if (data.empty()) return {};
  return json::Unmarshal(data, base);
}

std::string Prefs::ToBytes() const {
  auto out = json::MarshalIndent(*this, "", "\t");
  // The next line dereferences out, so this relies on Fatal not returning.
  if (!out.ok()) Fatal("Prefs marshal: " + out.err().Message());
  return *out;
}

bool Prefs::Equals(const Prefs& o) const {
  if (this == &o) return true;
  auto listEq = [](const auto& a, const auto& b) {
    using L = std::remove_cvref_t<decltype(*a)>;
    // Replaces an absent list by an empty one before comparing; order and duplicates still count.
    return a.value_or(L{}) == b.value_or(L{});
  };
  auto sharesEq = [](const auto& a, const auto& b) {
    // An absent list counts as zero entries. Once the sizes match, the loop body runs only when
    // both lists are present, so dereferencing a and b is valid there.
    size_t na = a ? a->size() : 0, nb = b ? b->size() : 0;
    if (na != nb) return false;
    for (size_t i = 0; i < na; i++) {
      const auto& x = (*a)[i];
      const auto& y = (*b)[i];
      // A box may be empty, so it is passed as a null pointer rather than dereferenced.
      if (!drive::SharesEqual(x ? &*x : nullptr, y ? &*y : nullptr)) return false;
    }
    return true;
  };
  // Nothing ties this list to the record: a field left out here is ignored without a build error.
  // RelayServerPort is compared as an optional, so an absent port differs from port 0.
  return ControlURL == o.ControlURL && RouteAll == o.RouteAll && ExitNodeID == o.ExitNodeID &&
         ExitNodeIP == o.ExitNodeIP && AutoExitNode == o.AutoExitNode &&
         InternalExitNodePrior == o.InternalExitNodePrior &&
         ExitNodeAllowLANAccess == o.ExitNodeAllowLANAccess && CorpDNS == o.CorpDNS &&
         RunSSH == o.RunSSH && RunWebClient == o.RunWebClient && WantRunning == o.WantRunning &&
         LoggedOut == o.LoggedOut && ShieldsUp == o.ShieldsUp &&
         listEq(AdvertiseTags, o.AdvertiseTags) && Hostname == o.Hostname &&
         NotepadURLs == o.NotepadURLs && ForceDaemon == o.ForceDaemon &&
         listEq(AdvertiseRoutes, o.AdvertiseRoutes) &&
         listEq(AdvertiseServices, o.AdvertiseServices) &&
         Sync.Normalized() == o.Sync.Normalized() && NoSNAT == o.NoSNAT &&
         NoStatefulFiltering == o.NoStatefulFiltering && NetfilterMode == o.NetfilterMode &&
         OperatorUser == o.OperatorUser && ProfileName == o.ProfileName &&
         AutoUpdate.Equals(o.AutoUpdate) && AppConnector == o.AppConnector &&
         PostureChecking == o.PostureChecking && NetfilterKind == o.NetfilterKind &&
         RemoteConfig == o.RemoteConfig && sharesEq(DriveShares, o.DriveShares) &&
         RelayServerPort == o.RelayServerPort &&
         listEq(RelayServerStaticEndpoints, o.RelayServerStaticEndpoints) &&
         persist::Equals(Persist ? &*Persist : nullptr, o.Persist ? &*o.Persist : nullptr);
}

// Most entries appear only when they differ from the quiet case, while ra, dns, want, the update
// state and Persist are always printed. goos affects only the routes and nf entries.
std::string Prefs::pretty(std::string_view goos) const {
  std::string sb = "Prefs{";
  sb += Sprintf("ra=%t ", RouteAll);
  sb += Sprintf("dns=%t want=%t ", CorpDNS, WantRunning);
  if (RunSSH) sb += "ssh=true ";
  if (RunWebClient) sb += "webclient=true ";
  if (LoggedOut) sb += "loggedout=true ";
  if (Sync.String() == "false") sb += "sync=false ";
  if (ForceDaemon) sb += "server=true ";
  if (NotepadURLs) sb += "notepad=true ";
  if (ShieldsUp) sb += "shields=true ";
  if (RemoteConfig) sb += "remoteconfig=true ";
  // The address takes precedence: when both an IP and an ID are set, only the IP is printed.
  if (ExitNodeIP.IsValid()) {
    sb += Sprintf("exit=%s lan=%t ", ExitNodeIP.String(), ExitNodeAllowLANAccess);
  } else if (!ExitNodeID.String().empty()) {
    sb += Sprintf("exit=%s lan=%t ", ExitNodeID.String(), ExitNodeAllowLANAccess);
  }
  if (!AutoExitNode.empty()) sb += "auto=" + AutoExitNode + " ";
  bool haveRoutes = AdvertiseRoutes && !AdvertiseRoutes->empty();
  // On linux an empty list is still printed, as "routes=[]".
  if (haveRoutes || goos == "linux") sb += "routes=" + ListText(AdvertiseRoutes, false) + " ";
  // The text states the positive sense, so NoSNAT = true prints "snat=false" even without routes.
  // With NoSNAT false, "snat=true" appears only when there are routes.
  if (haveRoutes || NoSNAT) sb += Sprintf("snat=%t ", !NoSNAT);
  // Only an explicit "true" turns filtering off in this text; an unset value counts as filtering
  // on and is printed only next to routes.
  bool noSF = NoStatefulFiltering.String() == "true";
  if (haveRoutes || noSF) sb += Sprintf("statefulFiltering=%t ", !noSF);
  auto joined = [](const std::optional<std::vector<std::string>>& l) {
    std::string out;
    if (l) {
      for (size_t i = 0; i < l->size(); i++) out += (i ? "," : "") + (*l)[i];
    }
    return out;
  };
  if (AdvertiseTags && !AdvertiseTags->empty()) sb += "tags=" + joined(AdvertiseTags) + " ";
  if (AdvertiseServices && !AdvertiseServices->empty()) {
    sb += "services=" + joined(AdvertiseServices) + " ";
  }
  if (goos == "linux") sb += "nf=" + std::string(preftype::String(NetfilterMode)) + " ";
  if (!ControlURL.empty() && ControlURL != DefaultControlURL()) sb += "url=" + Quoted(ControlURL) + " ";
  if (!Hostname.empty()) sb += "host=" + Quoted(Hostname) + " ";
  if (!OperatorUser.empty()) sb += "op=" + Quoted(OperatorUser) + " ";
  if (!NetfilterKind.empty()) sb += "netfilterKind=" + NetfilterKind + " ";
  // Both helpers supply their own trailing blank, and AppConnector gives nothing when it is not
  // advertising.
  sb += AutoUpdate.Pretty();
  sb += AppConnector.Pretty();
  if (RelayServerPort) sb += Sprintf("relayServerPort=%d ", int(*RelayServerPort));
  if (RelayServerStaticEndpoints && !RelayServerStaticEndpoints->empty()) {
    sb += "relayServerStaticEndpoints=" + ListText(RelayServerStaticEndpoints, false) + " ";
  }
  sb += Persist ? Persist->Pretty() : std::string("Persist=nil");
  return sb + "}";
}

std::string Prefs::ControlURLOrDefault(const policyclient::Client& polc) const {
  // ControlURL is passed as the fallback value for the policy lookup, and is used again if the
  // lookup fails.
  auto r = polc.GetString(pkey::LoginURL, ControlURL);
  std::string url = r.ok() ? *r : ControlURL;
  // The legacy URL is rewritten to the default one, while a custom URL is returned unchanged.
  if (url.empty() || (IsLoginServerSynonym(url) && url != DefaultControlURL())) {
    return std::string(DefaultControlURL());
  }
  return url;
}

std::string Prefs::AdminPageURL(const policyclient::Client& polc) const {
  std::string url = ControlURLOrDefault(polc);
  // Either built-in URL leads to the admin page under LegacyControlURL; a custom server gets
  // "/admin" appended to its own URL.
  if (IsLoginServerSynonym(url)) return std::string(settings::LegacyControlURL) + "/admin";
  return url + "/admin";
}

void Prefs::SetAdvertiseExitNode(bool run) {
  std::vector<netip::Prefix> routes;
  if (AdvertiseRoutes) {
    for (const auto& r : *AdvertiseRoutes) {
      // Old /0 routes are dropped even when run is true, so repeated calls do not pile up
      // duplicates. A list with a /8 and one /0 becomes the /8 followed by the two default routes.
      if (r.Bits() != 0) routes.push_back(r);
    }
  }
  if (run) {
    routes.push_back(cvaddr::AllIPv4());
    routes.push_back(cvaddr::AllIPv6());
  }
  // An absent list stays absent when there is nothing to add. A present list that loses its last
  // route becomes empty, not absent.
  if (AdvertiseRoutes || !routes.empty()) AdvertiseRoutes = std::move(routes);
}

bool Prefs::AdvertisesExitNode() const {
  if (!AdvertiseRoutes) return false;
  bool v4 = false, v6 = false;
  for (const auto& r : *AdvertiseRoutes) {
    if (r == cvaddr::AllIPv4()) v4 = true;
    if (r == cvaddr::AllIPv6()) v6 = true;
  }
  // Both address families are required; a list with only the IPv4 default route does not count.
  return v4 && v6;
}

void ApplyEdits(Prefs& p, const MaskedPrefs& m) {
  ForEachFlag([&](const auto& field, const auto& flag) {
    using Flag = typename std::remove_cvref_t<decltype(flag)>::Member;
    if constexpr (std::is_same_v<Flag, bool>) {
      // The value is copied whatever it is, so a flagged false or empty value clears the target.
      // Fields without a flag are left alone.
      if (flag.get(m)) field.get(p) = field.get(m.Prefs);
    } else {
      static_assert(std::is_same_v<Flag, AutoUpdatePrefsMask>, "unsupported mask field kind");
      const AutoUpdatePrefsMask& mask = flag.get(m);
      // AutoUpdate has two flags of its own: with only ApplySet, Check in p is kept. The member is
      // named directly instead of through field, so this branch fits only that one field.
      if (mask.CheckSet) p.AutoUpdate.Check = m.Prefs.AutoUpdate.Check;
      if (mask.ApplySet) p.AutoUpdate.Apply = m.Prefs.AutoUpdate.Apply;
    }
  });
}

// Flagged fields are shown even at their zero value. An edit of WantRunning to true and RunSSH to
// false gives "MaskedPrefs{RunSSH=false WantRunning=true}", in flag order rather than the order
// they were set.
std::string MaskedPrefs::Pretty() const {
  std::string out = "MaskedPrefs{";
  bool first = true;
  auto add = [&](std::string entry) {
    if (!first) out += ' ';
    first = false;
    out += entry;
  };
  ForEachFlag([&](const auto& field, const auto& flag) {
    using Flag = typename std::remove_cvref_t<decltype(flag)>::Member;
    if constexpr (std::is_same_v<Flag, bool>) {
      if (flag.get(*this)) add(std::string(field.name) + "=" + EditValue(field.get(Prefs)));
    } else {
      static_assert(std::is_same_v<Flag, AutoUpdatePrefsMask>, "unexpected MaskedPrefs field");
      const AutoUpdatePrefsMask& mask = flag.get(*this);
      // An AutoUpdate mask with neither flag set is skipped, which avoids printing
      // "AutoUpdate={}".
      if (!mask.empty()) add("AutoUpdate={" + mask.Pretty(Prefs.AutoUpdate) + "}");
    }
  });
  return out + "}";
}

std::pair<ExitNodeExpression, bool> ParseAutoExitNodeString(std::string_view s) {
  // "auto:" is 5 characters long, so "auto:any" gives "any" and true, while a bare "auto:" is
  // rejected. The prefix match is case-sensitive.
  if (s.starts_with("auto:") && s.size() > 5) return {std::string(s.substr(5)), true};
  return {"", false};
}

}  // namespace hollin::ipn
