// The extension host over a stand-in backend.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ipn/ipnlocal/extension_host.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/ipnlocal/profiles.h"

namespace hollin::ipnlocal {
namespace {

using namespace std::chrono_literals;

// Collects events in the order they happen. Get returns a copy, so the caller can compare it
// without holding the lock.
struct Journal {
  Mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    MutexLock l(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Get() {
    MutexLock l(mu);
    return events;
  }
};

// Writes its Init and Shutdown calls to the journal, which it does not own, so the journal must
// outlive the extension. Init is logged before the error is returned, so a failed attempt shows up
// too.
class testExt : public ipnext::Extension {
 public:
  testExt(std::string name, Journal* j, Error initErr = {}) : name_(std::move(name)), j_(j), initErr_(initErr) {}
  Error Init(ipnext::Host&) override {
    j_->Add("init " + name_);
    return initErr_;
  }
  std::string Name() const override { return name_; }
  Error Shutdown() override {
    j_->Add("shutdown " + name_);
    return {};
  }

 private:
  std::string name_;
  Journal* j_;
  Error initErr_;
};

// A second type, to make type clashes explicit.
class otherExt final : public testExt {
 public:
  using testExt::testExt;
};
// The extra base is what lets two extensions of this same type be registered together.
class doubleExt final : public testExt, public PermitDoubleRegister {
 public:
  using testExt::testExt;
  void permitDoubleRegister() override {}
};

// Its authReconfig reports through entered that it is running and then blocks until the test
// closes release, which lets a test hold a queued operation open for as long as it needs.
class fakeBackend final : public Backend {
 public:
  hollin::Clock& Clock() override { return clock; }
  cvd::System* Sys() override { return nullptr; }
  std::string CorvaneVarRoot() override { return ""; }
  ipnext::NodeBackend& NodeBackendOf() override { Fatal("unused"); }
  void SendNotify(const ipn::Notify&) override {}
  void SwitchToBestProfile(std::string_view) override {}
  void authReconfig() override {
    entered.Close();
    release.Wait();
  }
  FakeClock clock;
  Signal entered, release;
};

// The registered name and the extension's own name are separate so that a mismatch can be
// produced. makeErr fails the creation, while initErr lets creation succeed and fails the later
// Init.
template <class T>
ipnext::Definition def(std::string regName, std::string extName, Journal* j, Error makeErr = {},
                       Error initErr = {}) {
  // Captured by value, since the definition is used after def has returned; the journal is still
  // reached through its pointer.
  return ipnext::Definition(regName, [=](Logf, ipnext::SafeBackend&) -> Result<std::shared_ptr<ipnext::Extension>> {
    if (makeErr) return makeErr;
    return std::shared_ptr<ipnext::Extension>(std::make_shared<T>(extName, j, initErr));
  });
}

TEST(ExtensionHost, CreationTable) {
  Journal j;
  struct Case {
    const char* name;
    std::vector<ipnext::Definition> defs;
    std::string wantErr;  // empty: success
    size_t wantExts;
  };
  std::vector<Case> cases;
  cases.push_back({"none", {}, "", 0});
  // A skip is not a failure: the host is created and only b becomes active.
  cases.push_back({"skip", {def<testExt>("a", "a", &j, ipnext::ErrExtensionSkipped()), def<otherExt>("b", "b", &j)}, "", 1});
  cases.push_back({"creation error", {def<testExt>("a", "a", &j, Errorf("no"))}, "failed to create \"a\" extension: no", 0});
  cases.push_back({"name mismatch", {def<testExt>("a", "b", &j)}, "failed to create \"a\" extension: extension name mismatch", 0});
  // Two different types share a name here, and the next case uses one type under two names, so
  // each clash is tested on its own.
  cases.push_back({"duplicate name", {def<testExt>("a", "a", &j), def<otherExt>("a", "a", &j)}, "duplicate extension name \"a\"", 0});
  cases.push_back({"duplicate type", {def<testExt>("a", "a", &j), def<testExt>("b", "b", &j)}, "duplicate extension type", 0});
  cases.push_back({"permitted double", {def<doubleExt>("a", "a", &j), def<doubleExt>("b", "b", &j)}, "", 2});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeBackend b;
    ipnlocaltest::LogSink logs;
    auto h = ExtensionHost::newExtensionHost(logs.logf(), &b, &c.defs);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(h.ok());
      // Compares only the start of the message, so text after the expected part is allowed.
      EXPECT_EQ(h.err().Message().rfind(c.wantErr, 0), 0u) << h.err().Message();
      continue;
    }
    ASSERT_TRUE(h.ok()) << h.err().Message();
    (*h)->Init();
    EXPECT_EQ((*h)->activeNames().size(), c.wantExts);
    if (std::string(c.name) == "skip") {
      EXPECT_TRUE(logs.Has("ipnext: \"a\": skipping extension"));
    }
    if (std::string(c.name) == "none") {
      EXPECT_TRUE(logs.Has("ipnext: active extensions: "));
      EXPECT_EQ((*h)->extensionOfType(typeid(testExt)), nullptr);
    }
    (*h)->Shutdown();
  }
}

TEST(ExtensionHost, InitOnceReverseShutdownAndInactive) {
  Journal j;
  fakeBackend b;
  ipnlocaltest::LogSink logs;
  // The middle extension is created but fails its Init, which must not stop c from being started.
  std::vector<ipnext::Definition> defs = {def<testExt>("a", "a", &j), def<otherExt>("b", "b", &j, {}, Errorf("bad")),
                                          def<doubleExt>("c", "c", &j)};
  auto h = ExtensionHost::newExtensionHost(logs.logf(), &b, &defs);
  ASSERT_TRUE(h.ok());
  (*h)->Init();
  (*h)->Init();
  EXPECT_TRUE(logs.Has("ipnext: \"b\" init failed: bad"));
  EXPECT_TRUE(logs.Has("ipnext: active extensions: a, c"));
  EXPECT_NE(GetExt<testExt>(h->get()), nullptr);
  (*h)->Shutdown();
  // The second Init adds nothing. Shutdown runs in reverse order and leaves out b, whose Init
  // failed.
  EXPECT_EQ(j.Get(), (std::vector<std::string>{"init a", "init b", "init c", "shutdown c", "shutdown a"}));
  EXPECT_FALSE((*h)->active());
  // Inactive: a do-nothing audit logger, and profile notices change nothing.
  EXPECT_FALSE((*h)->AuditLogger()(vellcfg::ClientAuditAction("x"), "y"));
  auto before = (*h)->currentState().first;
  ipn::LoginProfile p;
  p.Name = "other";
  (*h)->NotifyProfileChange(ipn::View(std::make_shared<const ipn::LoginProfile>(p)), defaultPrefs(), false);
  // Pointer identity shows that the profile is still the same object, not just an equal one.
  EXPECT_EQ((*h)->currentState().first.Ptr(), before.Ptr());
  EXPECT_FALSE(logs.Has("work queue shutdown failed"));
}

TEST(ExtensionHost, ShutdownBeforeInit) {
  Journal j;
  fakeBackend b;
  std::vector<ipnext::Definition> defs = {def<testExt>("a", "a", &j)};
  auto h = ExtensionHost::newExtensionHost(Discard(), &b, &defs);
  ASSERT_TRUE(h.ok());
  (*h)->Shutdown();
  (*h)->Init();
  // Shutdown first makes the later Init do nothing, and as the extension was never initialised, it
  // is not shut down either.
  EXPECT_TRUE(j.Get().empty());
}

TEST(ExtensionHost, ShutdownWaitsFiveSecondsForARunningOperation) {
  fakeBackend b;
  ipnlocaltest::LogSink logs;
  std::vector<ipnext::Definition> defs;
  auto h = ExtensionHost::newExtensionHost(logs.logf(), &b, &defs);
  ASSERT_TRUE(h.ok());
  (*h)->AuthReconfigAsync();
  // Waits until the operation is really running; otherwise Shutdown could start before the queue
  // has anything to wait for.
  b.entered.Wait();
  Signal done;
  // Shutdown blocks while the operation is held, so it runs on its own thread and the test keeps
  // control of the clock.
  std::thread th([&] {
    (*h)->Shutdown();
    done.Close();
  });
  // The fake clock has not moved, so the 5 s limit cannot have passed and Shutdown must still be
  // waiting, however much real time goes by.
  EXPECT_FALSE(done.WaitFor(50ms));
  // Advance until the host's 5 s timer fires (it is armed once Shutdown reached the wait).
  for (int i = 0; i < 1000 && !done.Closed(); ++i) {
    b.clock.Advance(5s);
    // A short real wait gives the other thread a chance to arm the timer or to finish before the
    // next advance.
    done.WaitFor(5ms);
  }
  done.Wait();
  EXPECT_TRUE(logs.Has("ipnext: work queue shutdown failed: "));
  // Closed only after Shutdown has given up, to let the held operation return instead of waiting
  // on a signal of a backend that is about to be destroyed.
  b.release.Close();
  th.join();
}

}  // namespace
}  // namespace hollin::ipnlocal
