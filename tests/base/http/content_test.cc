// The content server, cookies and aborting a reply.
#include "base/http/content.h"

#include "base/http/cookie.h"
#include "fixture.h"

namespace hollin::http {
namespace {

// Lets ServeContent read and seek a string as if it were a file. It holds its own copy of the text
// and one cursor, pos_, which Read advances and Seek moves.
class StringSeeker final : public ReadSeeker {
 public:
  explicit StringSeeker(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    // Seek may leave pos_ past the end. This test turns that into EOF and keeps the subtraction on
    // the next line from wrapping around.
    if (pos_ >= s_.size()) return io::ErrEOF();
    size_t n = std::min(p.size(), s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, p.data());
    pos_ += n;
    return n;
  }
  Result<int64_t> Seek(int64_t off, int whence) override {
    int64_t base = whence == SeekStart ? 0 : whence == SeekCurrent ? static_cast<int64_t>(pos_) : static_cast<int64_t>(s_.size());
    pos_ = static_cast<size_t>(base + off);
    return static_cast<int64_t>(pos_);
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// The same second as lm in the tests below, so comparisons with that header are exact.
const Time kMod = Time::Unix(1796901441, 0);
// Twenty bytes, at offsets 0 to 19. This is where the /20 in the expected Content-Range values
// comes from.
const std::string kData = "0123456789abcdefghij";

class ContentTest : public Fixture {
 protected:
  void SetUp() override {
    Start(HandlerFunc([](ResponseWriter& w, Request& r) {
      if (r.URL.Path == "/abort") {
        w.Header().Set("Content-Type", "text/plain");
        w.WriteHeader(200);
        (void)io::WriteString(w, "half");
        (void)w.Flush();
        // The head and "half" are flushed before this, so the client already has a 200 and part of
        // a body when the reply breaks off.
        w.Abort();
        return;
      }
      if (r.URL.Path == "/cookie") {
        // The empty fourth value and the false flag leave no attribute in the header that the
        // Cookies test compares.
        SetCookie(w, Cookie{"S", "v1", "/", "", kMod, false, true, SameSite::Strict});
        auto c = ReadCookie(r, "A");
        (void)io::WriteString(w, c.ok() ? *c : c.err().Message());
        return;
      }
      // A new reader for each request, so the cursor starts at 0 whatever an earlier range read
      // did.
      StringSeeker s(kData);
      // The zero Time stands for an unknown modification time, and the reply then has no
      // Last-Modified.
      ServeContent(w, r, r.URL.Path, r.URL.Path == "/notime.txt" ? Time() : kMod, s);
    }));
  }
  // Puts h in place of the request's whole header, so a case sends just the fields it names, plus
  // what the client adds itself.
  ResponsePtr Do(std::string path, Header h) {
    auto req = NewRequest(Background(), "GET", "http://svc.test" + path).value();
    req->Header = std::move(h);
    return client_.Do(req).value();
  }
};

TEST_F(ContentTest, RangesAndConditions) {
  struct Case {
    std::string path;
    Header h;
    int status;
    std::string body;
    std::string contentRange;
  };
  const std::string lm = "Thu, 10 Dec 2026 11:17:21 GMT";
  // With 20 bytes, "bytes=-3" means the last three: 20 - 3 = 17, so 17-19 and "hij". "bytes=18-"
  // runs to byte 19. A start of 30 lies past the end and gives 416, as does a unit other than
  // bytes. An If-Range date that does not match makes the server ignore the range and send
  // everything with 200.
  const Case cases[] = {
      {"/a.txt", {}, 200, kData, ""},
      {"/a.txt", {{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/20"},
      {"/a.txt", {{"Range", "bytes=-3"}}, 206, "hij", "bytes 17-19/20"},
      {"/a.txt", {{"Range", "bytes=18-"}}, 206, "ij", "bytes 18-19/20"},
      {"/a.txt", {{"Range", "bytes=30-40"}}, 416, "invalid range: failed to overlap\n", "bytes */20"},
      {"/a.txt", {{"Range", "items=1-2"}}, 416, "invalid range: failed to overlap\n", "bytes */20"},
      {"/a.txt", {{"If-Modified-Since", lm}}, 304, "", ""},
      {"/a.txt", {{"If-Modified-Since", "Wed, 09 Dec 2026 11:17:21 GMT"}}, 200, kData, ""},
      {"/a.txt", {{"Range", "bytes=2-4"}, {"If-Range", lm}}, 206, "234", "bytes 2-4/20"},
      {"/a.txt", {{"Range", "bytes=2-4"}, {"If-Range", "Wed, 09 Dec 2026 11:17:21 GMT"}}, 200, kData, ""},
  };
  for (const auto& c : cases) {
    auto res = Do(c.path, c.h);
    EXPECT_EQ(res->StatusCode, c.status) << c.h.Get("Range") << c.h.Get("If-Modified-Since");
    EXPECT_EQ(Body(res), c.body);
    EXPECT_EQ(res->Header.Get("Content-Range"), c.contentRange);
    if (c.status != 304 && c.status != 416) {
      EXPECT_EQ(res->Header.Get("Last-Modified"), lm);
    }
  }
  auto multi = Do("/a.txt", {{"Range", "bytes=0-1,5-6"}});
  EXPECT_EQ(multi->StatusCode, 206);
  std::string ct = multi->Header.Get("Content-Type");
  ASSERT_EQ(ct.rfind("multipart/byteranges; boundary=", 0), 0u);
  // The prefix checked above is 31 characters long, so what is left is the boundary. The expected
  // body is built from it and does not depend on how the server chose it.
  std::string b = ct.substr(31);
  EXPECT_EQ(Body(multi), "--" + b + "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01\r\n--" +
                             b + "\r\nContent-Range: bytes 5-6/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56\r\n--" + b +
                             "--\r\n");
  auto nt = Do("/notime.txt", {});
  EXPECT_FALSE(nt->Header.Has("Last-Modified"));
  // The path has no extension to look up, so the type has to come from the content.
  auto sniff = Do("/noext", {});
  EXPECT_EQ(sniff->Header.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(ContentTest, Cookies) {
  // A occurs twice and the first value wins. With no Cookie header, as in the last check, the
  // handler sends the text of ReadCookie's error instead.
  auto res = Do("/cookie", {{"Cookie", "B=1; A=first; A=second"}});
  EXPECT_EQ(Body(res), "first");
  EXPECT_EQ(res->Header.Get("Set-Cookie"), "S=v1; Path=/; Expires=Thu, 10 Dec 2026 11:17:21 GMT; HttpOnly; SameSite=Strict");
  EXPECT_EQ(Body(Do("/cookie", {})), "http: named cookie not present");
}

TEST_F(ContentTest, AbortBreaksTheReply) {
  auto res = Do("/abort", {});
  EXPECT_EQ(res->StatusCode, 200);
  auto b = net::ReadAll(*res->Body);
  // The read must fail, not end early as if complete. That is how a client tells a cut reply from
  // a short one.
  EXPECT_FALSE(b.ok());
  (void)res->Body->Close();
}

TEST(HTTPDate, Parse) {
  EXPECT_EQ(ParseHTTPDate("Thu, 10 Dec 2026 11:17:21 GMT")->Unix(), 1796901441);
  // Only the zone differs from the line above: the format requires the letters GMT.
  EXPECT_FALSE(ParseHTTPDate("Thu, 10 Dec 2026 11:17:21 UTC").ok());
  EXPECT_FALSE(ParseHTTPDate("Thursday").ok());
  // The lookup ignores case, and an unknown extension gives an empty string, not a default type.
  EXPECT_EQ(TypeByExtension(".JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".zzz"), "");
}

}  // namespace
}  // namespace hollin::http
