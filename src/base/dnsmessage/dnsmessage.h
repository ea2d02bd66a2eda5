// DNS messages (RFC 1035 wire format) read and written in place: a parser over the caller's bytes
// and a builder appending to the caller's buffer. Neither allocates per name or record; names are
// held in fixed 255-byte values. The DNS service needs byte-level control (header bits echoed as
// read, TC without cutting, OPT inspected in place), which whole-message libraries hide.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace hollin::dnsmessage {

enum Type : uint16_t {
  TypeA = 1,
  TypeNS = 2,
  TypeMD = 3,
  TypeMF = 4,
  TypeCNAME = 5,
  TypeSOA = 6,
  TypeMB = 7,
  TypeMG = 8,
  TypeMR = 9,
  TypePTR = 12,
  TypeHINFO = 13,
  TypeMINFO = 14,
  TypeMX = 15,
  TypeTXT = 16,
  TypeAAAA = 28,
  TypeSRV = 33,
  TypeOPT = 41,
  TypeAXFR = 252,
  TypeALL = 255,
};
// The text name of a known type ("A", "AAAA", ...), else "TypeNNN".
std::string TypeString(uint16_t t);

inline constexpr uint16_t ClassINET = 1;

enum RCode : uint8_t {
  RCodeSuccess = 0,
  RCodeFormatError = 1,
  RCodeServerFailure = 2,
  RCodeNameError = 3,
  RCodeNotImplemented = 4,
  RCodeRefused = 5,
};

inline constexpr size_t HeaderLen = 12;
// Compression pointers followed within one name; more is a loop or a hostile message.
inline constexpr int MaxPointers = 10;

// Returned when a section has no further entries.
const Error& ErrSectionDone();

struct Header {
  uint16_t ID = 0;
  bool Response = false;
  uint8_t OpCode = 0;
  bool Authoritative = false;
  bool Truncated = false;
  bool RecursionDesired = false;
  bool RecursionAvailable = false;
  bool AuthenticData = false;
  bool CheckingDisabled = false;
  uint8_t RCode = 0;

  uint16_t Flags() const;
  static Header FromWire(uint16_t id, uint16_t flags);
  bool operator==(const Header&) const = default;
};

// Why a name could not be read, for callers that report faults in their own words.
enum class NameFault : uint8_t {
  None,
  Short,         // no length byte where one must be (also a pointer leading past the end)
  ShortLabel,    // a label runs past the end
  ShortPointer,  // a pointer's second byte is missing
  BadLabel,      // a length byte 0x40..0xbf (reserved bits)
  Pointers,      // more compression pointers than allowed
  TooLong,       // the label callback refused the name
};

struct NameScan {
  NameFault fault = NameFault::None;
  uint8_t byte = 0;  // the bad length byte, for BadLabel
  size_t next = 0;   // just past the name where it stands (past the first pointer, if any)
};

// Walks the name at off of msg, following at most maxPointers compression pointers, and hands
// each label to onLabel(std::span<const uint8_t>), which returns false to stop with TooLong.
template <class OnLabel>
NameScan ScanName(std::span<const uint8_t> msg, size_t off, int maxPointers, OnLabel&& onLabel) {
  NameScan s;
  bool jumped = false;
  auto fail = [&](NameFault f) {
    s.fault = f;
    return s;
  };
  for (int ptrs = 0;;) {
    if (off >= msg.size()) return fail(NameFault::Short);
    const uint8_t c = msg[off];
    if (c == 0) {
      if (!jumped) s.next = off + 1;
      return s;
    }
    if (c < 0x40) {
      if (off + 1 + c > msg.size()) return fail(NameFault::ShortLabel);
      if (!onLabel(msg.subspan(off + 1, c))) return fail(NameFault::TooLong);
      off += 1 + size_t(c);
      continue;
    }
    if (c < 0xc0) {
      s.byte = c;
      return fail(NameFault::BadLabel);
    }
    if (off + 2 > msg.size()) return fail(NameFault::ShortPointer);
    if (++ptrs > maxPointers) return fail(NameFault::Pointers);
    if (!jumped) {
      s.next = off + 2;
      jumped = true;
    }
    off = size_t(c & 0x3f) << 8 | msg[off + 1];
  }
}

class Name;
// Reads the name at off of msg (following at most MaxPointers compression pointers) into name;
// returns the offset just past it where it stands.
Result<size_t> ReadName(std::span<const uint8_t> msg, size_t off, Name& name);

// A name in text form: labels joined by dots, with the final dot ("." is the root). Bytes are
// kept as they are (no escaping).
class Name {
 public:
  Name() = default;
  // Fails for a text longer than 255 bytes.
  static Result<Name> FromString(std::string_view s);
  // For texts known to fit; aborts otherwise.
  static Name MustNew(std::string_view s);
  std::string_view view() const { return {data_, len_}; }
  std::string String() const { return std::string(view()); }
  size_t size() const { return len_; }
  bool operator==(const Name& o) const { return view() == o.view(); }

 private:
  friend class Parser;
  friend Result<size_t> ReadName(std::span<const uint8_t> msg, size_t off, Name& name);
  friend Result<size_t> readName(std::span<const uint8_t> msg, size_t off, int maxPointers, Name& name,
                                 NameScan& scan);
  char data_[255];
  uint8_t len_ = 0;
};

struct Question {
  dnsmessage::Name Name;
  uint16_t Type = 0;
  uint16_t Class = ClassINET;
};

struct ResourceHeader {
  dnsmessage::Name Name;
  uint16_t Type = 0;
  uint16_t Class = ClassINET;
  uint32_t TTL = 0;
  uint16_t Length = 0;  // filled by the parser; the builder computes it
};

