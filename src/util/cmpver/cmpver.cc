#include "util/cmpver/cmpver.h"

namespace hollin::cmpver {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Splits off the leading run of s whose bytes are (digits) or are not (!digits) ASCII digits.
// Every byte of a multi-byte UTF-8 character is 0x80 or above, so a character is never cut.
std::string_view TakeRun(std::string_view& s, bool digits) {
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i]) == digits) i++;
  std::string_view run = s.substr(0, i);
  s.remove_prefix(i);
  return run;
}

int Sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// Compares two digit runs as numbers of any size.
int CompareNumbers(std::string_view a, std::string_view b) {
  while (!a.empty() && a[0] == '0') a.remove_prefix(1);
  while (!b.empty() && b[0] == '0') b.remove_prefix(1);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return Sign(a.compare(b));
}

}  // namespace

int Compare(std::string_view a, std::string_view b) {
  while (!a.empty() || !b.empty()) {
    if (int c = Sign(TakeRun(a, false).compare(TakeRun(b, false)))) return c;
    std::string_view da = TakeRun(a, true);
    std::string_view db = TakeRun(b, true);
    if (int c = CompareNumbers(da, db)) return c;
  }
  return 0;
}

}  // namespace hollin::cmpver
