/*
 * Reads and writes DNS messages in wire format. The Parser walks a message from front to back:
 * Start loads the header and counts, then each resource header leaves its data pending until a
 * typed reader takes it or the next header skips it. The Builder appends to a byte vector, raises
 * the counts inside the header already written, and remembers where names start so that later ones
 * can point back to them. Both sides go through the sections in order and cannot return to an
 * earlier one.
 */
#include "base/dnsmessage/dnsmessage.h"

#include "base/fmt.h"

namespace hollin::dnsmessage {

namespace {

// Each of these errors is created once and not freed, so its function returns the same object
// every time.
const Error& errShort() {
  static const Error& e = *new Error(NewError("dnsmessage: insufficient data"));
  return e;
}
const Error& errPointers() {
  static const Error& e = *new Error(NewError("dnsmessage: too many compression pointers"));
  return e;
}
const Error& errNameLen() {
  static const Error& e = *new Error(NewError("dnsmessage: name too long"));
  return e;
}
const Error& errLabel() {
  static const Error& e = *new Error(NewError("dnsmessage: bad label"));
  return e;
}
const Error& errNonCanonical() {
  static const Error& e = *new Error(NewError("dnsmessage: name is not in canonical format (it must end with a .)"));
  return e;
}
const Error& errOrder() {
  static const Error& e = *new Error(NewError("dnsmessage: section out of order"));
  return e;
}
const Error& errNoData() {
  static const Error& e = *new Error(NewError("dnsmessage: no resource data to read"));
  return e;
}
const Error& errDataLen() {
  static const Error& e = *new Error(NewError("dnsmessage: resource data length mismatch"));
  return e;
}
const Error& errTooMany() {
  static const Error& e = *new Error(NewError("dnsmessage: too many records"));
  return e;
}

// Reads without a bounds check, so the length must be tested first. Bytes 0x01 and 0x2c give 300.
uint16_t be16(std::span<const uint8_t> m, size_t o) { return uint16_t(m[o] << 8 | m[o + 1]); }
uint32_t be32(std::span<const uint8_t> m, size_t o) {
  // The casts come before the shifts because a byte of 0x80 or more, shifted left by 24, would not
  // fit in an int.
  return uint32_t(m[o]) << 24 | uint32_t(m[o + 1]) << 16 | uint32_t(m[o + 2]) << 8 | m[o + 3];
}
void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, uint16_t(v >> 16));
  put16(b, uint16_t(v));
}

// Types whose data AppendExpandedResource has to expand; it copies the rest byte for byte. A type
// added here also needs its own case there unless its data is exactly one name.
bool hasNames(uint16_t t) {
  switch (t) {
    case TypeNS: case TypeMD: case TypeMF: case TypeCNAME: case TypeSOA: case TypeMB:
    case TypeMG: case TypeMR: case TypePTR: case TypeMINFO: case TypeMX:
      return true;
    default:
      return false;
  }
}

// Appends the wire form of text name n without compression.
Error appendWire(std::vector<uint8_t>& out, std::string_view n) {
  if (n.empty() || n.back() != '.') return errNonCanonical();
  if (n.size() > 255) return errNameLen();
  if (n == ".") {
    out.push_back(0);
    return {};
  }
  // Each round turns one label into a length byte and its characters, so "ab.c." becomes 2 'a' 'b'
  // 1 'c' 0. The final dot checked above guarantees that find succeeds.
  size_t start = 0;
  while (start < n.size()) {
    size_t dot = n.find('.', start);
    size_t l = dot - start;
    // A length of 0 would end the name early, and the top two bits of a length byte mark a
    // pointer, which leaves 63 as the largest label.
    if (l == 0 || l > 63) return errLabel();
    out.push_back(uint8_t(l));
    out.insert(out.end(), n.begin() + start, n.begin() + dot);
    start = dot + 1;
  }
  out.push_back(0);
  return {};
}

}  // namespace

// Marks a normal end as well as a section already passed; SkipAllQuestions and skipAll turn it
// into success.
const Error& ErrSectionDone() {
  static const Error& e = *new Error(NewError("parsing/packing of this section has completed"));
  return e;
}

