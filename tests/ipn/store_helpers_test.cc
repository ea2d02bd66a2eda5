/*
 * Checks the free functions that sit on top of any state store: writing bytes, storing integers as
 * decimal text, building keys and wording the store warning. A counting wrapper around the
 * in-memory store shows when a helper found the value unchanged and left the store alone.
 */
#include <gtest/gtest.h>

#include "ipn/store.h"
#include "ipn/store/mem/mem.h"

namespace hollin::ipn {
namespace {

// Counts the writes that reach the store.
class CountingStore final : public StateStore {
 public:
  Result<Bytes> ReadState(std::string_view key) override { return inner.ReadState(key); }
  Error WriteState(std::string_view key, StateValue value) override {
    // Counted before forwarding, so a write that fails counts too.
    writes++;
    return inner.WriteState(key, value);
  }
  std::string String() const override { return "counting"; }
  mem::Store inner;
  int writes = 0;
};

// Returns the value or "ERR " with the message, so both outcomes can be compared as text.
std::string Read(StateStore& s, std::string_view key) {
  auto r = s.ReadState(key);
  return r.ok() ? std::string(r->begin(), r->end()) : "ERR " + r.err().Message();
}

TEST(StoreHelpers, WriteStateSkipsEqualBytes) {
  CountingStore s;
  ASSERT_FALSE(WriteState(s, "k", "v"));
  // The stored bytes are already equal, so WriteState returns success without calling the store
  // and the count stays 1.
  ASSERT_FALSE(WriteState(s, "k", "v"));
  EXPECT_EQ(s.writes, 1);
  ASSERT_FALSE(WriteState(s, "k", "w"));
  EXPECT_EQ(s.writes, 2);
  // Empty bytes under a missing key are a value, so they are written.
  ASSERT_FALSE(WriteState(s, "e", ""));
  EXPECT_EQ(s.writes, 3);
  EXPECT_EQ(Read(s, "e"), "");
}

TEST(StoreHelpers, Ints) {
  struct Case {
    int64_t put;
    std::string text;
  };
  // The last number needs more than 32 bits, so it would not survive a narrower integer on the
  // way.
  for (const Case& c : {Case{0, "0"}, Case{-5, "-5"}, Case{1234567890123, "1234567890123"}}) {
    CountingStore s;
    ASSERT_FALSE(PutStoreInt(s, "n", c.put));
    // The second put of the same number must not reach the store.
    ASSERT_FALSE(PutStoreInt(s, "n", c.put));
    EXPECT_EQ(s.writes, 1);
    EXPECT_EQ(Read(s, "n"), c.text);
    auto back = ReadStoreInt(s, "n");
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.put);
  }
  mem::Store s;
  // The whole text has to be a number; the leading 12 is not enough.
  ASSERT_FALSE(s.WriteState("bad", StateBytes("12x")));
  EXPECT_FALSE(ReadStoreInt(s, "bad").ok());
  auto missing = ReadStoreInt(s, "missing");
  ASSERT_FALSE(missing.ok());
  // The store's own error comes through, so callers can tell a missing key from an unreadable
  // number.
  EXPECT_TRUE(Is(missing.err(), ErrStateNotExist()));
}

TEST(StoreHelpers, KeysAndWarning) {
  EXPECT_EQ(ServeConfigKey("1a2b"), "_serve/1a2b");
  EXPECT_EQ(CurrentProfileKey("u1"), "_current/u1");
  EXPECT_EQ(StateStoreWarning::Code, "state-store-health");
  EXPECT_EQ(StateStoreWarning::Severity, "high");
  EXPECT_TRUE(StateStoreWarning::ImpactsConnectivity);
  EXPECT_EQ(StateStoreWarning::Text("boom"),
            "State store failed to initialize, Corvane will not work until this is resolved. "
            "See . Error: boom");
  EXPECT_EQ(ErrStateNotExist().Message(), "no state with given ID");
}

}  // namespace
}  // namespace hollin::ipn