struct SOA {
  Name NS, MBox;
  uint32_t Serial = 0, Refresh = 0, Retry = 0, Expire = 0, MinTTL = 0;
};

struct SRV {
  uint16_t Priority = 0, Weight = 0, Port = 0;
  Name Target;
};

enum class Section : uint8_t { Header, Questions, Answers, Authorities, Additionals, Done };

// Reads one message in order: Start, questions, then each resource section. Asking for a later
// section skips what is left of the earlier ones. A resource's data is read with one of the data
// calls or skipped by the next header call. The parser keeps a view of the bytes until Reset.
class Parser {
 public:
  // Where the last failed call stopped, for callers that word faults themselves.
  enum class Part : uint8_t {
    None,
    Header,  // fewer than 12 bytes
    Name,    // a question's or resource's name (see Fault().name)
    Fixed,   // a question's type and class, or a resource's type, class, TTL and length
    Data,    // a resource's data runs past the end
  };
  struct Fault {
    Part part = Part::None;
    NameScan name;
  };

  Parser() = default;
  // Names may hold up to maxPointers compression pointers.
  explicit Parser(int maxPointers) : maxPointers_(maxPointers) {}

  Result<Header> Start(std::span<const uint8_t> msg);
  // Drops the reference to the message.
  void Reset() { *this = Parser(maxPointers_); }
  // Set by a call that fails on the message's bytes; cleared by Start.
  const Fault& LastFault() const { return fault_; }

  Result<dnsmessage::Question> Question();
  Error SkipAllQuestions();
  Result<ResourceHeader> AnswerHeader() { return resourceHeader(Section::Answers); }
  Result<ResourceHeader> AuthorityHeader() { return resourceHeader(Section::Authorities); }
  Result<ResourceHeader> AdditionalHeader() { return resourceHeader(Section::Additionals); }
  Error SkipAllAnswers() { return skipAll(Section::Answers); }

  // Data of the resource whose header was read last.
  Result<std::span<const uint8_t>> UnknownResource();
  Result<std::array<uint8_t, 4>> AResource();
  Result<std::array<uint8_t, 16>> AAAAResource();
  // NS, CNAME, PTR (and MB, MD, MF, MG, MR): the one name of the data.
  Result<dnsmessage::Name> NameResource();
  Result<dnsmessage::SOA> SOAResource();
  // The data with every name in it written without compression, for the types whose data holds
  // names (NS, MD, MF, CNAME, SOA, MB, MG, MR, PTR, MINFO, MX); other data as it is.
  Error AppendExpandedResource(std::vector<uint8_t>& out);

  uint16_t Counts(Section s) const;
  std::span<const uint8_t> Message() const { return msg_; }

 private:
  Result<ResourceHeader> resourceHeader(Section s);
  Error skipAll(Section s);
  Error advanceTo(Section s);
  Error takeData();
  Result<size_t> name(size_t off, dnsmessage::Name& n);
  Error fail(Part p, const Error& e);

  int maxPointers_ = MaxPointers;
  Fault fault_;
  std::span<const uint8_t> msg_;
  size_t off_ = 0;
  Section section_ = Section::Header;
  uint16_t left_ = 0;  // entries left in section_
  uint16_t counts_[4] = {};
  size_t dataOff_ = 0, dataLen_ = 0;
  uint16_t dataType_ = 0;
  bool dataPending_ = false;
};


// Appends one message to out. Sections are written in order; each resource call counts in the
// current section. With compression on, names reuse earlier names' suffixes through pointers.
class Builder {
 public:
  Builder(std::vector<uint8_t>& out, const Header& h);
  void EnableCompression() { compress_ = true; }
  Error StartQuestions() { return start(Section::Questions); }
  Error StartAnswers() { return start(Section::Answers); }
  Error StartAuthorities() { return start(Section::Authorities); }
  Error StartAdditionals() { return start(Section::Additionals); }

  Error Question(const dnsmessage::Question& q);
  Error AResource(const ResourceHeader& h, const std::array<uint8_t, 4>& a);
  Error AAAAResource(const ResourceHeader& h, const std::array<uint8_t, 16>& a);
  // NS, CNAME, PTR: one name as the data.
  Error NameResource(const ResourceHeader& h, const Name& n);
  Error TXTResource(const ResourceHeader& h, std::span<const std::string> txt);
  Error SRVResource(const ResourceHeader& h, const SRV& s);
  Error SOAResource(const ResourceHeader& h, const SOA& s);
  // h.Class is the UDP payload size, h.TTL the extended code, version and flags.
  Error OPTResource(const ResourceHeader& h, std::span<const uint8_t> options);
  Error UnknownResource(const ResourceHeader& h, std::span<const uint8_t> data);

  size_t Len() const { return out_.size() - base_; }

 private:
  Error start(Section s);
  Error resource(const ResourceHeader& h, size_t& lenAt);
  void endResource(size_t lenAt);
  Error name(std::string_view n, bool compressible);
  bool count();

  std::vector<uint8_t>& out_;
  size_t base_;
  Section section_ = Section::Header;
  bool compress_ = false;
  uint8_t nNames_ = 0;
  std::array<uint16_t, 64> names_{};  // offsets (from base_) of names written, for compression
};

// Header fields read straight from the bytes (0 when the message is shorter than a header).
inline uint16_t ID(std::span<const uint8_t> m) { return m.size() >= 2 ? uint16_t(m[0] << 8 | m[1]) : 0; }
inline uint16_t FlagsOf(std::span<const uint8_t> m) {
  return m.size() >= 4 ? uint16_t(m[2] << 8 | m[3]) : 0;
}
inline constexpr uint16_t FlagTC = 0x0200;

}  // namespace hollin::dnsmessage