std::string TypeString(uint16_t t) {
  switch (t) {
    case TypeA: return "TypeA";
    case TypeNS: return "TypeNS";
    case TypeCNAME: return "TypeCNAME";
    case TypeSOA: return "TypeSOA";
    case TypePTR: return "TypePTR";
    case TypeMX: return "TypeMX";
    case TypeTXT: return "TypeTXT";
    case TypeAAAA: return "TypeAAAA";
    case TypeSRV: return "TypeSRV";
    case TypeOPT: return "TypeOPT";
    case TypeHINFO: return "TypeHINFO";
    case TypeMINFO: return "TypeMINFO";
    case TypeAXFR: return "TypeAXFR";
    case TypeALL: return "TypeALL";
    default: return Sprintf("%d", t);
  }
}

// Values wider than four bits are cut, so an RCode of 16 is written as 0. A response with
// RecursionDesired and RecursionAvailable set and the rest zero gives 0x8000 + 0x100 + 0x80 =
// 0x8180.
uint16_t Header::Flags() const {
  uint16_t f = uint16_t((OpCode & 0xf) << 11) | (RCode & 0xf);
  if (Response) f |= 1 << 15;
  if (Authoritative) f |= 1 << 10;
  if (Truncated) f |= 1 << 9;
  if (RecursionDesired) f |= 1 << 8;
  if (RecursionAvailable) f |= 1 << 7;
  if (AuthenticData) f |= 1 << 5;
  if (CheckingDisabled) f |= 1 << 4;
  return f;
}

// The inverse of Flags. Bit 6 is neither read here nor set there, so it does not survive a round
// trip.
Header Header::FromWire(uint16_t id, uint16_t f) {
  Header h;
  h.ID = id;
  h.Response = f & (1 << 15);
  h.OpCode = uint8_t((f >> 11) & 0xf);
  h.Authoritative = f & (1 << 10);
  h.Truncated = f & (1 << 9);
  h.RecursionDesired = f & (1 << 8);
  h.RecursionAvailable = f & (1 << 7);
  h.AuthenticData = f & (1 << 5);
  h.CheckingDisabled = f & (1 << 4);
  h.RCode = uint8_t(f & 0xf);
  return h;
}

// Only the length is checked, since len_ is one byte. A missing final dot or a bad label is
// noticed when the name is written.
Result<Name> Name::FromString(std::string_view s) {
  if (s.size() > 255) return errNameLen();
  Name n;
  std::memcpy(n.data_, s.data(), s.size());
  n.len_ = uint8_t(s.size());
  return n;
}

Name Name::MustNew(std::string_view s) {
  auto r = FromString(s);
  if (!r.ok()) Fatal("dnsmessage: name too long");
  return *r;
}

// Labels are stored as they are found, so after an error name may hold only the beginning and
// should not be used.
Result<size_t> readName(std::span<const uint8_t> msg, size_t off, int maxPointers, Name& name, NameScan& scan) {
  // Counts the encoded length, starting with the closing zero byte. "ab.c." comes to 1 + 3 + 2 =
  // 6, one more than its text, so the limit of 255 also keeps the text within 254 characters. The
  // test has to come before the copy.
  size_t wire = 1;
  name.len_ = 0;
  scan = ScanName(msg, off, maxPointers, [&](std::span<const uint8_t> label) {
    wire += label.size() + 1;
    if (wire > 255) return false;
    std::memcpy(name.data_ + name.len_, label.data(), label.size());
    name.len_ = uint8_t(name.len_ + label.size());
    name.data_[name.len_++] = '.';
    return true;
  });
  switch (scan.fault) {
    case NameFault::None: break;
    case NameFault::Short: case NameFault::ShortLabel: case NameFault::ShortPointer: return errShort();
    case NameFault::BadLabel: return errLabel();
    case NameFault::Pointers: return errPointers();
    case NameFault::TooLong: return errNameLen();
  }
  // No labels means the root name, whose text form is a single dot.
  if (name.len_ == 0) name.data_[name.len_++] = '.';
  return scan.next;
}

Result<size_t> ReadName(std::span<const uint8_t> msg, size_t off, Name& name) {
  NameScan scan;
  return readName(msg, off, MaxPointers, name, scan);
}

