// Pieces of the logger shared by the write side and the upload task.
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"
#include "logvell/logvell.h"

namespace hollin::logvell {

struct Metadata {
  bool skipClientTime = true;
  Time now;
  uint32_t procID = 0;
  uint64_t procSeq = 0;
  std::string errDetail;
  // Raw JSON.
  std::string_view errBadData;
  std::string metrics;
  int level = 0;
};

// The metadata members, each followed by a comma.
void AppendMetadata(std::string& out, const Metadata& md);
// A whole text record with its line feed.
void AppendTextRecord(std::string& out, Metadata md, std::string_view text);
bool ProcessDisabled();
std::shared_ptr<net::Writer> StderrWriterPtr();

}  // namespace hollin::logvell
