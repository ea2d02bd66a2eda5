/*
 * Follows settings from a fake store through a Reader into snapshots. GetSettings keeps returning
 * its last snapshot until the store sends a notice, while ReadSettings goes to the store at once.
 * Sessions opened on a reader receive the notices, and their channels close when the reader closes
 * or the store expires. A Source ties a name and a scope to a store and hands out the reader.
 */
#include "util/syspolicy/source/source.h"

#include <gtest/gtest.h>

#include "util/syspolicy/fakestore.h"

namespace hollin::source {
namespace {

using setting::Definition;
using setting::PolicyScope;
using setting::Scope;
using setting::Type;
using syspolicytest::FakeStore;

// Definitions are process-wide and fixed on first read, so every test shares this list.
const bool kRegistered = [] {
  for (auto d : {Definition("str", Scope::Device, Type::String), Definition("dur", Scope::Device, Type::Duration),
                 Definition("pref", Scope::Device, Type::PreferenceOption),
                 Definition("devonly", Scope::Device, Type::Boolean),
                 Definition("user", Scope::User, Type::Integer)}) {
    (void)setting::RegisterDefinition(std::make_shared<Definition>(d));
  }
  return true;
}();

std::shared_ptr<const setting::Origin> DeviceOrigin() {
  return std::make_shared<const setting::Origin>(PolicyScope::Device(), "fake");
}

TEST(Reader, EmptyStoreGivesItemlessSnapshotWithOrigin) {
  auto store = std::make_shared<FakeStore>();
  auto r = Reader::New(store, DeviceOrigin());
  ASSERT_TRUE(r.ok()) << r.err().Message();
  auto snap = (*r)->GetSettings();
  // None of the registered definitions has a value in the store. Such keys are left out instead of
  // being kept as errors.
  EXPECT_EQ(snap->Len(), 0u);
  EXPECT_EQ(snap->String(), "{Empty, fake (Device)}");
  EXPECT_EQ(snap->GetSummary().Scope(), PolicyScope::Device());
}

TEST(Reader, TypedReads) {
  auto store = std::make_shared<FakeStore>();
  // This entry has both a value and an error: printing shows the error, but the value "kept" can
  // still be read.
  store->SetString("str", "kept", NewError("disk on fire"));
  store->SetString("dur", "90m");
  // The capital letter makes this an unknown word, which becomes "user-decides" without an error.
  store->SetString("pref", "Always");
  auto r = Reader::New(store, DeviceOrigin());
  ASSERT_TRUE(r.ok());
  auto snap = (*r)->GetSettings();
  EXPECT_EQ(snap->String(),
            "{fake (Device)}\ndur = 1h30m0s - {fake (Device)}\npref = user-decides - {fake (Device)}\n"
            "str = Error{\"disk on fire\"} - {fake (Device)}");
  EXPECT_EQ(*setting::GetErr(snap.get(), "str").first.As<std::string>(), "kept");

  store->SetString("dur", "abc");
  auto [again, err] = (*r)->ReadSettings();
  ASSERT_FALSE(err);
  // Text that is no duration gives an item that is set, holds no value and carries an error. A key
  // absent from the store would not be set at all.
  auto [v, verr] = setting::GetErr(again.get(), "dur");
  EXPECT_TRUE(v.IsSet());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(v.Get()));
  EXPECT_TRUE(verr);
}

TEST(Reader, UserScopeSkipsDeviceDefinitions) {
  auto store = std::make_shared<FakeStore>();
  // The third field is the boolean and the fourth the integer, matching the types these two keys
  // were registered with.
  store->Set("devonly", {"", {}, true, 0, {}});
  store->Set("user", {"", {}, false, 7, {}});
  // A device setting cannot be configured for a user, so a reader with a user origin leaves
  // "devonly" out although the store has it.
  auto r = Reader::New(store, std::make_shared<const setting::Origin>(PolicyScope::User("u")));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->GetSettings()->Keys(), std::vector<setting::Key>{"user"});
}

