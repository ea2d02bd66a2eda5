// A static file server over a root directory descriptor: files with ranges and conditional GETs
// (ServeContent), index.html pages, and plain listings. Every request path is cleaned and opened
// beneath the root, so neither "..", encoded or not, nor a symbolic link leads outside it.
#pragma once

#include <memory>
#include <string>

#include "base/http/server.h"
#include "base/result.h"

namespace hollin::http {

class FileServer final : public Handler {
 public:
  // Opens root as the server's directory; the descriptor lives as long as the server.
  static Result<std::shared_ptr<FileServer>> Open(const std::string& root);
  ~FileServer() override;
  void ServeHTTP(ResponseWriter& w, Request& r) override;

  // Opens rel (cleaned, relative) beneath dirfd for reading: with openat2 where the kernel has it,
  // else one component at a time without following links. -1 with errno set when it cannot.
  static int OpenBeneath(int dirfd, const std::string& rel);

 private:
  explicit FileServer(int fd) : root_(fd) {}
  int root_;
};

// Serves the regular file open at fd (not closed) as name, with its modification time.
void ServeOpenFile(ResponseWriter& w, Request& r, std::string_view name, int fd);

}  // namespace hollin::http
