// The web interface's built-in bundle: the page at "build/index.html", hashed assets under
// "build/assets/" (script and stylesheet only as ".zst" copies).
#pragma once

#include <cstddef>

#include "cvweb/fstree/fstree.h"

namespace hollin::web {

struct BundleFile {
  const char* Name;
  const unsigned char* Data;
  size_t Size;
};
extern const BundleFile kBundle[];
extern const size_t kBundleLen;

// The bundle as a file tree (files carry no modification time).
fstree::FSPtr BundleFS();

}  // namespace hollin::web