TEST(Reader, NoticesCoalesceAndUnchangedStoreKeepsSnapshot) {
  auto store = std::make_shared<FakeStore>();
  store->SetString("str", "a");
  auto r = *Reader::New(store, DeviceOrigin());
  auto s1 = *r->OpenSession();
  auto s2 = *r->OpenSession();
  auto first = r->GetSettings();
  store->Notify();
  store->Notify();
  // Two notices leave a single pending message in each session: the first TryRecv gets it, the
  // second finds nothing.
  for (auto& s : {s1, s2}) {
    EXPECT_TRUE(s->PolicyChanged().TryRecv().has_value());
    EXPECT_FALSE(s->PolicyChanged().TryRecv().has_value());
  }
  // The notice causes a new read, but equal items keep the old snapshot object, so a changed
  // pointer means changed settings.
  EXPECT_EQ(r->GetSettings(), first);
  store->SetString("str", "b");
  EXPECT_EQ(r->GetSettings(), first) << "no notice: still up to date";
  store->Notify();
  EXPECT_NE(r->GetSettings(), first);
}

TEST(Reader, FailingLockKeepsPreviousSnapshot) {
  auto store = std::make_shared<FakeStore>();
  auto r = *Reader::New(store, DeviceOrigin());
  auto before = r->GetSettings();
  store->FailLock(NewError("locked out"));
  // Both results are filled: the error, and the last good snapshot to go on using.
  auto [snap, err] = r->ReadSettings();
  EXPECT_EQ(snap, before);
  EXPECT_EQ(err.Message(), "locked out");
}

TEST(Reader, CloseClosesEverythingEvenWhenStoreCloseFails) {
  auto store = std::make_shared<FakeStore>();
  store->FailClose(NewError("close failed"));
  auto r = *Reader::New(store, DeviceOrigin());
  auto s = *r->OpenSession();
  // The store's error is passed on, yet the reader is closed all the same. A second Close reports
  // nothing and does not reach the store, whose count stays at 1.
  EXPECT_EQ(r->Close().Message(), "close failed");
  EXPECT_TRUE(r->Done().Closed());
  EXPECT_FALSE(s->PolicyChanged().Recv().has_value()) << "session channel closed";
  EXPECT_FALSE(r->Close());
  EXPECT_EQ(store->closes(), 1);
  auto again = r->OpenSession();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.err().Message(), "the policy store has been closed");
}

TEST(Reader, ExpiryClosesReader) {
  auto store = std::make_shared<FakeStore>();
  auto r = *Reader::New(store, DeviceOrigin());
  auto s = *r->OpenSession();
  store->Expire();
  // Waits for the reader to finish closing before the session is checked; there is no time limit.
  r->Done().Wait();
  EXPECT_FALSE(s->PolicyChanged().Recv().has_value());
  auto expired = Reader::New(store, DeviceOrigin());
  ASSERT_FALSE(expired.ok());
  EXPECT_TRUE(Is(expired.err(), ErrStoreClosed()));
}

TEST(Source, CloseBeforeReaderAndCompare) {
  auto store = std::make_shared<FakeStore>();
  // Both sources share one store, so the checks below show that closing one leaves the other
  // usable.
  Source dev("d", PolicyScope::Device(), store), user("u", PolicyScope::User("x"), store);
  // The user source sorts before the device source, that is, the narrower scope comes first.
  EXPECT_EQ(user.Compare(dev), -1);
  EXPECT_EQ(dev.Compare(user), 1);
  EXPECT_EQ(dev.Compare(dev), 0);
  // Closed before a reader was ever made: GetReader must then fail instead of opening one.
  EXPECT_FALSE(dev.Close());
  auto r = dev.GetReader();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(), "the policy store has been closed");
  EXPECT_TRUE(user.GetReader().ok());
  EXPECT_FALSE(user.Close());
}

TEST(Source, ConverterIsLooseJSON) {
  std::string out;
  // The trailing comma is replaced by a space, not removed, so the text keeps its length of four.
  EXPECT_FALSE(JSONConverter("[1,]", out));
  EXPECT_EQ(out, "[1 ]");
}

}  // namespace
}  // namespace hollin::source