// Reads at off without moving off_; callers advance only once the rest of the item has been
// checked. On failure the scan details are kept in fault_.
Result<size_t> Parser::name(size_t off, dnsmessage::Name& n) {
  NameScan scan;
  auto r = readName(msg_, off, maxPointers_, n, scan);
  if (!r.ok()) {
    fault_.part = Part::Name;
    fault_.name = scan;
  }
  return r;
}

Error Parser::fail(Part p, const Error& e) {
  fault_.part = p;
  return e;
}

// Replaces all state except the pointer limit, so one Parser can serve several messages. The bytes
// are not copied, so msg must stay alive while parsing goes on.
Result<Header> Parser::Start(std::span<const uint8_t> msg) {
  *this = Parser(maxPointers_);
  msg_ = msg;
  if (msg.size() < HeaderLen) return fail(Part::Header, errShort());
  // The four counts are 16-bit values at bytes 4, 6, 8 and 10.
  for (int i = 0; i < 4; i++) counts_[i] = be16(msg, 4 + 2 * i);
  off_ = HeaderLen;
  section_ = Section::Questions;
  left_ = counts_[0];
  return Header::FromWire(be16(msg, 0), be16(msg, 2));
}

// The range test gives 0 for Header and for a value past the four counted sections.
uint16_t Parser::Counts(Section s) const {
  int i = int(s) - int(Section::Questions);
  return i >= 0 && i < 4 ? counts_[i] : 0;
}

Result<Question> Parser::Question() {
  if (section_ != Section::Questions) return section_ > Section::Questions ? ErrSectionDone() : errOrder();
  if (left_ == 0) return ErrSectionDone();
  dnsmessage::Question q;
  auto n = name(off_, q.Name);
  if (!n.ok()) return n.err();
  size_t o = *n;
  if (o + 4 > msg_.size()) return fail(Part::Fixed, errShort());
  q.Type = be16(msg_, o);
  q.Class = be16(msg_, o + 2);
  // Position and count change only after the whole question has been read, so a failed call leaves
  // both as they were.
  off_ = o + 4;
  --left_;
  return q;
}

// Questions are read one by one because the length of a name is known only after scanning it.
Error Parser::SkipAllQuestions() {
  for (;;) {
    auto q = Question();
    if (!q.ok()) return Is(q.err(), ErrSectionDone()) ? Error() : q.err();
  }
}

// Steps over the current record's data. The typed readers call it after success, and
// resourceHeader calls it to drop data that was not read. With nothing pending it does nothing, so
// repeated calls do no harm.
Error Parser::takeData() {
  if (dataPending_) {
    off_ = dataOff_ + dataLen_;
    dataPending_ = false;
  }
  return {};
}

// Moves forward to s, reading and dropping everything in between. An earlier section gives
// ErrSectionDone, because the parser does not go back.
Error Parser::advanceTo(Section s) {
  if (section_ == Section::Header) return errOrder();
  if (section_ > s) return ErrSectionDone();
  while (section_ < s) {
    if (section_ == Section::Questions) {
      if (Error e = SkipAllQuestions()) return e;
    } else {
      // resourceHeader calls advanceTo again, but with the current section, so that inner call
      // returns at once. Each success lowers left_, and the data of the last record is skipped
      // after the loop.
      while (left_ > 0) {
        auto h = resourceHeader(section_);
        if (!h.ok()) return h.err();
      }
      (void)takeData();
    }
    section_ = Section(int(section_) + 1);
    // The counts start at Questions, so section value 2 takes counts_[1]; Done has no count and
    // gets 0.
    left_ = section_ < Section::Done ? counts_[int(section_) - 1] : 0;
  }
  return {};
}

