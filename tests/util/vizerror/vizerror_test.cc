/*
 * Checks that an error made for users keeps its public text while the cause beneath it can still
 * be found. The errors are built with New, Errorf and WrapWithMessage; As then finds the visible
 * error in a chain, and Is and Unwrap reach the cause.
 */
#include "util/vizerror/vizerror.h"

#include <gtest/gtest.h>

namespace hollin::vizerror {
namespace {

TEST(VizErrorTest, PublicTextAndCause) {
  hollin::Error cause = NewError("dial tcp 10.1.2.3:443: connection refused");
  struct Case {
    const char* name;
    hollin::Error err;
    std::string text;
    hollin::Error wantCause;  // checked with Is when set
  };
  hollin::Error formatted = vizerror::Errorf("invalid DNS label %q", "a..b");
  // Wrapping with %w copies the cause's text into the public message, while WrapWithMessage shows
  // the given text alone.
  const std::vector<Case> cases = {
      {"New", New("bad name"), "bad name", {}},
      {"Errorf", formatted, "invalid DNS label \"a..b\"", {}},
      {"Errorf wrapping", vizerror::Errorf("login: %w", cause),
       "login: dial tcp 10.1.2.3:443: connection refused", cause},
      {"WrapWithMessage", WrapWithMessage(cause, "the server could not be reached"),
       "the server could not be reached", cause},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Message(), c.text) << c.name;
    const Error* ve = As(c.err);
    ASSERT_NE(ve, nullptr) << c.name;
    EXPECT_EQ(ve->Message(), c.text) << c.name;
    // An empty Error tests false, so the cases without a cause skip this check.
    if (c.wantCause) {
      EXPECT_TRUE(Is(c.err, c.wantCause)) << c.name;
    }
  }
  // The cause of WrapWithMessage is reachable while the public text stays short.
  EXPECT_EQ(Unwrap(WrapWithMessage(cause, "x")), cause);
}

TEST(VizErrorTest, AsSearchesTheChain) {
  hollin::Error viz = New("tag names must start with tag:");
  // The outer error comes from the plain Errorf, so As has to follow the %w link to find viz.
  hollin::Error outer = hollin::Errorf("register: %w", viz);
  const Error* ve = As(outer);
  ASSERT_NE(ve, nullptr);
  EXPECT_EQ(ve->Message(), "tag names must start with tag:");
  // The visible error is the second one joined, so the search must go on past the first.
  EXPECT_EQ(As(Join({NewError("a"), viz}))->Message(), "tag names must start with tag:");
  EXPECT_EQ(As(NewError("plain")), nullptr);
  EXPECT_EQ(As(hollin::Error()), nullptr);
}

}  // namespace
}  // namespace hollin::vizerror
