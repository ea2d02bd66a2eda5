// The commit time of the sources this program was built from, and a file tree that gives it to
// files that carry no time of their own.
#pragma once

#include "base/time.h"
#include "cvweb/fstree/fstree.h"

namespace hollin::vcstime {

// Zero when the build did not record one.
Time ModTime();

// Parses the recorded text (RFC 3339 with seconds); zero when it does not parse.
Time ParseBuildTime(std::string_view s);

// fsys stamped with t: files whose modification time is zero report t. A zero t, or no tree,
// gives fsys itself.
fstree::FSPtr Stamp(fstree::FSPtr fsys, Time t);
// Stamp with ModTime().
fstree::FSPtr FS(fstree::FSPtr fsys);

}  // namespace hollin::vcstime
