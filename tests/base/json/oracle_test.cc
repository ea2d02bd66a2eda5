// The reader against an independent one, Python's json module, on mutated documents: the same
// verdict on validity, and the same value wherever both accept.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/strconv.h"

namespace hollin::jsontest {
namespace {

namespace fs = std::filesystem;

fs::path SourceRoot() {
  const char* src = std::getenv("HOLLIN_SOURCE_DIR");
  // __FILE__ lies three folders below the root, in tests/base/json.
  return src != nullptr ? fs::path(src) : fs::path(__FILE__).parent_path() / "../../..";
}

fs::path TempDir() {
  const char* t = std::getenv("HOLLIN_TEST_TMP");
  fs::path dir = t != nullptr ? fs::path(t) : fs::temp_directory_path();
  // The process id keeps test runs at the same time from sharing files.
  dir /= "json-oracle-" + std::to_string(getpid());
  fs::create_directories(dir);
  return dir;
}

// ASCII only: Python refuses invalid UTF-8 anywhere, while strings here read it as U+FFFD.
const std::vector<std::string> kSeeds = {
    R"({"a":[1,2.5e3,-0,"x\u0041\n",true,false,null],"b":{"c":{}},"d":[]})",
    R"([{"Name":"peer-1.example.","Addresses":["100.64.0.1/32"],"CapMap":{"x":null}}])",
    R"("\ud83d\ude42 text with \"quotes\", \\ slashes and \/ \b\f\r\t")",
    R"(-12.5E-3)",
    R"([[[[]]],{},[1e400,123456789012345678901234567890]])",
    R"({"key with spaces" : "value" , "k2":[ true , false ]})",
};

// Applies one to four random edits, each an insertion, a deletion or a replacement of one
// character. The alphabet is drawn from JSON's punctuation, digits and literals, so the edits
// strike at the grammar.
std::string Mutate(std::string s, std::mt19937& rng) {
  static constexpr std::string_view kAlphabet = "{}[],:\"\\ \t\n0123456789.eE+-truefalsnlabcxyzu";
  int edits = std::uniform_int_distribution<int>(1, 4)(rng);
  for (int i = 0; i < edits; ++i) {
    // The upper bound is s.size() itself so that an insertion can land at the end; the other two
    // edits clamp to the last character, and an empty string can only be inserted into.
    size_t at = std::uniform_int_distribution<size_t>(0, s.size())(rng);
    char c = kAlphabet[std::uniform_int_distribution<size_t>(0, kAlphabet.size() - 1)(rng)];
    int op = std::uniform_int_distribution<int>(0, 2)(rng);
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

TEST(JSONOracle, MutatedDocumentsAgreeWithPython) {
  if (std::system("/usr/bin/python3 -c 'import json' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no /usr/bin/python3";
  }
  // A fixed seed repeats the same documents from run to run with the same standard library.
  std::mt19937 rng(20261221);
  fs::path dir = TempDir();
  fs::path cases = dir / "cases.txt", verdicts = dir / "verdicts.txt";
  {
    // The enclosing braces close f, which flushes it, before Python reads the file.
    std::ofstream f(cases);
    for (int i = 0; i < 30000; ++i) {
      std::string doc = Mutate(kSeeds[static_cast<size_t>(i) % kSeeds.size()], rng);
      json::Value v;
      bool ok = !json::Unmarshal(doc, v);
      EXPECT_EQ(json::Valid(doc), ok) << doc;
      // Hex keeps spaces and newlines in a document from breaking the line format: the document, a
      // space, then the re-encoded value, or - if it was refused.
      f << HexEncode(doc) << " " << (ok ? HexEncode(*json::Marshal(v)) : "-") << "\n";
    }
  }
  std::string cmd = "/usr/bin/python3 " + (SourceRoot() / "tests/base/json/oracle.py").string() +
                    " " + cases.string() + " > " + verdicts.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(verdicts);
  std::stringstream all;
  all << in.rdbuf();
  std::string out = all.str();
  // Requiring the count as well as zero disagreements catches a script that stopped early.
  EXPECT_NE(out.find("checked 30000 disagreements 0"), std::string::npos) << out;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace hollin::jsontest
