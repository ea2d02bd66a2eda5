#include "util/httpbody/httpbody.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/io/io.h"

namespace hollin::httpbody {
namespace {

// A body that hands out scripted read results one by one, then the end.
class ScriptedBody final : public io::ReadCloser {
 public:
  struct Step {
    std::string data;  // bytes this read returns (may be empty: 0 bytes, no error)
    Error err;         // returned instead of data when set
  };
  explicit ScriptedBody(std::deque<Step> steps, bool* closed = nullptr)
      : steps_(std::move(steps)), closed_(closed) {}
  explicit ScriptedBody(std::string all, bool* closed = nullptr) : closed_(closed) {
    steps_.push_back({std::move(all), {}});
  }

  Result<size_t> Read(std::span<uint8_t> p) override {
    while (!steps_.empty()) {
      Step& s = steps_.front();
      if (s.err) {
        Error e = s.err;
        steps_.pop_front();
        return e;
      }
      size_t n = std::min(p.size(), s.data.size());
      std::copy_n(s.data.begin(), n, p.begin());
      s.data.erase(0, n);
      if (s.data.empty()) steps_.pop_front();
      return n;
    }
    return io::ErrEOF();
  }
  Error Close() override {
    if (closed_ != nullptr) *closed_ = true;
    return {};
  }

