/*
 * Packs text into Q words by encoding one UTF-8 sequence at a time and closing the current word
 * when the next sequence would not fit.
 */
#include "base/http/encoded_word.h"

namespace hollin::http {
namespace {

constexpr size_t kMaxWord = 75;

bool plain(unsigned char c) { return c > ' ' && c <= '~' && c != '=' && c != '?' && c != '_'; }

// The bytes of the UTF-8 sequence starting at s[i] (1 for a stray byte).
size_t seqLen(std::string_view s, size_t i) {
  size_t n = 1;
  while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) n++;
  return n;
}

}  // namespace

std::string QEncodeWords(std::string_view charset, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string open = "=?" + std::string(charset) + "?q?";
  // The 2 is for the closing "?=". With charset utf-8 the opening takes 10 bytes, which leaves 63
  // for encoded text.
  const size_t room = kMaxWord - open.size() - 2;
  std::string out, word;
  auto flush = [&] {
    if (!out.empty()) out += ' ';
    out += open + word + "?=";
    word.clear();
  };
  for (size_t i = 0; i < s.size();) {
    const size_t n = seqLen(s, i);
    std::string enc;
    for (size_t k = i; k < i + n; k++) {
      const auto c = static_cast<unsigned char>(s[k]);
      if (c == ' ') {
        enc += '_';
      } else if (plain(c)) {
        enc += char(c);
      } else {
        enc += '=';
        enc += kHex[c >> 4];
        enc += kHex[c & 15];
      }
    }
    if (!word.empty() && word.size() + enc.size() > room) flush();
    word += enc;
    i += n;
  }
  // Empty input still yields one word, with no text in it, because out is empty here.
  if (!word.empty() || out.empty()) flush();
  return out;
}

}  // namespace hollin::http
