// An in-memory response writer for calling handlers directly.
#pragma once

#include <span>
#include <string>

#include "base/http/server.h"

namespace hollin::testsupport {

// The first status written holds, and a body written before any status means 200, as on a wire.
class ResponseRecorder final : public http::ResponseWriter {
 public:
  http::Header& Header() override { return h; }
  void WriteHeader(int code) override {
    if (status == 0) status = code;
  }
  Error Flush() override { return {}; }
  int Status() const override { return status; }
  Result<size_t> Write(std::span<const uint8_t> p) override {
    WriteHeader(200);
    body.append(reinterpret_cast<const char*>(p.data()), p.size());
    return p.size();
  }

  http::Header h;
  int status = 0;
  std::string body;
};

}  // namespace hollin::testsupport
