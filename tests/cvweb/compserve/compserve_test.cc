/*
 * Tests for serving files that may be stored only in compressed form, under the plain name plus
 * .zst or .gz. ServeFile is asked for the plain name; the Accept-Encoding header decides whether
 * the stored bytes go out as they are or are decompressed on the way, which is the job of
 * transcodedFile. The cases follow that choice through headers, byte ranges, errors and the reuse
 * of decoders. The last test puts a build time on files that have none, so that conditional
 * requests work. Files come from an in-memory tree, and a recorder captures each response.
 */
#include "cvweb/compserve/compserve.h"

#include <gtest/gtest.h>

#include "base/gzip/gzip.h"
#include "base/zstd/zstd.h"
#include "cvweb/vcstime/vcstime.h"
#include "support/response_recorder.h"

namespace hollin::compserve {
namespace {

// The script has 2,000 lines of 15 fixed characters plus 6,890 digits, 36,890 bytes in all, well
// under the 1 << 20 limit given to Decompress below.
const std::string kScript = [] {
  std::string s;
  for (int i = 0; i < 2000; i++) s += "console.log(" + std::to_string(i) + ");\n";
  return s;
}();

// The script exists only as a .zst copy and the font only as a plain file, so a request for either
// has just one source to draw on.
std::shared_ptr<fstree::MemFS> Tree() {
  auto fs = std::make_shared<fstree::MemFS>();
  fs->Add("index.html", "<!doctype html><p>page</p>");
  fs->Add("assets/app.js.zst", zstd::Compress(kScript, 19).value());
  fs->Add("assets/font.woff2", "wOF2fontbytes");
  return fs;
}

TEST(CompserveTest, Negotiation) {
  struct Case {
    std::string header;
    std::string want;  // token, "" for none
  };
  // A missing q counts as 1 and the highest q wins; on a tie zstd goes before gzip. The star
  // stands for encodings not named, so in "*;q=0.1, gzip;q=0.2" zstd gets 0.1 and loses. A q of 0
  // or one that can't be parsed rules the encoding out. Of the two zstd entries with 0.2 and 0.9,
  // the 0.9 has to count to beat gzip at 0.5.
  const Case cases[] = {
      {"", ""},
      {"zstd", "zstd"},
      {"gzip", "gzip"},
      {"gzip, zstd;q=0.5", "gzip"},
      {"*", "zstd"},
      {"*;q=0.1, gzip;q=0.2", "gzip"},
      {"zstd;q=0", ""},
      {"zstd;q=abc", ""},
      {"ZSTD ; Q=0.7, gzip;q=0.7", "zstd"},
      {"br, deflate", ""},
      {"gzip;q=0.5, zstd;q=0.5", "zstd"},
      {"zstd;q=0.2, zstd;q=0.9, gzip;q=0.5", "zstd"},
      {"*;q=0, gzip", "gzip"},
  };
  for (const auto& c : cases) {
    const Encoding* e = negotiate(c.header, DefaultEncodings());
    // A null result means that no encoding was agreed and the plain form is to be sent.
    EXPECT_EQ(e ? e->Token : "", c.want) << c.header;
  }
}

TEST(CompserveTest, VaryAddedOnce) {
  http::Header h;
  h.Add("Vary", "Origin, accept-encoding");
  // The name is already there in lower case as the second item of one value, so the match must
  // ignore case and look inside the comma list.
  addVary(h, "Accept-Encoding");
  EXPECT_EQ(h.Values("Vary")->size(), 1u);
  http::Header h2;
  addVary(h2, "Accept-Encoding");
  addVary(h2, "Accept-Encoding");
  ASSERT_EQ(h2.Values("Vary")->size(), 1u);
}

TEST(CompserveTest, ServesStoredOrTranscoded) {
  auto fs = Tree();
  struct Case {
    std::string name, accept;
    std::string wantEncoding;
    bool wantPlain;  // body is the plain script
  };
  // In the second case the client likes gzip best, but only a zstd copy is stored. The answer is
  // then the plain script, neither recompressed nor sent as the less wanted zstd.
  const Case cases[] = {
      {"assets/app.js", "zstd", "zstd", false},
      {"assets/app.js", "gzip, zstd;q=0.5", "", true},
      {"assets/app.js", "", "", true},
      {"assets/font.woff2", "", "", false},
      {"assets/font.woff2", "zstd", "", false},
  };
  for (const auto& c : cases) {
    testsupport::ResponseRecorder w;
    http::Request r;
    if (!c.accept.empty()) r.Header.Set("Accept-Encoding", c.accept);
    ASSERT_FALSE(ServeFile(w, r, *fs, c.name)) << c.name;
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.h.Get("Content-Encoding"), c.wantEncoding) << c.name << " " << c.accept;
    // Vary is expected on plain answers too, the font included, so that caches keep the variants
    // apart.
    EXPECT_EQ(w.h.Values("Vary")->size(), 1u);
    if (c.wantPlain) {
      EXPECT_EQ(w.body, kScript);
      EXPECT_EQ(w.h.Get("Content-Type"), "text/javascript; charset=utf-8");
      // The length counts the decompressed bytes, not those of the stored copy.
      EXPECT_EQ(w.h.Get("Content-Length"), std::to_string(kScript.size()));
    } else if (c.wantEncoding == "zstd") {
      EXPECT_EQ(zstd::Decompress(w.body, 1 << 20).value(), kScript);
      EXPECT_EQ(w.h.Get("Content-Type"), "text/javascript; charset=utf-8");
    } else {
      EXPECT_EQ(w.body, "wOF2fontbytes");
      EXPECT_EQ(w.h.Get("Content-Type"), "font/woff2");
    }
  }
  testsupport::ResponseRecorder w;
  http::Request r;
  Error e = ServeFile(w, r, *fs, "assets/missing.js");
  EXPECT_TRUE(Is(e, fstree::ErrNotExist()));
  EXPECT_EQ(e.Message(), "open assets/missing.js: file does not exist");
  EXPECT_TRUE(Is(ServeFile(w, r, *fs, "../x"), fstree::ErrNotExist()));
  // ServeFile returned its errors without writing a status, which leaves the response to the
  // caller.
  EXPECT_EQ(w.status, 0);
}

TEST(CompserveTest, RangesCountTheRightBytes) {
  auto fs = Tree();
  // The level must equal the one in Tree(), since the body is compared with these bytes one for
  // one.
  std::string stored = zstd::Compress(kScript, 19).value();
  for (bool compressed : {true, false}) {
    testsupport::ResponseRecorder w;
    http::Request r;
    if (compressed) r.Header.Set("Accept-Encoding", "zstd");
    r.Header.Set("Range", "bytes=10-19");
    ASSERT_FALSE(ServeFile(w, r, *fs, "assets/app.js"));
    EXPECT_EQ(w.status, 206);
    const std::string& full = compressed ? stored : kScript;
    // A range counts bytes of the form being sent: compressed ones for zstd, script text
    // otherwise. Both ends are included, so 10-19 is ten bytes.
    EXPECT_EQ(w.body, full.substr(10, 10));
    EXPECT_EQ(w.h.Get("Content-Range"), "bytes 10-19/" + std::to_string(full.size()));
  }
}

TEST(CompserveTest, GzipCopy) {
  auto fs = std::make_shared<fstree::MemFS>();
  // "hello\n" as `gzip -n` writes it.
  const unsigned char gz[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xcb, 0x48, 0xcd,
                              0xc9, 0xc9, 0xe7, 0x02, 0x00, 0x20, 0x30, 0x3a, 0x36, 0x06, 0x00, 0x00, 0x00};
  // The length is passed explicitly because the data holds zero bytes, which would end a C string
  // early.
  fs->Add("a.txt.gz", std::string(reinterpret_cast<const char*>(gz), sizeof gz));
  fs->Add("bad.txt.gz", "not gzip at all");
  testsupport::ResponseRecorder w;
  http::Request r;
  ASSERT_FALSE(ServeFile(w, r, *fs, "a.txt"));
  EXPECT_EQ(w.body, "hello\n");
  EXPECT_EQ(w.h.Get("Content-Encoding"), "");
  testsupport::ResponseRecorder w2;
  r.Header.Set("Accept-Encoding", "gzip");
  ASSERT_FALSE(ServeFile(w2, r, *fs, "a.txt"));
  EXPECT_EQ(w2.h.Get("Content-Encoding"), "gzip");
  testsupport::ResponseRecorder w3;
  http::Request r3;
  // Damaged stored data comes back as an error that still matches gzip::ErrHeader().
  EXPECT_TRUE(Is(ServeFile(w3, r3, *fs, "bad.txt"), gzip::ErrHeader()));
}

TEST(CompserveTest, TranscodedFile) {
  auto fs = Tree();
  transcodedFile tf(fs.get(), "assets/app.js.zst", decompressZstd);
  ASSERT_FALSE(tf.start(fs->Open("assets/app.js.zst").value()));
  // The end offset is the decompressed length, although the file underneath is the compressed one.
  EXPECT_EQ(tf.Seek(0, http::SeekEnd).value(), static_cast<int64_t>(kScript.size()));
  EXPECT_EQ(tf.Seek(5, http::SeekStart).value(), 5);
  EXPECT_EQ(tf.Seek(3, http::SeekCurrent).value(), 8);
  std::array<uint8_t, 4> b{};
  ASSERT_EQ(tf.Read(b).value(), 4u);
  EXPECT_EQ(std::string(b.begin(), b.end()), kScript.substr(8, 4));
  // The read left the position at 8 + 4 = 12, so -1 would land on 11, a valid place. It is refused
  // all the same: a relative seek goes forward only.
  auto neg = tf.Seek(-1, http::SeekCurrent);
  EXPECT_EQ(neg.err().Message(), "negative offset for SeekCurrent: invalid argument");
  EXPECT_TRUE(Is(neg.err(), fstree::ErrInvalid()));
  EXPECT_EQ(tf.Seek(1, http::SeekEnd).err().Message(), "non-zero offset for SeekEnd: invalid argument");
  EXPECT_FALSE(tf.Close());
  // A second Close is harmless and reports no error, whereas reading after it fails.
  EXPECT_FALSE(tf.Close());
  EXPECT_EQ(tf.Read(b).err().Message(), "file already closed");
}

TEST(CompserveTest, DecodersAreReused) {
  auto fs = Tree();
  auto serve = [&] {
    testsupport::ResponseRecorder w;
    http::Request r;
    ASSERT_FALSE(ServeFile(w, r, *fs, "assets/app.js"));
  };
  serve();
  // The count is taken after one request has left a decoder ready; ten more, one after another,
  // must make do with it.
  int64_t made = ZstdDecodersMade();
  for (int i = 0; i < 10; i++) serve();
  EXPECT_EQ(ZstdDecodersMade(), made);
}

TEST(VcstimeTest, StampsFilesWithoutTime) {
  EXPECT_EQ(vcstime::ParseBuildTime("2026-12-10T11:17:21Z").Unix(), 1796901441);
  EXPECT_TRUE(vcstime::ParseBuildTime("yesterday").IsZero());
  auto fs = std::make_shared<fstree::MemFS>();
  fs->Add("a", "x");
  fs->Add("b", "y", Time::Unix(100, 0));
  Time t = Time::Unix(1796901441, 0);
  // Only "a" takes the build time. "b" has a time of its own and keeps it.
  auto st = vcstime::Stamp(fs, t);
  EXPECT_EQ(st->Open("a").value()->Stat()->ModTime.Unix(), t.Unix());
  EXPECT_EQ(st->Open("b").value()->Stat()->ModTime.Unix(), 100);
  // With a zero time there is nothing to stamp, and the same tree comes back unwrapped.
  EXPECT_EQ(vcstime::Stamp(fs, Time()), fs);
  auto modFS = vcstime::Stamp(fs, t);
  testsupport::ResponseRecorder w;
  http::Request r;
  ASSERT_FALSE(ServeFile(w, r, *modFS, "a"));
  std::string lm = w.h.Get("Last-Modified");
  EXPECT_EQ(lm, "Thu, 10 Dec 2026 11:17:21 GMT");
  testsupport::ResponseRecorder w2;
  // The date goes back exactly as it was received, so the file counts as unmodified and the answer
  // is a 304 without a body.
  r.Header.Set("If-Modified-Since", lm);
  ASSERT_FALSE(ServeFile(w2, r, *modFS, "a"));
  EXPECT_EQ(w2.status, 304);
  EXPECT_EQ(w2.body, "");
  testsupport::ResponseRecorder w3;
  http::Request r3;
  ASSERT_FALSE(ServeFile(w3, r3, *fs, "a"));
  EXPECT_FALSE(w3.h.Has("Last-Modified"));
}

}  // namespace
}  // namespace hollin::compserve
