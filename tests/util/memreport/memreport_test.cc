#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdlib.h>

#include <memory>
#include <vector>

#include "base/sanitizer.h"
#include "util/memreport/memreport.h"

namespace hollin::memreport {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Memory held through the calls shows in the allocator's totals.
TEST(MemReport, AllocatorReportsSeeLiveAllocations) {
  auto xml = AllocatorXML();
  ASSERT_TRUE(xml.ok()) << xml.err().Message();
  EXPECT_THAT(*xml, StartsWith("<malloc version="));
  EXPECT_THAT(*xml, HasSubstr("</malloc>"));

  auto inUse = [] {
    const std::string s = AllocatorStatsText();
    auto i = s.find("\nheap_in_use_bytes ");
    EXPECT_NE(i, std::string::npos) << s;
    return std::stoull(s.substr(i + 19));
  };
  const auto before = inUse();
#if HOLLIN_SANITIZED
  // The sanitizers' allocators replace glibc's, whose totals then never move.
  (void)before;
  return;
#endif
  std::vector<std::unique_ptr<char[]>> held;
  for (int i = 0; i < 64; i++) held.emplace_back(new char[1000]);  // below the mmap threshold
  EXPECT_GE(inUse(), before + 64 * 1000);
  held.clear();
  TrimHeap();
}

TEST(MemReport, ThreadsListsThisThread) {
  // Named here: the program's own name is not the thread's under an emulator.
  ASSERT_EQ(pthread_setname_np(pthread_self(), "memreport-test"), 0);
  const std::string s = ThreadsText();
  EXPECT_THAT(s, StartsWith("threads: "));
  // This thread, running while it reads its own state.
  EXPECT_THAT(s, HasSubstr(" R memreport-test"));
}

}  // namespace
}  // namespace hollin::memreport
