/*
 * Builds errors with NewError, Errorf, Join, HTTPErr and ErrnoErr, then searches them with Is, As,
 * Unwrap and IsTimeout. The shared sentinels and NoMappingError are nested inside wraps and joins,
 * so a search succeeds there only by following the links from one error to the next. The death
 * tests run Fatal in a child process and match what it writes to stderr before the process dies.
 */
#include "base/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal_hook.h"
#include "base/fmt.h"
#include "base/result.h"

namespace hollin {
namespace {

const Error& ErrBoom() {
  // The local static is built once, so repeated calls return the same error. A fresh NewError on
  // each call would break the identity comparisons, because equal text does not make two errors
  // equal.
  static const Error e = NewError("boom");
  return e;
}

const Error& ErrOther() {
  static const Error e = NewError("other");
  return e;
}

// A typed error as a package would declare one.
class NoMappingError final : public ErrorImpl {
 public:
  explicit NoMappingError(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return "no mapping: " + err_.Message(); }
  // Gives chain walks the wrapped error; the join test reaches ErrOther through this link.
  Error Unwrap() const override { return err_; }

 private:
  Error err_;
};

TEST(ErrorTest, SentinelsCompareByIdentity) {
  EXPECT_TRUE(ErrBoom());
  EXPECT_FALSE(ErrBoom().ok());
  EXPECT_EQ(ErrBoom(), ErrBoom());
  // Same text, different value.
  EXPECT_FALSE(Is(NewError("boom"), ErrBoom()));
  EXPECT_TRUE(Is(ErrBoom(), ErrBoom()));
  // An empty Error matches another empty one, but neither matches a sentinel nor is matched by
  // one.
  EXPECT_TRUE(Is(Error(), Error()));
  EXPECT_FALSE(Is(ErrBoom(), Error()));
  EXPECT_FALSE(Is(Error(), ErrBoom()));
  EXPECT_EQ(Error().Message(), "");
}

TEST(ErrorfTest, WrapsThePercentWArgument) {
  Error inner = Errorf("register request: %w", ErrBoom());
  Error outer = Errorf("login: %w (attempt %d)", inner, 2);
  EXPECT_EQ(inner.Message(), "register request: boom");
  EXPECT_EQ(outer.Message(), "login: register request: boom (attempt 2)");
  EXPECT_EQ(Unwrap(inner), ErrBoom());
  // Unwrap peels off one layer, so outer yields inner and not ErrBoom; Is walks the whole chain.
  EXPECT_EQ(Unwrap(outer), inner);
  EXPECT_TRUE(Is(outer, ErrBoom()));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(outer, ErrOther()));
}

TEST(ErrorfTest, WithoutAnErrorToWrap) {
  struct Case {
    Error got;
    std::string text;
  };
  // None of these formats creates a link. %v only copies the text, and %w given the int 3 leaves
  // the placeholder %!w(int=3) and wraps nothing.
  const std::vector<Case> cases = {
      {Errorf("plain %d", 1), "plain 1"},
      {Errorf("as value: %v", ErrBoom()), "as value: boom"},
      {Errorf("not an error: %w", 3), "not an error: %!w(int=3)"},
      {Errorf("empty: %w", Error()), "empty: %!w(<nil>)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.Message(), c.text);
    EXPECT_FALSE(Unwrap(c.got)) << c.text;
    EXPECT_TRUE(c.got.get()->UnwrapAll().empty()) << c.text;
    EXPECT_FALSE(Is(c.got, ErrBoom())) << c.text;
  }
}

TEST(ErrorfTest, SeveralPercentWWrapThemAll) {
  Error e = Errorf("%w; then %w", ErrBoom(), Errorf("ctx: %w", ErrOther()));
  EXPECT_EQ(e.Message(), "boom; then ctx: other");
  EXPECT_TRUE(Is(e, ErrBoom()));
  EXPECT_TRUE(Is(e, ErrOther()));
  // With two wrapped errors there is no single next one, so Unwrap is empty and the pair is
  // reachable through UnwrapAll.
  EXPECT_FALSE(Unwrap(e));
  EXPECT_EQ(e.get()->UnwrapAll().size(), 2u);
  // The same argument referenced twice is wrapped once.
  Error twice = Errorf("%[1]w %[1]w", ErrBoom());
  EXPECT_EQ(twice.Message(), "boom boom");
  EXPECT_EQ(twice.get()->UnwrapAll().size(), 1u);
}

TEST(ErrorTest, AsFindsTypedErrorsThroughChainsAndJoins) {
  Error http = HTTPErr(404, "not found", ErrBoom());
  Error chain = Errorf("fetch: %w", http);
  const HTTPError* he = As<HTTPError>(chain);
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(he->status(), 404);
  EXPECT_TRUE(Is(chain, ErrBoom()));
  EXPECT_EQ(As<NoMappingError>(chain), nullptr);

  Error typed(std::make_shared<NoMappingError>(ErrOther()));
  // The search has to branch here: the typed error sits in the second member, one wrap further
  // down.
  Error joined = Join({ErrBoom(), Errorf("portmap: %w", typed)});
  EXPECT_NE(As<NoMappingError>(joined), nullptr);
  EXPECT_TRUE(Is(joined, ErrOther()));
  EXPECT_EQ(As<ErrnoError>(joined), nullptr);
}

TEST(ErrorTest, Join) {
  // Joining nothing, or only empty errors, gives an empty Error and not a failure without text.
  EXPECT_FALSE(Join({}));
  EXPECT_FALSE(Join({Error(), Error()}));
  Error j = Join({ErrBoom(), Error(), ErrOther()});
  EXPECT_EQ(j.Message(), "boom\nother");
  EXPECT_TRUE(Is(j, ErrBoom()));
  EXPECT_TRUE(Is(j, ErrOther()));
  // The empty middle entry is dropped: three inputs leave two members and no blank line in the
  // message.
  EXPECT_EQ(j.get()->UnwrapAll().size(), 2u);
  EXPECT_EQ(Join({ErrBoom()}).Message(), "boom");
  // Joined errors nest inside wrapped ones and the other way round.
  Error deep = Errorf("outer: %w", Join({NewError("x"), Errorf("inner: %w", ErrBoom())}));
  EXPECT_EQ(deep.Message(), "outer: x\ninner: boom");
  EXPECT_TRUE(Is(deep, ErrBoom()));
}

TEST(ErrorTest, ErrnoErrors) {
  struct Case {
    Error err;
    std::string text;
    bool timeout;
  };
  const std::vector<Case> cases = {
      {ErrnoErr(ECONNREFUSED, "connect"), "connect: connection refused", false},
      {ErrnoErr(ENOENT), "no such file or directory", false},
      {ErrnoErr(ETIMEDOUT, "read"), "read: connection timed out", true},
      {ErrnoErr(EAGAIN, "read"), "read: resource temporarily unavailable", false},
      {ErrnoErr(EIO), "input/output error", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Message(), c.text);
    EXPECT_EQ(IsTimeout(c.err), c.timeout) << c.text;
  }
  // An errno value matches an errno sentinel with the same code, through wrapping.
  Error dial = Errorf("dial tcp: %w", ErrnoErr(ECONNREFUSED, "connect"));
  // The match is on the code alone; the "connect" text on one side does not matter.
  EXPECT_TRUE(Is(dial, ErrnoErr(ECONNREFUSED)));
  EXPECT_FALSE(Is(dial, ErrnoErr(ECONNRESET)));
  EXPECT_EQ(As<ErrnoError>(dial)->code(), ECONNREFUSED);
  EXPECT_TRUE(IsTimeout(Errorf("x: %w", Join({ErrBoom(), ErrnoErr(ETIMEDOUT)}))));
  EXPECT_FALSE(IsTimeout(ErrBoom()));
  EXPECT_FALSE(IsTimeout(Error()));
}

TEST(ErrorTest, HTTPErrors) {
  Error e = HTTPErr(403, "access denied");
  EXPECT_EQ(e.Message(), "access denied");
  EXPECT_FALSE(Unwrap(e));
  Error wrapped = HTTPErr(500, "internal", ErrBoom());
  EXPECT_EQ(Unwrap(wrapped), ErrBoom());
  EXPECT_EQ(As<HTTPError>(wrapped)->status(), 500);
}

TEST(ErrorDeathTest, FatalWritesTheMessageAndAborts) {
  EXPECT_DEATH(Fatal("duplicate registration of \"x\""), "duplicate registration of \"x\"");
  // The braces make both statements one macro argument. Calling value() on a Result that holds an
  // error must end the process with that error's text.
  EXPECT_DEATH(
      {
        Result<int> r(NewError("no value"));
        (void)r.value();
      },
      "no value");
}

// Writes straight to the descriptor, so no marker is left in a stdio buffer when the process
// aborts.
void say(const char* s) { (void)!::write(STDERR_FILENO, s, std::strlen(s)); }

// Faults with two hooks alive on this thread, one ended before, and one alive on another thread.
[[noreturn]] void faultWithHooks() {
  FatalHook outer([] { say("[outer]"); });
  { FatalHook ended([] { say("[ended]"); }); }
  FatalHook inner([] {
    say("[inner]");
    Fatal("inner faulted");
  });
  auto ready = std::make_shared<std::promise<void>>();
  // Never fulfilled, so the detached thread stays blocked with its hook alive. The captured
  // shared_ptr keeps the promise alive as long as the thread needs it.
  auto never = std::make_shared<std::promise<void>>();
  std::thread([ready, never] {
    FatalHook other([] { say("[other thread]"); });
    ready->set_value();
    never->get_future().wait();
  }).detach();
  // Without this wait, Fatal could run before the other thread had set up its hook, and the
  // missing marker would prove nothing.
  ready->get_future().wait();
  Fatal("boom");
}

// The message comes first, then this thread's live hooks, innermost first, each once: a hook
// that faults is not run again, and the next one still runs.
TEST(ErrorDeathTest, FatalRunsThisThreadsLiveHooksInnermostFirst) {
  using ::testing::AllOf;
  using ::testing::HasSubstr;
  using ::testing::Not;
  // One unbroken substring fixes both order and adjacency: the message, inner's marker, inner's
  // own fatal message, then outer's marker.
  EXPECT_DEATH(faultWithHooks(),
               AllOf(HasSubstr("boom\n[inner]inner faulted\n[outer]"),
                     Not(HasSubstr("[ended]")), Not(HasSubstr("[other thread]"))));
}

}  // namespace
}  // namespace hollin