 private:
  std::deque<Step> steps_;
  bool* closed_;
};

// Reads body to its end in chunks of up to 64 KiB; returns the bytes and the final error (empty
// for a normal end).
std::pair<size_t, Error> Drain(io::Reader& body) {
  std::vector<uint8_t> buf(65536);
  size_t total = 0;
  for (int zeroReads = 0; zeroReads < 3;) {
    Result<size_t> r = body.Read(buf);
    if (!r.ok()) return {total, Is(r.err(), io::ErrEOF()) ? Error() : r.err()};
    if (*r == 0) zeroReads++;
    total += *r;
  }
  return {total, NewError("stuck")};
}

TEST(LimitSizeTest, DefaultLimitEdges) {
  struct Case {
    size_t size;
    bool tooLarge;
  };
  for (const Case& c : std::vector<Case>{{0, false}, {1048575, false}, {1048576, false},
                                          {1048577, true}, {3000000, true}}) {
    Body body = std::make_shared<ScriptedBody>(std::string(c.size, 'x'));
    LimitSize(body, nullptr);
    auto [n, err] = Drain(*body);
    if (c.tooLarge) {
      EXPECT_TRUE(Is(err, ErrBodyTooLarge())) << c.size;
      EXPECT_EQ(err.Message(), "response body too large: limit 1048576 bytes");
      EXPECT_EQ(n, 1048576u);
      // It stays failed.
      uint8_t b;
      EXPECT_FALSE(body->Read(std::span<uint8_t>(&b, 1)).ok());
    } else {
      EXPECT_FALSE(err) << c.size << ": " << err.Message();
      EXPECT_EQ(n, c.size);
    }
  }
}

TEST(LimitSizeTest, LimitFromRequestContext) {
  struct Case {
    int64_t ctxLimit;  // -1: not set in the context
    size_t size;
    bool tooLarge;
  };
  for (const Case& c : std::vector<Case>{
           {-1, 1048577, true}, {0, 3000000, false}, {10, 10, false}, {10, 11, true}}) {
    Context ctx = c.ctxLimit < 0 ? Background() : WithMaxSize(Background(), c.ctxLimit);
    Body body = std::make_shared<ScriptedBody>(std::string(c.size, 'x'));
    LimitSize(body, &ctx);
    EXPECT_EQ(bool(Drain(*body).second), c.tooLarge) << c.ctxLimit << " " << c.size;
  }
  EXPECT_EQ(MaxSize(Background()), 1048576);
  EXPECT_EQ(MaxSize(WithMaxSize(Background(), 536870912)), 536870912);
  EXPECT_EQ(MaxSizeKey().String(), "httpbody.maxSize");
}

TEST(LimitSizeTest, LastLimitWinsAndLimitsNeverStack) {
  Body body = std::make_shared<ScriptedBody>(std::string(100, 'x'));
  LimitSizeTo(body, 10);
  LimitSizeTo(body, 100);
  EXPECT_FALSE(Drain(*body).second);

  body = std::make_shared<ScriptedBody>(std::string(100, 'x'));
  LimitSizeTo(body, 100);
  LimitSizeTo(body, 10);
  Error err = Drain(*body).second;
  EXPECT_EQ(err.Message(), "response body too large: limit 10 bytes");

  // A limit below 1 removes the cap altogether.
  body = std::make_shared<ScriptedBody>(std::string(100, 'x'));
  LimitSizeTo(body, 10);
  LimitSizeTo(body, 0);
  EXPECT_EQ(dynamic_cast<limitedBody*>(body.get()), nullptr);
  EXPECT_FALSE(Drain(*body).second);
}

TEST(LimitedBodyTest, ReadsAtTheLimit) {
  const Error boom = NewError("connection reset");
  struct Case {
    std::string name;
    std::deque<ScriptedBody::Step> steps;
    std::vector<std::string> want;  // per read: "n=<count>" or the error text
  };
  const std::vector<Case> cases = {
      // Exactly the limit, then the end: a normal end.
      {"end", {{"abcd", {}}}, {"n=4", "EOF"}},
      // Nothing and no error at the limit is not an overflow; the end still follows.
      {"empty read", {{"abcd", {}}, {"", {}}}, {"n=4", "n=0", "EOF"}},
      // Another error at the limit is passed on as it is.
      {"error", {{"abcd", {}}, {"", boom}}, {"n=4", "connection reset"}},
      // A byte more fails, and every read after that fails too.
      {"overflow",
       {{"abcde", {}}},
       {"n=4", "response body too large: limit 4 bytes", "response body too large: limit 4 bytes"}},
      // Errors before the limit pass through unchanged.
      {"early error", {{"ab", {}}, {"", boom}}, {"n=2", "connection reset"}},
  };
  for (const Case& c : cases) {
    limitedBody body(std::make_shared<ScriptedBody>(c.steps), 4);
    std::vector<std::string> got;
    uint8_t buf[16];
    for (size_t i = 0; i < c.want.size(); i++) {
      Result<size_t> r = body.Read(buf);
      got.push_back(r.ok() ? "n=" + std::to_string(*r) : r.err().Message());
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The shape of an HTTP response: a body and the request it answers.
struct FakeRequest {
  hollin::Context ctx;
  const hollin::Context& Context() const { return ctx; }
};
struct FakeResponse {
  httpbody::Body Body;
  std::shared_ptr<FakeRequest> Request;
};

TEST(LimitSizeTest, Responses) {
  FakeResponse noRequest{std::make_shared<ScriptedBody>(std::string(1048577, 'x')), nullptr};
  LimitSize(noRequest);
  EXPECT_TRUE(Is(Drain(*noRequest.Body).second, ErrBodyTooLarge()));

  auto req = std::make_shared<FakeRequest>(FakeRequest{WithMaxSize(Background(), 0)});
  FakeResponse unlimited{std::make_shared<ScriptedBody>(std::string(1048577, 'x')), req};
  LimitSize(unlimited);
  EXPECT_FALSE(Drain(*unlimited.Body).second);

  FakeResponse keyFetch{std::make_shared<ScriptedBody>(std::string(65537, 'x')), req};
  LimitSizeTo(keyFetch, 65536);
  EXPECT_EQ(Drain(*keyFetch.Body).second.Message(), "response body too large: limit 65536 bytes");
}

TEST(LimitedBodyTest, EmptyReadAndClose) {
  bool closed = false;
  Body body = std::make_shared<ScriptedBody>("abc", &closed);
  LimitSizeTo(body, 2);
  Result<size_t> r = body->Read(std::span<uint8_t>());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u);
  EXPECT_FALSE(body->Close());
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace hollin::httpbody
