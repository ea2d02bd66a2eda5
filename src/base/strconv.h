// Text helpers: numbers, booleans, quoting, hex, base64, base32, UTF-8 and case folding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace hollin {

// Byte strings: JSON writes them as standard base64.
using Bytes = std::vector<uint8_t>;

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Sentinels for number and boolean parsing; the returned error wraps one of them and reads like
// `strconv.ParseInt: parsing "x": invalid syntax`.
const Error& ErrSyntax();  // "invalid syntax"
const Error& ErrRange();   // "value out of range"

// The error of a failed number or boolean parse; As<NumError> reaches it.
class NumError final : public ErrorImpl {
 public:
  NumError(std::string func, std::string num, Error err)
      : func_(std::move(func)), num_(std::move(num)), err_(std::move(err)) {}
  std::string Message() const override;
  Error Unwrap() const override { return err_; }
  const std::string& func() const { return func_; }  // "ParseInt"
  const std::string& num() const { return num_; }    // the input
  const Error& err() const { return err_; }          // ErrSyntax(), ErrRange() or a bad base or size

 private:
  std::string func_;
  std::string num_;
  Error err_;
};

// 1 t T TRUE true True / 0 f F FALSE false False.
// s without leading and trailing ASCII white space (" \t\n\v\f\r").
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

Result<bool> ParseBool(std::string_view s);
std::string_view FormatBool(bool b);

// base 0 takes the prefixes 0x, 0o, 0b and 0 and allows underscores between digits.
Result<int64_t> ParseInt(std::string_view s, int base = 10, int bitSize = 64);
Result<uint64_t> ParseUint(std::string_view s, int base = 10, int bitSize = 64);
Result<double> ParseFloat(std::string_view s, int bitSize = 64);
std::string FormatInt(int64_t v, int base = 10);
std::string FormatUint(uint64_t v, int base = 10);
// fmt is one of 'e' 'E' 'f' 'g' 'G'; prec -1 means the fewest digits that read back exactly.
std::string FormatFloat(double v, char fmt = 'g', int prec = -1, int bitSize = 64);
void AppendFloat(std::string& out, double v, char fmt = 'g', int prec = -1, int bitSize = 64);

// A double-quoted literal with escapes \a \b \f \n \r \t \v \\ \", \x for bytes of invalid UTF-8,
// \u and \U for non-printable characters; printable characters are kept as they are.
std::string Quote(std::string_view s);
void AppendQuote(std::string& out, std::string_view s);
// Like Quote but every non-ASCII character is escaped too.
std::string QuoteToASCII(std::string_view s);
void AppendQuoteToASCII(std::string& out, std::string_view s);
// A single-quoted character literal: 'a', '\n', '\u00ad'; invalid runes quote as U+FFFD.
std::string QuoteRune(char32_t r);
void AppendQuoteRune(std::string& out, char32_t r, bool asciiOnly = false);
// Whether s can be written as a back-quoted raw text: one line, no back quote, valid UTF-8, no
// control characters other than tab.
bool CanBackquote(std::string_view s);
// Reverses Quote; also accepts back-quoted raw texts and single-quoted characters.
Result<std::string> Unquote(std::string_view s);

// Lowercase hex.
std::string HexEncode(std::span<const uint8_t> b);
inline std::string HexEncode(std::string_view b) { return HexEncode(AsBytes(b)); }
void AppendHex(std::string& out, std::span<const uint8_t> b);
Result<Bytes> HexDecode(std::string_view s);

enum class Base64 { Std, RawStd, URL, RawURL };  // Raw: without padding
std::string Base64Encode(std::span<const uint8_t> b, Base64 enc = Base64::Std);
inline std::string Base64Encode(std::string_view b, Base64 enc = Base64::Std) {
  return Base64Encode(AsBytes(b), enc);
}
void AppendBase64(std::string& out, std::span<const uint8_t> b, Base64 enc = Base64::Std);
Result<Bytes> Base64Decode(std::string_view s, Base64 enc = Base64::Std);
// Decodes s onto the end of out (reusing its storage); on error out keeps what it held before.
// Line breaks (\r, \n) in the input are skipped.
Error Base64DecodeAppend(Bytes& out, std::string_view s, Base64 enc = Base64::Std);
size_t Base64EncodedLen(size_t n, Base64 enc = Base64::Std);

// RFC 4648 base32 with the standard alphabet (A-Z2-7); lowercase and no padding are options the
// system's texts use.
std::string Base32Encode(std::span<const uint8_t> b, bool pad = true, bool lower = false);
Result<Bytes> Base32Decode(std::string_view s, bool pad = true);

// UTF-8.
inline constexpr char32_t RuneError = 0xFFFD;
struct Rune {
  char32_t r;  // RuneError for an invalid encoding
  int size;    // bytes consumed (1 for an invalid byte, 0 at the end)
};
Rune DecodeRune(std::string_view s);
// The last rune of s.
Rune DecodeLastRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
// Each run of invalid bytes becomes one replacement (U+FFFD by default).
std::string ToValidUTF8(std::string_view s, std::string_view replacement = "\uFFFD");
size_t RuneCount(std::string_view s);

// Unicode printability (letters, marks, numbers, punctuation, symbols and U+0020), from tables.
bool IsPrint(char32_t r);
bool IsGraphic(char32_t r);

// Simple case folding: the next rune in r's fold orbit (e.g. 'A' -> 'a' -> 'A', 'K' -> 'k' -> U+212A).
char32_t SimpleFold(char32_t r);
// Equality under simple case folding (UTF-8 aware).
bool EqualFold(std::string_view a, std::string_view b);
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);

}  // namespace hollin
