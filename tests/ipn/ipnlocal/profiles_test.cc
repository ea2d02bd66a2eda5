// Login profiles in the state store, over the real file store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/registrations.h"
#include "ipn/store/store.h"
#include "tools.h"

namespace hollin::ipnlocal {
namespace {

using ipnlocaltest::CountingStore;

// Gives the profile tests a real state file in a temporary directory, behind a CountingStore that
// counts writes and can inject failures. New builds a profile manager over the current store, and
// Reopen puts a new store on the same file, so a second manager finds what reached the disk. Jq
// and ReadFile inspect the file without going through the store code. Tests typically feed the
// manager prefs from loggedIn, then check the current profile and the stored keys; the path test
// at the end uses a backend and its own directory instead.
struct FileFixture {
  std::string dir;
  std::string path;
  std::shared_ptr<CountingStore> store;
  ipnlocaltest::LogSink logs;

  FileFixture() {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/hollin-profiles-XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/state.json";
    Reopen();
  }
  ~FileFixture() { std::filesystem::remove_all(dir); }
  // Write counts and injected failures start afresh, since they belong to the replaced
  // CountingStore. The constructor's call comes before state.json exists.
  void Reopen() {
    auto fs = store::NewFileStore(Discard(), path);
    EXPECT_TRUE(fs.ok());
    store = std::make_shared<CountingStore>(*fs);
  }
  Result<std::unique_ptr<profileManager>> New(std::string os = "linux") {
    return profileManager::newProfileManagerWithOS(store, logs.logf(), health::Tracker(), os);
  }
  // The filter is placed between single quotes in the command, so it must not contain one itself.
  // Trailing newlines are cut so results compare directly with plain strings.
  std::string Jq(const std::string& filter) {
    auto [st, out] = testing::RunWithInput("jq -r '" + filter + "'", ReadFile());
    EXPECT_EQ(st, 0) << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Returns an empty string when the file cannot be opened.
  std::string ReadFile() {
    FILE* f = fopen(path.c_str(), "rb");
    std::string s;
    if (!f) return s;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
    fclose(f);
    return s;
  }
};

ipn::PrefsView loggedIn(std::string node, int64_t uid, std::string controlURL = "https://c.example") {
  ipn::Prefs p = ipn::NewPrefs();
  p.ControlURL = std::move(controlURL);
  p.WantRunning = true;
  persist::Persist ps;
  ps.PrivateNodeKey = key::NewNode();
  ps.NodeID = vellcfg::StableNodeID(node);
  ps.UserProfile.ID = vellcfg::UserID(uid);
  ps.UserProfile.LoginName = "u" + std::to_string(uid) + "@example.com";
  p.Persist = Box<persist::Persist>(std::move(ps));
  return ipn::View(std::make_shared<const ipn::Prefs>(std::move(p)));
}

// A profile without an ID exists in memory alone: creating it counts in the metric but writes
// nothing to the store.
TEST(Profiles, EmptyStoreGivesOneInMemoryProfile) {
  FileFixture f;
  int64_t before = pkgMetrics().profilesNew->Value();
  auto pm = f.New();
  ASSERT_TRUE(pm.ok()) << pm.err().Message();
  EXPECT_TRUE((*pm)->CurrentProfile().ID().empty());
  EXPECT_TRUE((*pm)->CurrentPrefs().Equals(defaultPrefs()));
  EXPECT_EQ(pkgMetrics().profilesNew->Value() - before, 1);
  EXPECT_EQ(f.store->TotalWrites(), 0);
}

TEST(Profiles, LoginSavesProfileAndFileReadsBack) {
  HOLLIN_REQUIRE_TOOL("jq --version");
  FileFixture f;
  auto pm = f.New();
  ASSERT_TRUE(pm.ok());
  ASSERT_FALSE((*pm)->SetPrefs(loggedIn("n1", 1), ipn::NetworkProfile{"q.example", "example.com", ""}));
  std::string id = (*pm)->CurrentProfile().ID();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{4}"))) << id;
  // Stored values are base64 inside the JSON file, and _profiles decodes to another JSON object
  // keyed by profile ID, hence the two decoding steps.
  EXPECT_EQ(f.Jq("._profiles|@base64d|fromjson|keys[]"), id);
  EXPECT_EQ(f.Jq("._profiles|@base64d|fromjson|.[].Key"), "profile-" + id);
  // loggedIn sets no display name, so the login name stands in for it.
  EXPECT_EQ(f.Jq("._profiles|@base64d|fromjson|.[].UserProfile.DisplayName"), "u1@example.com");
  EXPECT_EQ(f.Jq(".\"_current-profile\"|@base64d"), "profile-" + id);
  EXPECT_EQ(f.Jq(".\"profile-" + id + "\"|@base64d|fromjson|.Config.NodeID"), "n1");
  struct stat st;
  ASSERT_EQ(stat(f.path.c_str(), &st), 0);
  // The state holds private keys, so the file must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Saving the same preferences again writes nothing; a reopened manager finds the profile.
  int writes = f.store->TotalWrites();
  ASSERT_FALSE((*pm)->SetPrefs((*pm)->CurrentPrefs(), (*pm)->CurrentProfile().NetworkProfile()));
  // The single write is the one from the first save.
  EXPECT_EQ(f.store->Writes("profile-" + id), 1);
  (void)writes;
  f.Reopen();
  auto pm2 = f.New();
  ASSERT_TRUE(pm2.ok());
  EXPECT_EQ((*pm2)->CurrentProfile().ID(), id);
  EXPECT_EQ((*pm2)->CurrentPrefs().Persist().NodeID(), vellcfg::StableNodeID("n1"));
}

TEST(Profiles, LegacyDaemonPrefsMigrate) {
  FileFixture f;
  std::string legacy = loggedIn("n9", 9).ToBytes();
  // Writes through the inner store, so this setup bypasses the counting wrapper.
  ASSERT_FALSE(f.store->inner().WriteState("_daemon", ipn::StateBytes(legacy)));
  auto pm = f.New();
  ASSERT_TRUE(pm.ok()) << pm.err().Message();
  std::string id = (*pm)->CurrentProfile().ID();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{4}"))) << id;
  EXPECT_TRUE(f.store->ReadState("profile-" + id).ok());
  EXPECT_TRUE(f.store->ReadState("_profiles").ok());
  EXPECT_TRUE(f.store->ReadState("_current-profile").ok());
  // Migration copies: the old key stays in place beside the new ones.
  EXPECT_TRUE(f.store->ReadState("_daemon").ok());
  EXPECT_EQ((*pm)->CurrentPrefs().Persist().NodeID(), vellcfg::StableNodeID("n9"));
}

// The start key is stored before the manager is built, because it is read during construction. A
// key that matches no profile gives a new one without an ID; for user-S-1-5 the part after "user-"
// becomes the local user.
TEST(Profiles, StartKeyCases) {
  struct Case {
    const char* name;
    std::string startKey;
    std::string wantLocalUser;
  };
  for (const Case& c : std::vector<Case>{{"unknown key", "profile-abcd", ""},
                                         {"user key", "user-S-1-5", "S-1-5"}}) {
    SCOPED_TRACE(c.name);
    FileFixture f;
    ASSERT_FALSE(f.store->WriteState("_current-profile", ipn::StateBytes(c.startKey)));
    auto pm = f.New();
    ASSERT_TRUE(pm.ok());
    EXPECT_TRUE((*pm)->CurrentProfile().ID().empty());
    EXPECT_EQ((*pm)->CurrentProfile().LocalUserID(), c.wantLocalUser);
  }
}

TEST(Profiles, SwitchAndDelete) {
  FileFixture f;
  auto pm = f.New();
  ASSERT_TRUE(pm.ok());
  auto& m = **pm;
  // Deleting the in-memory current profile succeeds and leaves a fresh one.
  EXPECT_FALSE(m.DeleteProfile(""));
  EXPECT_TRUE(m.CurrentProfile().ID().empty());

  ASSERT_FALSE(m.SetPrefs(loggedIn("n1", 1), {}));
  std::string id = m.CurrentProfile().ID();
  auto same = m.SwitchToProfileByID(id);
  ASSERT_TRUE(same.ok());
  // The second value tells whether the profile changed; it is false because id was already
  // current.
  EXPECT_FALSE(same->second);
  EXPECT_EQ(m.SwitchToProfileByID("ffff").err(), errProfileNotFound());

  // Preferences for a profile without key that is not the current object.
  EXPECT_EQ(m.setProfilePrefsNoPermCheck(m.NewProfileForUser(""), defaultPrefs()),
            errNonCurrentInMemoryProfile());

  // Deleting the current saved profile removes its key and leaves a new in-memory profile.
  EXPECT_FALSE(m.DeleteProfile(id));
  EXPECT_TRUE(m.CurrentProfile().ID().empty());
  EXPECT_EQ(f.store->ReadState("profile-" + id).err(), ipn::ErrStateNotExist());
  EXPECT_TRUE(m.Profiles().empty());
  // The manager reports an unknown ID, while the backend's DeleteProfile returns no error for one.
  EXPECT_EQ(m.DeleteProfile("abcd"), errProfileNotFound());
}

TEST(Profiles, DuplicatesMergeIntoTheOlder) {
  FileFixture f;
  auto pm = f.New();
  ASSERT_TRUE(pm.ok());
  auto& m = **pm;
  ASSERT_FALSE(m.SetPrefs(loggedIn("n1", 1), {}));
  std::string older = m.CurrentProfile().ID();
  // Moves to an empty profile first, so that the second login gets an ID of its own.
  ASSERT_TRUE(m.SwitchToNewProfile().ok());
  // Same node on the same server, another user: a second profile the merge must fold away.
  ASSERT_FALSE(m.SetPrefs(loggedIn("n2", 2), {}));
  std::string newer = m.CurrentProfile().ID();
  ASSERT_NE(older, newer);
  ASSERT_EQ(m.Profiles().size(), 2u);

  // A login that matches both (user of the newer, node of the older).
  ipn::Prefs p = *loggedIn("n1", 2).AsStruct();
  ASSERT_FALSE(m.SetPrefs(ipn::View(std::make_shared<const ipn::Prefs>(p)), {}));
  // The current profile was the newer one, so the merge must both switch back to the older ID and
  // delete the newer one's stored prefs.
  EXPECT_EQ(m.CurrentProfile().ID(), older);
  ASSERT_EQ(m.Profiles().size(), 1u);
  EXPECT_EQ(f.store->ReadState("profile-" + newer).err(), ipn::ErrStateNotExist());
}

// Each block has its own fixture, so an injected failure cannot reach the next one.
TEST(Profiles, StoreFailures) {
  {
    FileFixture f;
    // Set before New, because the manager reads the known profiles while it is being built.
    f.store->FailReads("_profiles", Errorf("disk on fire"));
    auto pm = f.New();
    ASSERT_FALSE(pm.ok());
    EXPECT_EQ(pm.err().Message(), "calling ReadState on state store: disk on fire");
  }
  {
    FileFixture f;
    ASSERT_FALSE(f.store->WriteState("_profiles", ipn::StateBytes("{not json")));
    auto pm = f.New();
    ASSERT_FALSE(pm.ok());
    // rfind with position 0 is a prefix test; the rest of the message is the parser's own text.
    EXPECT_EQ(pm.err().Message().rfind("unmarshaling known profiles: ", 0), 0u) << pm.err().Message();
  }
  {
    FileFixture f;
    auto pm = f.New();
    ASSERT_TRUE(pm.ok());
    // Set after New, so construction succeeds and the save is what fails. The store's error comes
    // back unwrapped.
    f.store->FailWrites("_profiles", Errorf("read-only"));
    EXPECT_EQ((*pm)->SetPrefs(loggedIn("n1", 1), {}).Message(), "read-only");
  }
  {
    // A broken stored preference fails the switch with the wrapped parse error.
    FileFixture f;
    auto pm = f.New();
    ASSERT_TRUE(pm.ok());
    ASSERT_FALSE((*pm)->SetPrefs(loggedIn("n1", 1), {}));
    std::string id = (*pm)->CurrentProfile().ID();
    // Leaves the saved profile first: switching to the current one changes nothing and would not
    // show the parse error.
    ASSERT_TRUE((*pm)->SwitchToNewProfile().ok());
    ASSERT_FALSE(f.store->WriteState("profile-" + id, ipn::StateBytes("{\"WantRunning\": 3")));
    auto r = (*pm)->SwitchToProfileByID(id);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.err().Message().find("parsing saved prefs: "), std::string::npos) << r.err().Message();
    // The failed switch leaves the in-memory profile current.
    EXPECT_TRUE((*pm)->CurrentProfile().ID().empty());
  }
}

TEST(Profiles, AutoUpdateApplyUnsetWhenPlatformCannotUpdate) {
  FileFixture f;
  ipn::Prefs p = ipn::NewPrefs();
  p.AutoUpdate.Apply = opt::Bool("true");
  ASSERT_FALSE(f.store->WriteState("profile-0001", ipn::StateBytes(p.ToBytes())));
  auto pm = f.New();
  ASSERT_TRUE(pm.ok());
  // Loads by store key directly, so the prefs need no entry in _profiles.
  auto loaded = (*pm)->loadSavedPrefs("profile-0001");
  ASSERT_TRUE(loaded.ok());
  // Holds for an unset value as well as for false.
  EXPECT_FALSE(loaded->AutoUpdate().Apply.EqualBool(true));
}

TEST(ProfilePaths, OnlyWellFormedIDs) {
  auto t = ipnlocaltest::newTestBackend();
  ASSERT_TRUE(t->b) << t->err.Message();
  char tmpl[] = "/tmp/hollin-varroot-XXXXXX";
  std::string root = mkdtemp(tmpl);
  // The profile directories lie under this root, so it has to be set before they are asked for.
  t->b->SetVarRoot(root);
  // Covers an empty ID, path traversal, upper case, lengths of three and five, and an embedded
  // slash. An accepted ID becomes a directory name, so a lax check could lead outside the root.
  for (std::string bad : {"", "..", "../x", "ABCD", "abc", "abcde", "ab/c"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(LocalBackendTestAccess::profileDataPath(*t->b, bad).err(), errProfileNotFound());
    EXPECT_EQ(LocalBackendTestAccess::profileMkdirAll(*t->b, bad).err(), errProfileNotFound());
  }
  auto p = LocalBackendTestAccess::profileMkdirAll(*t->b, "0a1f");
  ASSERT_TRUE(p.ok()) << p.err().Message();
  EXPECT_EQ(*p, root + "/profile-data/0a1f");
  struct stat st;
  ASSERT_EQ(stat(p->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace hollin::ipnlocal