Result<ResourceHeader> Parser::resourceHeader(Section s) {
  if (Error e = advanceTo(s)) return e;
  (void)takeData();
  if (left_ == 0) return ErrSectionDone();
  ResourceHeader h;
  auto n = name(off_, h.Name);
  if (!n.ok()) return n.err();
  size_t o = *n;
  // The fixed part is type (2), class (2), TTL (4) and data length (2), 10 bytes in all.
  if (o + 10 > msg_.size()) return fail(Part::Fixed, errShort());
  h.Type = be16(msg_, o);
  h.Class = be16(msg_, o + 2);
  h.TTL = be32(msg_, o + 4);
  h.Length = be16(msg_, o + 8);
  o += 10;
  // Since the data is checked against the message here, the readers below can use dataOff_ and
  // dataLen_ without testing the message size again.
  if (o + h.Length > msg_.size()) return fail(Part::Data, errShort());
  dataOff_ = o;
  dataLen_ = h.Length;
  dataType_ = h.Type;
  dataPending_ = true;
  off_ = o;
  --left_;
  return h;
}

Error Parser::skipAll(Section s) {
  for (;;) {
    auto h = resourceHeader(s);
    if (!h.ok()) return Is(h.err(), ErrSectionDone()) ? Error() : h.err();
  }
}

// The result is a view into the message given to Start, valid only as long as that buffer.
Result<std::span<const uint8_t>> Parser::UnknownResource() {
  if (!dataPending_) return errNoData();
  auto d = msg_.subspan(dataOff_, dataLen_);
  (void)takeData();
  return d;
}

Result<std::array<uint8_t, 4>> Parser::AResource() {
  if (!dataPending_) return errNoData();
  // A wrong length leaves the data pending, so it can still be fetched with UnknownResource or
  // skipped by the next header.
  if (dataLen_ != 4) return errDataLen();
  std::array<uint8_t, 4> a;
  std::memcpy(a.data(), msg_.data() + dataOff_, 4);
  (void)takeData();
  return a;
}

Result<std::array<uint8_t, 16>> Parser::AAAAResource() {
  if (!dataPending_) return errNoData();
  if (dataLen_ != 16) return errDataLen();
  std::array<uint8_t, 16> a;
  std::memcpy(a.data(), msg_.data() + dataOff_, 16);
  (void)takeData();
  return a;
}

Result<Name> Parser::NameResource() {
  if (!dataPending_) return errNoData();
  Name n;
  auto end = name(dataOff_, n);
  if (!end.ok()) return end.err();
  // A compression pointer may lead outside the record, but the name's own encoding has to end
  // exactly where the data ends.
  if (*end != dataOff_ + dataLen_) return errDataLen();
  (void)takeData();
  return n;
}

Result<SOA> Parser::SOAResource() {
  if (!dataPending_) return errNoData();
  SOA s;
  auto o = name(dataOff_, s.NS);
  if (!o.ok()) return o.err();
  o = name(*o, s.MBox);
  if (!o.ok()) return o.err();
  size_t p = *o;
  // The five 32-bit values fill 20 bytes. Requiring an exact fit also keeps the reads below inside
  // the message.
  if (p + 20 != dataOff_ + dataLen_) return errDataLen();
  s.Serial = be32(msg_, p);
  s.Refresh = be32(msg_, p + 4);
  s.Retry = be32(msg_, p + 8);
  s.Expire = be32(msg_, p + 12);
  s.MinTTL = be32(msg_, p + 16);
  (void)takeData();
  return s;
}

// Pointers have no meaning outside their message, so the names in the types listed by hasNames are
// written out in full. After an error, out may already hold part of the data.
Error Parser::AppendExpandedResource(std::vector<uint8_t>& out) {
  if (!dataPending_) return errNoData();
  const size_t end = dataOff_ + dataLen_;
  // Expands n consecutive names from o and returns the offset after the last. name() is bounded by
  // the message and not by the record, hence the test against end.
  auto names = [&](size_t o, int n) -> Result<size_t> {
    for (int i = 0; i < n; i++) {
      Name nm;
      auto r = name(o, nm);
      if (!r.ok()) return r.err();
      if (*r > end) return errDataLen();
      if (Error e = appendWire(out, nm.view())) return e;
      o = *r;
    }
    return o;
  };
  size_t o = dataOff_;
  if (hasNames(dataType_)) {
    Result<size_t> r = o;
    switch (dataType_) {
      case TypeSOA:
        r = names(o, 2);
        if (r.ok()) {
          if (*r + 20 != end) return errDataLen();
          out.insert(out.end(), msg_.begin() + *r, msg_.begin() + end);
          r = end;
        }
        break;
      case TypeMINFO:
        r = names(o, 2);
        break;
      case TypeMX:
        // The two-byte preference in front of the name is copied unchanged.
        if (o + 2 > end) return errDataLen();
        out.insert(out.end(), msg_.begin() + o, msg_.begin() + o + 2);
        r = names(o + 2, 1);
        break;
      default:
        r = names(o, 1);
    }
    if (!r.ok()) return r.err();
    if (*r != end) return errDataLen();
  } else {
    out.insert(out.end(), msg_.begin() + o, msg_.begin() + end);
  }
  (void)takeData();
  return {};
}

