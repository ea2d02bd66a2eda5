// Line iteration over files and byte streams, lazily and without a copy per line:
//
//   for (const result::Of<std::string_view>& item : lineiter::File("/proc/net/route")) {
//     auto [line, err] = item.Value();
//     if (err) return err;
//     Use(line);   // valid until the loop asks for the next line
//   }
//
// Lines end at "\n"; a "\r" before it is dropped; a last line without "\n" still counts. A line
// with its line end may take at most MaxLineSize bytes: a longer one ends the sequence with an
// error item ("bufio.Scanner: token too long"), as does a read error after the last line. A file
// that cannot be opened gives exactly one item, the open error. The file is closed when the
// sequence is destroyed (the consumer stopped early) or reaches its end.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io/io.h"
#include "types/result/result.h"

namespace hollin::lineiter {

inline constexpr size_t MaxLineSize = 65536;

// "bufio.Scanner: token too long".
const Error& ErrTooLong();

// "multiple Read calls return no data or error": the reader keeps answering with nothing.
const Error& ErrNoProgress();

// A single-pass sequence of lines (or a final error). Movable, not copyable.
class Lines {
 public:
  using Item = result::Of<std::string_view>;

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Item;
    using difference_type = std::ptrdiff_t;
    using pointer = const Item*;
    using reference = const Item&;

    iterator() = default;
    const Item& operator*() const;
    const Item* operator->() const { return &**this; }
    iterator& operator++();
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& a, const iterator& b) { return a.s_ == b.s_; }

   private:
    friend class Lines;
    explicit iterator(Lines* s) : s_(s) {}
    Lines* s_ = nullptr;  // null at the end
  };

  Lines(Lines&&) noexcept;
  Lines& operator=(Lines&&) noexcept;
  ~Lines();

  // Starts the sequence (opening the file); call once.
  iterator begin();
  iterator end() { return iterator(); }

 private:
  friend Lines File(std::string path);
  friend Lines Reader(io::Reader& r);
  struct State;
  explicit Lines(std::unique_ptr<State> s);
  // Moves to the next item; false at the end.
  bool Advance();

  std::unique_ptr<State> s_;
};

// The lines of the file at path.
Lines File(std::string path);
// The lines of r, which must outlive the sequence.
Lines Reader(io::Reader& r);

}  // namespace hollin::lineiter
