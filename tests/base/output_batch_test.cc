/*
 * Checks that releases registered with AtEnd wait for the outermost batch to end and then run once
 * each, in the order they were registered. A release may register another while it runs.
 */
#include "base/output_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hollin {
namespace {

struct named {
  std::vector<std::string>* log;
  std::string name;
  bool again = false;  // its release asks for one more
};

void note(void* p) {
  auto* n = static_cast<named*>(p);
  n->log->push_back(n->name);
  if (n->again) {
    // The batch still counts as open while its releases run, so the new one joins the back of the
    // queue: a, b, a+.
    EXPECT_TRUE(OutputBatch::Open());
    OutputBatch::AtEnd(note, std::make_shared<named>(named{n->log, n->name + "+"}));
  }
}

TEST(OutputBatch, TheOutermostEndReleasesInOrder) {
  std::vector<std::string> log;
  EXPECT_FALSE(OutputBatch::Open());
  {
    OutputBatch outer;
    {
      OutputBatch inner;
      OutputBatch::AtEnd(note, std::make_shared<named>(named{&log, "a", true}));
    }
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(OutputBatch::Open());
    OutputBatch::AtEnd(note, std::make_shared<named>(named{&log, "b"}));
  }
  EXPECT_FALSE(OutputBatch::Open());
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "a+"}));
  { OutputBatch next; }
  EXPECT_EQ(log.size(), 3u);  // each release ran once
}

}  // namespace
}  // namespace hollin
