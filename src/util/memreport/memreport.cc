#include "util/memreport/memreport.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#include <malloc.h>
#endif

#include "base/fmt.h"

namespace hollin::memreport {
namespace {

std::string readSmallProcFile(const std::string& path) {
  std::ifstream f(path);
  if (!f) return {};
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeAll(http::ResponseWriter& w, std::string_view s) {
  (void)w.Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

int64_t intParam(http::Request& r, std::string_view name) {
  std::string v = r.FormValue(name);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return 0;
  return n;
}

}  // namespace

Result<std::string> AllocatorXML() {
#if defined(__GLIBC__)
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (f == nullptr) return NewError("open_memstream failed");
  const int rc = malloc_info(0, f);
  fclose(f);
  std::string out(buf ? buf : "", len);
  free(buf);
  if (rc != 0) return NewError("malloc_info failed");
  return out;
#else
  return NewError("this C library has no allocator report");
#endif
}

std::string AllocatorStatsText() {
  std::string out;
#if defined(__GLIBC__)
  const struct mallinfo2 mi = mallinfo2();
  AppendSprintf(out, "allocator: glibc %s\n", gnu_get_libc_version());
  AppendSprintf(out, "heap_arena_bytes %d\n", uint64_t(mi.arena));
  AppendSprintf(out, "heap_in_use_bytes %d\n", uint64_t(mi.uordblks));
  AppendSprintf(out, "heap_free_bytes %d\n", uint64_t(mi.fordblks));
  AppendSprintf(out, "heap_free_chunks %d\n", uint64_t(mi.ordblks));
  AppendSprintf(out, "heap_fastbin_free_bytes %d\n", uint64_t(mi.fsmblks));
  AppendSprintf(out, "heap_releasable_bytes %d\n", uint64_t(mi.keepcost));
  AppendSprintf(out, "mmap_bytes %d\n", uint64_t(mi.hblkhd));
  AppendSprintf(out, "mmap_chunks %d\n", uint64_t(mi.hblks));
#else
  out += "allocator: statistics not available from this C library\n";
#endif
  const std::string status = readSmallProcFile("/proc/self/status");
  std::istringstream lines(status);
  for (std::string l; std::getline(lines, l);) {
    if (l.starts_with("Vm") || l.starts_with("Rss") || l.starts_with("Threads:")) out += l + "\n";
  }
  return out;
}

std::string ThreadsText() {
  std::vector<long> tids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (struct dirent* e = readdir(d)) {
      long tid = 0;
      std::string_view n = e->d_name;
      auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), tid);
      if (ec == std::errc() && p == n.data() + n.size()) tids.push_back(tid);
    }
    closedir(d);
  }
  std::sort(tids.begin(), tids.end());
  std::string out = Sprintf("threads: %d\n", int64_t(tids.size()));
  for (long tid : tids) {
    const std::string dir = "/proc/self/task/" + std::to_string(tid);
    std::string name = readSmallProcFile(dir + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    // The state letter follows the parenthesised name, which may itself hold ") ".
    const std::string stat = readSmallProcFile(dir + "/stat");
    char state = '?';
    if (auto i = stat.rfind(')'); i != std::string::npos && i + 2 < stat.size()) state = stat[i + 2];
    if (name.empty() && stat.empty()) continue;  // ended while listed
    AppendSprintf(out, "%d %s %s\n", int64_t(tid), std::string(1, state), name);
  }
  return out;
}

void TrimHeap() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

void ServeNamed(std::string_view name, http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("X-Content-Type-Options", "nosniff");
  if (name == "threads") {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    writeAll(w, ThreadsText());
    return;
  }
  if (name != "heap" && name != "allocs") {
    http::ReplyError(w, "Unknown profile", 404);
    return;
  }
  if (name == "heap" && intParam(r, "gc") > 0) TrimHeap();
  if (intParam(r, "debug") != 0) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    writeAll(w, AllocatorStatsText());
    return;
  }
  auto xml = AllocatorXML();
  if (!xml.ok()) {
    http::ReplyError(w, "not implemented", 501);
    return;
  }
  w.Header().Set("Content-Type", "application/xml");
  w.Header().Set("Content-Disposition", Sprintf("attachment; filename=\"%s.xml\"", name));
  writeAll(w, *xml);
}

}  // namespace hollin::memreport
