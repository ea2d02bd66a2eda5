/*
 * Checks that a file and an in-memory reader holding the same text split into the same lines, and
 * that a failure arrives as an item of the sequence, after the lines read before it. Collect
 * flattens a sequence into strings, so one comparison covers lines, errors and their order.
 * TempDir supplies real files, while two small readers supply a late failure and a source that
 * never progresses. The last test counts open descriptors to pin down when the file is closed.
 */
#include "util/lineiter/lineiter.h"

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/io/io.h"

namespace hollin::lineiter {
namespace {

// Each line as itself, an error item as "ERR: <text>".
std::vector<std::string> Collect(Lines lines) {
  std::vector<std::string> out;
  for (const result::Of<std::string_view>& item : lines) {
    auto [line, err] = item.Value();
    out.push_back(err ? "ERR: " + err.Message() : std::string(line));
  }
  return out;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (getenv("HOLLIN_TEST_TMP") ? std::string(getenv("HOLLIN_TEST_TMP"))
                                                  : std::string("/tmp"));
    // The result is not checked because the directory usually exists already; mkdtemp below needs
    // it to exist.
    mkdir(tmpl.c_str(), 0755);
    tmpl += "/lineiter-XXXXXX";
    // mkdtemp overwrites the six X characters in place, hence the writable buffer.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned. An existing file of that name is truncated, so the cases
    // can share one name.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The count includes the "." and ".." entries and the descriptor that opendir itself holds, so
// only the difference between two calls means anything.
int OpenFDs() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) n++;
  closedir(d);
  return n;
}

TEST(LineIterTest, Splitting) {
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> want;
  };
  const std::string longest(MaxLineSize - 1, 'x');  // with its "\n": exactly the maximum
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"crlf", "a\r\nb", {"a", "b"}},
      {"trailing newline", "a\nb\n", {"a", "b"}},
      {"blank lines", "\n\r\n\nz", {"", "", "", "z"}},
      {"lone cr inside", "a\rb\r\n", {"a\rb"}},
      {"last line cr", "a\nb\r", {"a", "b"}},
      {"longest line", longest + "\nnext", {longest, "next"}},
      {"too long", "a\n" + std::string(MaxLineSize, 'y') + "\nb",
       {"a", "ERR: bufio.Scanner: token too long"}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    EXPECT_EQ(Collect(File(dir.Write("f", c.content))), c.want) << c.name;
    io::StringReader r(c.content);
    EXPECT_EQ(Collect(Reader(r)), c.want) << c.name << " (reader)";
  }
}

TEST(LineIterTest, MissingFileYieldsOnlyTheOpenError) {
  std::vector<std::string> got = Collect(File("/nonexistent/lineiter/file"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("ERR: open /nonexistent/lineiter/file: ", 0), 0u) << got[0];
  int opened = 0;
  for (const auto& item : File("/nonexistent/x")) {
    opened++;
    EXPECT_TRUE(Is(item.Err(), ErrnoErr(ENOENT)));
  }
  EXPECT_EQ(opened, 1);
}

// A reader that hands out its text in small pieces, then fails.
class FailingReader final : public io::Reader {
 public:
  FailingReader(std::string text, Error err) : text_(std::move(text)), err_(std::move(err)) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    if (text_.empty()) return err_;
    // At most 3 bytes per read: "first\nsecond" arrives as "fir", "st\n", "sec" and "ond", and the
    // read after that returns the error alone.
    size_t n = std::min<size_t>({p.size(), text_.size(), 3});
    std::copy_n(text_.begin(), n, p.begin());
    text_.erase(0, n);
    return n;
  }

 private:
  std::string text_;
  Error err_;
};

TEST(LineIterTest, ReadErrorAfterTheLastLine) {
  FailingReader r("first\nsecond", NewError("disk on fire"));
  EXPECT_EQ(Collect(Reader(r)),
            (std::vector<std::string>{"first", "second", "ERR: disk on fire"}));
}

// Answers every read with nothing and no error.
class SilentReader final : public io::Reader {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return size_t{0}; }
};

TEST(LineIterTest, ReaderThatNeverProgresses) {
  SilentReader r;
  EXPECT_EQ(Collect(Reader(r)),
            (std::vector<std::string>{"ERR: multiple Read calls return no data or error"}));
}

TEST(LineIterTest, FileClosedWhenConsumerStopsEarlyOrFinishes) {
  TempDir dir;
  std::string p = dir.Write("f", "1\n2\n3\n");
  const int before = OpenFDs();
  {
    Lines lines = File(p);
    for (const auto& line : lines) {
      ASSERT_FALSE(line.Err());
      EXPECT_EQ(OpenFDs(), before + 1);
      // Leaves the sequence half read; its destruction at the end of the block is what has to
      // close the file.
      break;
    }
  }
  EXPECT_EQ(OpenFDs(), before);
  Lines lines = File(p);
  int n = 0;
  for (const auto& line : lines) {
    ASSERT_FALSE(line.Err());
    n++;
  }
  EXPECT_EQ(n, 3);
  EXPECT_EQ(OpenFDs(), before);  // closed at the end, before the sequence goes away
}

}  // namespace
}  // namespace hollin::lineiter