// out may already hold other bytes, so base_ marks where this message begins; count positions and
// compression offsets are relative to it. The eight zero bytes are the four counts that count()
// raises later.
Builder::Builder(std::vector<uint8_t>& out, const Header& h) : out_(out), base_(out.size()) {
  put16(out_, h.ID);
  put16(out_, h.Flags());
  out_.insert(out_.end(), 8, 0);
}

// Sections may be skipped or started again while current, but not reopened after a later one,
// since records are only appended.
Error Builder::start(Section s) {
  if (s < section_) return errOrder();
  section_ = s;
  return {};
}

// Raises the current section's count directly in the header; for Answers (2) that is bytes 6 and 7
// after base_. At 65535 it refuses, as one more would wrap to 0.
bool Builder::count() {
  if (section_ == Section::Header || section_ == Section::Done) return false;
  size_t at = base_ + 4 + 2 * (int(section_) - 1);
  uint16_t c = uint16_t(out_[at] << 8 | out_[at + 1]);
  if (c == 0xffff) return false;
  ++c;
  out_[at] = uint8_t(c >> 8);
  out_[at + 1] = uint8_t(c);
  return true;
}

Error Builder::name(std::string_view n, bool compressible) {
  if (n.empty() || n.back() != '.') return errNonCanonical();
  if (n.size() > 255) return errNameLen();
  // The root name takes a single zero byte, less than a two-byte pointer.
  if (!compress_ || n == ".") return appendWire(out_, n);
  std::span<const uint8_t> msg(out_.data() + base_, out_.size() - base_);
  // Each suffix of n, longest first, against every name written so far.
  size_t start = 0;
  // Taken before anything is written, so it is the offset of the name's first byte.
  size_t here = out_.size() - base_;
  while (start < n.size() - 1) {
    std::string_view suf = n.substr(start);
    for (uint8_t i = 0; i < nNames_; i++) {
      Name got;
      // A stored name's suffixes are tried by walking its labels.
      size_t o = names_[i];
      for (;;) {
        auto r = ReadName(msg, o, got);
        if (!r.ok()) break;
        // A pointer has 14 bits for the offset, so a target at 0x4000 or beyond cannot be
        // expressed.
        if (got.view() == suf && o < 0x4000) {
          out_.push_back(uint8_t(0xc0 | o >> 8));
          out_.push_back(uint8_t(o));
          goto recorded;
        }
        // The walk stops at the end of the name or at a pointer. What a pointer leads to belongs
        // to a stored name and is covered by that name's own walk.
        if (msg[o] == 0 || (msg[o] & 0xc0) == 0xc0) break;
        o += 1 + msg[o];
      }
    }
    {
      size_t dot = n.find('.', start);
      size_t l = dot - start;
      if (l == 0 || l > 63) return errLabel();
      out_.push_back(uint8_t(l));
      out_.insert(out_.end(), n.begin() + start, n.begin() + dot);
      start = dot + 1;
    }
    // The insertions may have moved the vector's storage, which would leave the old span dangling.
    msg = std::span<const uint8_t>(out_.data() + base_, out_.size() - base_);
  }
  // Reached when no suffix matched. The goto skips this byte because a pointer already ends a
  // name.
  out_.push_back(0);
recorded:
  // Once names_ is full, later names can still point to the stored ones but are not remembered
  // themselves.
  if (compressible && here < 0x3fff && nNames_ < names_.size()) names_[nNames_++] = uint16_t(here);
  return {};
}

Error Builder::Question(const dnsmessage::Question& q) {
  if (section_ != Section::Questions) return errOrder();
  if (!count()) return errTooMany();
  if (Error e = name(q.Name.view(), true)) return e;
  put16(out_, q.Type);
  put16(out_, q.Class);
  return {};
}

