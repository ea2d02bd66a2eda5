// Shared folders: the share list kept in the preferences and announced to watchers, and the peer
// API's "/v0/drive" route in front of a remote file server (a fake; none is linked in).
#include <gtest/gtest.h>

#include "drive/drive.h"
#include "local_services.h"

namespace hollin::ipnlocal {
namespace {

using namespace localservices;
using roadtest::Watcher;

// Stands in for the file server and records what the backend hands it. The fields are public, so a
// test must hold mu while reading them, as the methods do while writing.
class fakeRemote final : public drive::FileSystemForRemote {
 public:
  Error Close() override { return {}; }
  void ServeHTTPWithPerms(const drive::Permissions& perms, http::ResponseWriter& w,
                          http::Request& r) override {
    {
      // The lock covers only the recorded fields and is released before the body is read and the
      // answer written, so no I/O happens under it.
      MutexLock l(mu);
      lastPath = r.URL.Path;
      lastPerms = perms;
    }
    if (r.Body) (void)io::ReadAll(*r.Body);
    w.Header().Set("Content-Type", "text/plain");
    // The length is picked up again in ServedByTheRemoteServer: the client must get all 1234
    // bytes, while the log line shows the rounded 1200.
    const std::string body(1234, 'z');
    (void)w.Write(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  }
  void SetFileServerAddr(std::string addr) override {
    MutexLock l(mu);
    this->addr = std::move(addr);
  }
  void SetShares(std::vector<std::shared_ptr<const drive::Share>> shares) override {
    MutexLock l(mu);
    // Each call brings the full list, so the old names are dropped first; without this, removed or
    // renamed shares would linger here.
    names.clear();
    for (const auto& s : shares) names.push_back(s->Name);
  }
  Mutex mu;
  std::string lastPath, addr;
  drive::Permissions lastPerms;
  std::vector<std::string> names;
};

drive::Share share(std::string name, std::string path = "/p") {
  drive::Share s;
  s.Name = std::move(name);
  s.Path = std::move(path);
  return s;
}

// Name and path are joined, so that "docs=/other" shows a changed path as well as the order of the
// list.
std::vector<std::string> names(const std::vector<drive::Share>& shares) {
  std::vector<std::string> out;
  for (const auto& s : shares) out.push_back(s.Name + "=" + s.Path);
  return out;
}

// No file server is registered here. Each edit is refused with the same message, while reading the
// list gives an empty result instead of an error.
TEST(Drive, WithoutAServerEditsFail) {
  auto t = ipnlocaltest::newTestBackend();
  ASSERT_TRUE(t->b);
  EXPECT_EQ(t->b->DriveSetShare(share("docs")).Message(), "Velldrive not enabled");
  EXPECT_EQ(t->b->DriveRenameShare("docs", "x").Message(), "Velldrive not enabled");
  EXPECT_EQ(t->b->DriveRemoveShare("docs").Message(), "Velldrive not enabled");
  EXPECT_EQ(t->b->DriveSetServerAddr("127.0.0.1:1").Message(), "Velldrive not enabled");
  EXPECT_TRUE(t->b->DriveGetShares().empty());
}

TEST(Drive, ShareEdits) {
  auto t = ipnlocaltest::newTestRegistry();
  auto remote = std::make_shared<fakeRemote>();
  // The server has to be registered before Build creates the backend, and it is handed over as the
  // interface type rather than as the fake's own type.
  t->sys->Set(std::static_pointer_cast<drive::FileSystemForRemote>(remote));
  ipnlocaltest::Build(*t);
  ASSERT_TRUE(t->b) << t->err.Message();
  LocalBackend& b = *t->b;

  // An Error that converts to false means success. The name is trimmed and lower-cased before it
  // is stored, hence "docs" below.
  EXPECT_FALSE(b.DriveSetShare(share(" Docs ")));
  EXPECT_FALSE(b.DriveSetShare(share("b")));
  EXPECT_FALSE(b.DriveSetShare(share("a")));
  // The shares were added as docs, b, a; the list comes back sorted by name.
  EXPECT_EQ(names(b.DriveGetShares()), (std::vector<std::string>{"a=/p", "b=/p", "docs=/p"}));
  EXPECT_FALSE(b.DriveSetShare(share("docs", "/other")));  // replaced in place
  EXPECT_EQ(names(b.DriveGetShares()), (std::vector<std::string>{"a=/p", "b=/p", "docs=/other"}));
  {
    // The block ends the lock before the next edits, since SetShares takes the same mutex and
    // would block if an edit called it while the test held it.
    MutexLock l(remote->mu);
    EXPECT_EQ(remote->names, (std::vector<std::string>{"a", "b", "docs"}));
  }

  // Every entry must fail with its exact message and leave the list as it was, which the loop
  // checks after each edit.
  struct {
    std::string name;
    std::function<Error()> edit;
    std::string err;
  } refused[] = {
      {"bad name", [&] { return b.DriveSetShare(share("a/b")); },
       "Share names may only contain the letters a-z, underscore _, parentheses (), or spaces"},
      {"rename onto an existing name", [&] { return b.DriveRenameShare("a", "b"); },
       "file already exists"},
      {"rename of a missing share", [&] { return b.DriveRenameShare("zz", "y"); },
       "file does not exist"},
      {"remove of a missing share", [&] { return b.DriveRemoveShare("zz"); },
       "file does not exist"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(c.edit().Message(), c.err) << c.name;
    EXPECT_EQ(names(b.DriveGetShares()),
              (std::vector<std::string>{"a=/p", "b=/p", "docs=/other"}))
        << c.name;
  }

  // The renamed share moves from first to last, because the list is sorted again under the new
  // name.
  EXPECT_FALSE(b.DriveRenameShare("a", "z"));
  EXPECT_EQ(names(b.DriveGetShares()), (std::vector<std::string>{"b=/p", "docs=/other", "z=/p"}));
  // Removal normalises the name too: "B" removes the share stored as "b".
  EXPECT_FALSE(b.DriveRemoveShare("B"));
  EXPECT_EQ(names(b.DriveGetShares()), (std::vector<std::string>{"docs=/other", "z=/p"}));

  EXPECT_FALSE(b.DriveSetServerAddr("127.0.0.1:8080"));
  // Taken only after the call above, since SetFileServerAddr locks the same mutex.
  MutexLock l(remote->mu);
  EXPECT_EQ(remote->addr, "127.0.0.1:8080");
}

TEST(Drive, EqualListsAnnouncedOnce) {
  auto t = ipnlocaltest::newTestRegistry();
  t->sys->Set(std::static_pointer_cast<drive::FileSystemForRemote>(std::make_shared<fakeRemote>()));
  ipnlocaltest::Build(*t);
  ASSERT_TRUE(t->b) << t->err.Message();
  // The mask asks for no initial state, and the Drain that follows discards whatever is already
  // queued, so only the three edits are counted.
  Watcher w(*t->b, 0);
  (void)w.Drain();
  EXPECT_FALSE(t->b->DriveSetShare(share("a")));
  EXPECT_FALSE(t->b->DriveSetShare(share("a")));  // the same list again
  EXPECT_FALSE(t->b->DriveRemoveShare("a"));
  std::vector<std::vector<std::string>> lists;
  for (const auto& n : w.Drain()) {
    // Notifications about other matters carry no share list. An absent list is different from an
    // empty one, which is what the removal announces.
    if (!n.DriveShares) continue;
    std::vector<std::string> l;
    for (const auto& s : *n.DriveShares) l.push_back(s->Name);
    lists.push_back(l);
  }
  // Three edits give two announcements: {"a"} for the first, nothing for the repeat, and the empty
  // list after the removal.
  EXPECT_EQ(lists, (std::vector<std::vector<std::string>>{{"a"}, {}}));
}

TEST(Drive, InitialNotificationCarriesTheShares) {
  auto t = ipnlocaltest::newTestRegistry();
  t->sys->Set(std::static_pointer_cast<drive::FileSystemForRemote>(std::make_shared<fakeRemote>()));
  ipnlocaltest::Build(*t);
  ASSERT_TRUE(t->b) << t->err.Message();
  // The share can be stored before the node has the attribute to share; the attribute only decides
  // whether the list is announced.
  EXPECT_FALSE(t->b->DriveSetShare(share("a")));
  // Each call registers a new watcher, because the state asked for by the mask arrives when
  // watching starts. The wait is needed before the first notification is read.
  auto initial = [&] {
    Watcher w(*t->b, ipn::NotifyInitialDriveShares);
    EXPECT_TRUE(w.Eventually([](const auto& ns) { return !ns.empty(); }));
    return w.Got()[0].DriveShares;
  };
  EXPECT_FALSE(initial());  // this node may not share
  auto self = testing::Node(1, "self.example.net.", {"100.64.0.1"});
  self.CapMap["drive:share"] = {};
  t->b->currentNode()->SetNetMap(PeerAPIRoad::MapOf(self));
  auto got = initial();
  // Asserted rather than expected, as the next lines dereference the list.
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0]->Name, "a");
}

TEST(Drive, LogForms) {
  // Only the last dot of the last path element counts, so the dot in "/x.d/y" is ignored and
  // "y.tar.gz" gives ".gz". Spaces are stripped from the extension, and one with a quote is
  // replaced by "removed".
  struct {
    std::string path, ext;
  } exts[] = {
      {"/x/y.tar.gz", ".gz"}, {"/x/y", "unknown"},       {"/x.d/y", "unknown"},
      {"/x/a b.t xt", ".txt"}, {"/x/y.\"q", "removed"}, {"y.md", ".md"},
  };
  for (const auto& c : exts) EXPECT_EQ(parseDriveFileExtensionForLog(c.path), c.ext) << c.path;
  struct {
    // Among these values, 0 and 5 stay exact, 6 to 994 go to the nearest ten, and larger ones keep
    // two leading digits with halves rounded up: 1234 becomes 1200 and 1250 becomes 1300.
    int64_t n, want;
  } sizes[] = {{0, 0},         {5, 5},         {6, 10},          {994, 990},
               {995, 1000},    {1234, 1200},   {1250, 1300},     {99999, 100000},
               {123456, 120000}, {1500000000, 1500000000}, {1549999999, 1500000000}};
  for (const auto& c : sizes) EXPECT_EQ(roundTraffic(c.n), c.want) << c.n;
}

// The peer API of a node, with or without a remote file server and the sharing attribute.
struct DriveRig {
  // The server is registered before road.Start. A fatal assertion only leaves the current
  // function, so callers wrap start in ASSERT_NO_FATAL_FAILURE again.
  void start(bool withServer, bool sharing) {
    if (withServer) {
      t->sys->Set(std::static_pointer_cast<drive::FileSystemForRemote>(remote));
    }
    auto self = PeerAPIRoad::Self();
    if (sharing) self.CapMap["drive:share"] = {};
    ASSERT_NO_FATAL_FAILURE(road.Start(self));
  }
  // The text is stored as it stands, without parsing, so a test can also pass a malformed grant
  // such as "[1]".
  static vellcfg::PeerCapMap grants(std::string raw) {
    vellcfg::PeerCapMap caps;
    caps[std::string(peercap::Drive)] = std::vector<vellcfg::RawMessage>{vellcfg::RawMessage(raw)};
    return caps;
  }
  PeerAPIRoad road;
  // A reference into road, so road must be declared before it; members are initialised in
  // declaration order.
  std::unique_ptr<ipnlocaltest::TestBackend>& t = road.t;
  std::shared_ptr<fakeRemote> remote = std::make_shared<fakeRemote>();
};

TEST(DriveRoute, Refusals) {
  // Each case lacks one thing and has the rest in order, so the status and text point to a single
  // check. An empty body means that the text is not compared.
  struct {
    std::string name;
    bool server, sharing;
    vellcfg::PeerCapMap caps;
    int status;
    std::string body;
  } cases[] = {
      {"not sharing", true, false, DriveRig::grants(R"({"shares":["*"],"access":"ro"})"), 404,
       "velldrive not enabled\n"},
      {"no capability", true, true, {}, 403, "velldrive not permitted\n"},
      {"bad grant", true, true, DriveRig::grants("[1]"), 500, ""},
      {"no server", false, true, DriveRig::grants(R"({"shares":["*"],"access":"ro"})"), 404,
       "velldrive not supported on platform\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig per case, because the server and the attribute are fixed when it starts.
    DriveRig fresh;
    ASSERT_NO_FATAL_FAILURE(fresh.start(c.server, c.sharing));
    auto r = fresh.road.As(PeerAPIRoad::Peer(11), Request("GET", "/v0/drive/docs/a.txt"), c.caps);
    EXPECT_EQ(Status(r), c.status) << r.substr(0, 200);
    if (!c.body.empty()) {
      EXPECT_EQ(Body(r), c.body);
    }
  }
}

TEST(DriveRoute, ServedByTheRemoteServer) {
  DriveRig rig;
  ASSERT_NO_FATAL_FAILURE(rig.start(true, true));
  auto& road = rig.road;
  auto& remote = rig.remote;
  auto r = road.As(PeerAPIRoad::Peer(11), Request("PUT", "/v0/drive/docs/a.txt", "", "hello"),
                   DriveRig::grants(R"({"shares":["docs"],"access":"rw"})"));
  ASSERT_EQ(Status(r), 200) << r.substr(0, 200);
  EXPECT_EQ(Body(r).size(), 1234u);
  {
    MutexLock l(remote->mu);
    // The file server sees the path without the "/v0/drive" prefix.
    EXPECT_EQ(remote->lastPath, "/docs/a.txt");
    EXPECT_EQ(remote->lastPerms["docs"], drive::PermissionReadWrite);
  }
  // The sizes go through the rounding checked in LogForms: 1234 sent bytes appear as 1200, and the
  // 5 bytes of "hello" stay exact.
  EXPECT_TRUE(road.t->logs.Has("status-code=200 ext=\".txt\" content-type=\"text/plain\" "
                               "tx=1200 rx=5"));
}

}  // namespace
}  // namespace hollin::ipnlocal
