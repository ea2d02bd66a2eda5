// Serving a seekable body: the type from the name or the bytes, conditional requests by
// modification time, and byte ranges (one, several as multipart/byteranges, or 416).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/io/io.h"
#include "base/http/server.h"
#include "base/time.h"

namespace hollin::http {

enum Whence { SeekStart = 0, SeekCurrent = 1, SeekEnd = 2 };

class ReadSeeker : public io::Reader {
 public:
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
};

// The MIME type of a file-name extension (".js"), from a built-in table; "" when unknown.
std::string TypeByExtension(std::string_view ext);

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
Result<Time> ParseHTTPDate(std::string_view s);

// Replies with content: "Content-Type" (unless set) from name's extension, else sniffed from the
// first 512 bytes; "Last-Modified" when modtime is not zero; 304 for a current If-Modified-Since;
// ranges unless If-Range names another time. The length comes from seeking to the end and back.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, Time modtime, ReadSeeker& content);

}  // namespace hollin::http
