// LooseJSON against an independent reader, Python's json module: generated documents with extras
// wherever they are allowed, and byte-mutated plain documents.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "base/strconv.h"
#include "loosejson/loosejson.h"

namespace hollin::loosejson {
namespace {

namespace fs = std::filesystem;

fs::path SourceRoot() {
  const char* src = std::getenv("HOLLIN_SOURCE_DIR");
  return src != nullptr ? fs::path(src) : fs::path(__FILE__).parent_path() / "../..";
}

fs::path TempDir() {
  const char* t = std::getenv("HOLLIN_TEST_TMP");
  fs::path dir = t != nullptr ? fs::path(t) : fs::temp_directory_path();
  dir /= "loosejson-oracle-" + std::to_string(getpid());
  fs::create_directories(dir);
  return dir;
}

// Builds one random value twice: plain, and with extras and trailing commas.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  void Value(int depth, std::string& plain, std::string& loose) {
    int kind = Pick(depth > 3 ? 3 : 5);
    if (kind < 3) {
      static const char* const kScalars[] = {"0", "-1.5e3", "12345678901234567890", "true", "false",
                                             "null", "\"\"", "\"a\\\"b\\u0041\"", "\"\\n/*x*/\""};
      std::string s = kScalars[Pick(std::size(kScalars))];
      plain += s;
      loose += s;
      return;
    }
    bool object = kind == 4;
    plain += object ? '{' : '[';
    loose += object ? '{' : '[';
    int n = Pick(4);
    for (int i = 0; i < n; ++i) {
      if (i > 0) {
        plain += ',';
        loose += ',';
      }
      loose += Extra();
      if (object) {
        std::string name = "\"k" + std::to_string(i) + "\"";
        plain += name + ":";
        loose += name + Extra() + ":" + Extra();
      }
      Value(depth + 1, plain, loose);
      loose += Extra();
    }
    if (n > 0 && Pick(2) == 0) loose += "," + Extra();
    if (n == 0) loose += Extra();
    plain += object ? '}' : ']';
    loose += object ? '}' : ']';
  }

  std::string Extra() {
    static const char* const kExtras[] = {"", "", " ", "\n", "/* c */", "// l\n", "\t/*\n*/ ",
                                          "/* \xc3\xa9 */"};
    return kExtras[Pick(std::size(kExtras))];
  }

  std::string Mutate(std::string s) {
    static constexpr std::string_view kAlphabet = "{}[],:\"\\ \t\n0123456789.eE+-truefalsnlxu";
    int edits = 1 + Pick(3);
    for (int i = 0; i < edits; ++i) {
      size_t at = static_cast<size_t>(Pick(static_cast<int>(s.size()) + 1));
      char c = kAlphabet[static_cast<size_t>(Pick(static_cast<int>(kAlphabet.size())))];
      int op = Pick(3);
      if (s.empty() || op == 0) {
        s.insert(s.begin() + static_cast<ptrdiff_t>(at), c);
      } else if (op == 1) {
        s.erase(std::min(at, s.size() - 1), 1);
      } else {
        s[std::min(at, s.size() - 1)] = c;
      }
    }
    return s;
  }

 private:
  int Pick(size_t n) { return std::uniform_int_distribution<int>(0, static_cast<int>(n) - 1)(rng_); }
  int Pick(int n) { return Pick(static_cast<size_t>(n)); }
  std::mt19937 rng_;
};

void Record(std::ofstream& f, char kind, const std::string& doc, const std::string& plain) {
  auto v = Parse(doc);
  std::string std_form;
  if (v.ok()) {
    EXPECT_EQ(v->String(), doc);
    v->Standardize();
    std_form = v->String();
  }
  // Each field has a leading h, so that an empty text is still a field.
  f << kind << " h" << HexEncode(doc) << " " << (v.ok() ? "h" + HexEncode(std_form) : "-") << " h"
    << HexEncode(plain) << "\n";
}

TEST(LooseJSONOracle, AgreesWithPython) {
  if (std::system("/usr/bin/python3 -c 'import json' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no /usr/bin/python3";
  }
  Generator gen(20261226);
  fs::path dir = TempDir();
  fs::path cases = dir / "cases.txt", verdicts = dir / "verdicts.txt";
  {
    std::ofstream f(cases);
    for (int i = 0; i < 5000; ++i) {
      std::string plain, loose;
      gen.Value(0, plain, loose);
      loose = gen.Extra() + loose + gen.Extra();
      if (!loose.empty() && loose.back() != '\n' && loose.find("//") != std::string::npos) loose += '\n';
      Record(f, 'G', loose, plain);
      Record(f, 'M', gen.Mutate(plain), "");
    }
  }
  std::string cmd = "/usr/bin/python3 " + (SourceRoot() / "tests/loosejson/oracle.py").string() +
                    " " + cases.string() + " > " + verdicts.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(verdicts);
  std::stringstream all;
  all << in.rdbuf();
  std::string out = all.str();
  EXPECT_NE(out.find("checked 10000 disagreements 0"), std::string::npos) << out.substr(0, 4000);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace hollin::loosejson
