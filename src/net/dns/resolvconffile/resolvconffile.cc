/*
 * Turns resolv.conf text into a list of nameservers and a list of search domains, both in file
 * order. ParseFile checks the size, reads the file whole and hands the text to Parse, which skips
 * lines of other kinds but fails altogether on a malformed nameserver or search line.
 */
#include "net/dns/resolvconffile/resolvconffile.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/fmt.h"

namespace hollin::resolvconffile {

namespace {

// Files from ParseFile are at most 10240 bytes, so this limit matters just for text given to Parse
// directly.
constexpr size_t maxLine = 64 << 10;

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

Result<Config> ParseFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return ErrnoErr(errno, "stat " + path);
  if (st.st_size > 10240) return Errorf("unexpectedly large %q file: %d bytes", path, int64_t(st.st_size));
  std::ifstream f(path, std::ios::binary);
  if (!f) return ErrnoErr(errno, "open " + path);
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return ErrnoErr(EIO, "read " + path);
  return Parse(ss.str());
}

Result<Config> Parse(std::string_view data) {
  Config c;
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view raw = data.substr(0, nl);
    if (raw.size() > maxLine) break;  // the lines read so far make the result
    data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
    std::string_view line = trim(raw.substr(0, raw.find('#')));
    if (line.substr(0, 10) == "nameserver") {
      std::string_view rest = line.substr(10);
      // The keyword was matched as a prefix, so this also rejects "nameserverx" and a keyword with
      // nothing after it.
      if (rest.empty() || !isSpace(rest[0])) return Errorf("missing space after \"nameserver\" in %q", line);
      auto ip = netip::ParseAddr(trim(rest));
      if (!ip.ok()) return ip.err();
      c.Nameservers.push_back(*ip);
    } else if (line.substr(0, 6) == "search") {
      std::string_view rest = line.substr(6);
      if (rest.empty() || !isSpace(rest[0])) return Errorf("missing space after \"search\" in %q", line);
      rest = trim(rest);
      // Names from several search lines add up; a later line does not replace an earlier one.
      while (!rest.empty()) {
        size_t e = rest.find_first_of(" \t");
        std::string_view name = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e);
        // With nothing but blanks left, the search yields npos, and the min turns that into the
        // end of the text.
        rest = rest.substr(std::min(rest.size(), rest.find_first_not_of(" \t")));
        if (name.empty()) continue;
        auto f = dnsname::ToFQDN(name);
        if (!f.ok()) return Errorf("parsing search domain %q in %q: %w", name, line, f.err());
        c.SearchDomains.push_back(*f);
      }
    }
  }
  return c;
}

}  // namespace hollin::resolvconffile