// Writes everything up to the data, with 0 as a placeholder length. Compression makes the data
// size unknown in advance, so the callers append their data and then pass lenAt to endResource. An
// index is used because the vector may reallocate.
Error Builder::resource(const ResourceHeader& h, size_t& lenAt) {
  if (section_ < Section::Answers || section_ == Section::Done) return errOrder();
  if (!count()) return errTooMany();
  if (Error e = name(h.Name.view(), true)) return e;
  put16(out_, h.Type);
  put16(out_, h.Class);
  put32(out_, h.TTL);
  lenAt = out_.size();
  put16(out_, 0);
  return {};
}

void Builder::endResource(size_t lenAt) {
  // The 2 leaves out the length field itself: with lenAt 40 and a size of 46, l is 4, as for an A
  // record. The length has to fit 16 bits, which TXTResource and UnknownResource test themselves.
  size_t l = out_.size() - lenAt - 2;
  out_[lenAt] = uint8_t(l >> 8);
  out_[lenAt + 1] = uint8_t(l);
}

Error Builder::AResource(const ResourceHeader& h, const std::array<uint8_t, 4>& a) {
  size_t at;
  if (Error e = resource(h, at)) return e;
  out_.insert(out_.end(), a.begin(), a.end());
  endResource(at);
  return {};
}

Error Builder::AAAAResource(const ResourceHeader& h, const std::array<uint8_t, 16>& a) {
  size_t at;
  if (Error e = resource(h, at)) return e;
  out_.insert(out_.end(), a.begin(), a.end());
  endResource(at);
  return {};
}

Error Builder::NameResource(const ResourceHeader& h, const Name& n) {
  size_t at;
  if (Error e = resource(h, at)) return e;
  if (Error e = name(n.view(), true)) return e;
  endResource(at);
  return {};
}

Error Builder::TXTResource(const ResourceHeader& h, std::span<const std::string> txt) {
  size_t at;
  if (Error e = resource(h, at)) return e;
  for (const auto& t : txt) {
    // Each string is preceded by a one-byte length, so "ab" and an empty string become 2 'a' 'b'
    // 0.
    if (t.size() > 255) return NewError("dnsmessage: character string too long");
    out_.push_back(uint8_t(t.size()));
    out_.insert(out_.end(), t.begin(), t.end());
  }
  if (out_.size() - at - 2 > 0xffff) return NewError("dnsmessage: resource data too long");
  endResource(at);
  return {};
}

Error Builder::SRVResource(const ResourceHeader& h, const SRV& s) {
  size_t at;
  if (Error e = resource(h, at)) return e;
  put16(out_, s.Priority);
  put16(out_, s.Weight);
  put16(out_, s.Port);
  // RFC 2782: the target is never compressed.
  if (Error e = appendWire(out_, s.Target.view())) return e;
  endResource(at);
  return {};
}

Error Builder::SOAResource(const ResourceHeader& h, const SOA& s) {
  size_t at;
  if (Error e = resource(h, at)) return e;
  if (Error e = name(s.NS.view(), true)) return e;
  // The second name can point into the first, which the call above may have just recorded.
  if (Error e = name(s.MBox.view(), true)) return e;
  put32(out_, s.Serial);
  put32(out_, s.Refresh);
  put32(out_, s.Retry);
  put32(out_, s.Expire);
  put32(out_, s.MinTTL);
  endResource(at);
  return {};
}

Error Builder::OPTResource(const ResourceHeader& h, std::span<const uint8_t> options) {
  // The options arrive already encoded and are copied as they are.
  return UnknownResource(h, options);
}

Error Builder::UnknownResource(const ResourceHeader& h, std::span<const uint8_t> data) {
  // Tested before resource() writes anything, so a refusal here leaves the message unchanged.
  if (data.size() > 0xffff) return NewError("dnsmessage: resource data too long");
  size_t at;
  if (Error e = resource(h, at)) return e;
  out_.insert(out_.end(), data.begin(), data.end());
  endResource(at);
  return {};
}

}  // namespace hollin::dnsmessage
