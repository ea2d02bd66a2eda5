/*
 * Iterates over the lines of a file or reader, reading only as lines are asked for. begin() opens
 * the file if there is one and calls Advance, which operator++ then repeats for each further line.
 * All iterators share the one State, so a second begin() continues where the last stopped. A
 * failure arrives as one final error item, after which the iteration ends.
 */
#include "util/lineiter/lineiter.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>


namespace hollin::lineiter {

namespace {

constexpr size_t kInitialBuffer = 4096;

// Reads a file descriptor; owns it.
class FileReader final : public io::Reader {
 public:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileReader() override { ::close(fd_); }
  Result<size_t> Read(std::span<uint8_t> p) override {
    for (;;) {
      ssize_t n = ::read(fd_, p.data(), p.size());
      if (n > 0) return static_cast<size_t>(n);
      // Zero means end of file only because p is never empty: Advance makes room in the buffer
      // before it reads.
      if (n == 0) return io::ErrEOF();
      if (errno != EINTR) return ErrnoErr(errno, "read " + path_);
    }
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

const Error& ErrTooLong() {
  static const Error& err = *new Error(NewError("bufio.Scanner: token too long"));
  return err;
}

const Error& ErrNoProgress() {
  static const Error& err = *new Error(NewError("multiple Read calls return no data or error"));
  return err;
}

struct Lines::State {
  std::string path;  // File only: opened by begin()
  std::unique_ptr<FileReader> file;
  io::Reader* src = nullptr;
  std::vector<char> buf;
  size_t start = 0, end = 0;  // unconsumed bytes of buf
  bool eof = false;           // src has nothing more
  int emptyReads = 0;         // consecutive reads that returned nothing and no error
  Error readErr;              // why src stopped, when not the end
  bool done = false;
  std::optional<Item> cur;

  // The line is a view into buf, valid only until the next Advance, which may move or reallocate
  // those bytes.
  void Set(std::string_view line) { cur.emplace(result::Value(line)); }
  void Fail(Error err) {
    cur.emplace(result::Error<std::string_view>(std::move(err)));
    done = true;
    file.reset();
  }
};

Lines::Lines(std::unique_ptr<State> s) : s_(std::move(s)) {}
Lines::Lines(Lines&&) noexcept = default;
Lines& Lines::operator=(Lines&&) noexcept = default;
Lines::~Lines() = default;

Lines File(std::string path) {
  auto s = std::make_unique<Lines::State>();
  s->path = std::move(path);
  return Lines(std::move(s));
}

Lines Reader(io::Reader& r) {
  auto s = std::make_unique<Lines::State>();
  // The reader is borrowed, so it must outlive the iteration; a non-null src also makes begin()
  // skip the open.
  s->src = &r;
  return Lines(std::move(s));
}

Lines::iterator Lines::begin() {
  State& s = *s_;
  if (s.src == nullptr && !s.done) {
    int fd;
    do {
      fd = ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      s.Fail(ErrnoErr(errno, "open " + s.path));
      // Not the end iterator: the loop must run once to see the open error.
      return iterator(this);
    }
    s.file = std::make_unique<FileReader>(fd, s.path);
    s.src = s.file.get();
  }
  return Advance() ? iterator(this) : iterator();
}

bool Lines::Advance() {
  State& s = *s_;
  if (s.done) {
    s.cur.reset();
    return false;
  }
  for (;;) {
    const char* base = s.buf.data();
    const void* nl = s.end > s.start ? std::memchr(base + s.start, '\n', s.end - s.start) : nullptr;
    if (nl != nullptr) {
      size_t i = static_cast<const char*>(nl) - base;
      size_t len = i - s.start;
      // The len check keeps an empty line from looking at the byte before its start; "\r\n" gives
      // an empty line.
      if (len > 0 && base[i - 1] == '\r') len--;
      s.Set(std::string_view(base + s.start, len));
      s.start = i + 1;
      return true;
    }
    if (s.eof) {
      // A last line without a newline is still delivered, and before any read error, which waits
      // for the next call.
      if (s.start < s.end) {
        size_t len = s.end - s.start;
        if (base[s.end - 1] == '\r') len--;
        s.Set(std::string_view(base + s.start, len));
        s.start = s.end;
        return true;
      }
      if (s.readErr) {
        s.Fail(s.readErr);
        return true;
      }
      s.done = true;
      s.cur.reset();
      s.file.reset();
      return false;
    }
    // Need more bytes: slide what is left to the front, grow when full.
    if (s.start > 0) {
      std::memmove(s.buf.data(), s.buf.data() + s.start, s.end - s.start);
      s.end -= s.start;
      s.start = 0;
    }
    if (s.end == s.buf.size()) {
      // A full buffer here holds no newline, so a line and its terminator must fit in MaxLineSize
      // together.
      if (s.buf.size() >= MaxLineSize) {
        s.Fail(ErrTooLong());
        return true;
      }
      // The first pass has size 0, which the clamp raises to kInitialBuffer; later passes double
      // up to MaxLineSize.
      s.buf.resize(std::clamp(s.buf.size() * 2, kInitialBuffer, MaxLineSize));
    }
    Result<size_t> r = s.src->Read(
        std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.buf.data()) + s.end, s.buf.size() - s.end));
    if (r.ok()) {
      s.end += *r;
      s.emptyReads = *r == 0 ? s.emptyReads + 1 : 0;
      // The hundredth empty read in a row gives up, so a reader that never progresses cannot spin
      // this loop forever.
      if (s.emptyReads >= 100) s.Fail(ErrNoProgress());
      if (s.done) return true;
    } else {
      s.eof = true;
      if (!Is(r.err(), io::ErrEOF())) s.readErr = r.err();
    }
  }
}

const Lines::Item& Lines::iterator::operator*() const { return *s_->s_->cur; }

Lines::iterator& Lines::iterator::operator++() {
  // After the last item the iterator lets go of its Lines and must not be dereferenced.
  if (!s_->Advance()) s_ = nullptr;
  return *this;
}

}  // namespace hollin::lineiter
