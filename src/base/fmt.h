// printf-style formatting with the verbs and texts of the system's log lines and errors:
//
//   Sprintf("derp-%d connected; latency %v, addr %v", region, latency, addr)
//   Errorf("register request: %w", err)      // the result wraps err
//
// Verbs: %v (%+v with field names, %#v in source form) %s %d %t %q %x %X %o %O %b %c %U %e %E
// %f %F %g %G %T %p %w %%, with flags "-+# 0", widths, precisions (%.40q: at most 40 characters of
// the text) and '*' or [n] argument references. Mismatches never fail; they print marked
// placeholders such as "%!d(string=hi)", "%!d(MISSING)", "%!(EXTRA int=3)" and "%!(NOVERB)".
//
// How a value prints, in order of preference:
//   - a member `void Format(FmtState& s, char verb) const` does all the work itself;
//   - an Error (or an ErrorImpl subclass) prints its Message() for v s q x X;
//   - a member `String() const` (or, for an enum, a function `String(e)` found by argument-
//     dependent lookup) gives the text for v s q x X;
//   - otherwise by kind: bool, integers (a char is a byte: a number), floats, texts, byte lists
//     (Bytes: %v "[1 2 3]", %s the raw text, %x hex), durations (FormatDuration; %d nanoseconds),
//     records declared with HOLLIN_RECORD ("{v1 v2}", %+v "{Name1:v1 Name2:v2}"), lists and
//     arrays ("[a b c]"), maps ("map[k:v k2:v2]", keys sorted), pairs and tuples ("{a b}"),
//     std::optional, smart pointers and variants (the value held, or "<nil>"), raw pointers
//     (their address as 0x..., "<nil>" when null).
// %T prints TypeName<T>(): records give hollinTypeName; other types specialise TypeNameTrait.
//
// Arguments travel type-erased as FmtArg (a reference plus the printing routine of its type), so
// each call site only builds a small array on the stack and the work happens in fmt.cc.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "base/strconv.h"
#include "base/traits.h"
#include "base/time.h"

namespace hollin {

class FmtState;
class FmtArg;

template <class T>
std::string TypeName();

template <>
struct TypeNameTrait<Time> {
  static constexpr std::string_view value = "time.Time";
};

namespace detail {

// Only argument-dependent lookup may find a free String(e) for an enum.
void String() = delete;

template <class T>
concept HasFormatMethod = requires(const T& v, FmtState& s, char verb) { v.Format(s, verb); };
template <class T>
concept HasStringMethod = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasAdlString = std::is_enum_v<T> && requires(const T& v) {
  { String(v) } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasTypeNameTrait = requires { TypeNameTrait<T>::value; };

// The element type of optionals (std::optional, Box) and smart pointers.
template <class T>
struct ElementOf;
template <class T>
  requires IsOptional<T>::value
struct ElementOf<T> {
  using type = typename T::value_type;
};
template <class T>
struct ElementOf<std::shared_ptr<T>> {
  using type = T;
};
template <class T, class D>
struct ElementOf<std::unique_ptr<T, D>> {
  using type = T;
};

template <class T>
inline constexpr bool IsCharType =
    std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char>;

template <class T>
inline constexpr bool IsStringLike =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

template <class T>
concept MapLike = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin();
  m.end();
};
template <class T>
concept RangeLike = requires(const T& r) {
  std::begin(r);
  std::end(r);
};

// Byte lists: printed as bytes (%s raw, %x hex, %v "[1 2 3]").
template <class T>
inline constexpr bool IsByteList = false;
template <class A>
inline constexpr bool IsByteList<std::vector<uint8_t, A>> = true;
template <size_t N>
inline constexpr bool IsByteList<std::span<const uint8_t, N>> = true;
template <size_t N>
inline constexpr bool IsByteList<std::span<uint8_t, N>> = true;
template <size_t N>
inline constexpr bool IsByteList<std::array<uint8_t, N>> = true;

// Go-style name of a C++ type from its mangled name ("hollin::magicsock::Conn" -> "magicsock.Conn").
void AppendDemangledTypeName(std::string& out, const std::type_info& ti);

template <class T>
void AppendTypeName(std::string& out);

}  // namespace detail

// Per-type operations behind a type-erased argument.
struct FmtType {
  void (*print)(FmtState& s, const void* v, char verb);
  void (*typeName)(std::string& out, const void* v);
  // The Error the argument is, for %w; null for other types.
  const Error* (*error)(const void* v);
  // The value of an integer argument, for '*' widths; null for other types.
  bool (*integer)(const void* v, int64_t& out);
};

// A reference to an argument and the routines of its type. It does not own the value: make it for
// the duration of a call only.
class FmtArg {
 public:
  FmtArg(const void* value, const FmtType* type) : value_(value), type_(type) {}
  template <class T>
  static FmtArg Of(const T& v);

  void Print(FmtState& s, char verb) const { type_->print(s, value_, verb); }
  void AppendTypeName(std::string& out) const { type_->typeName(out, value_); }
  std::string TypeName() const {
    std::string s;
    AppendTypeName(s);
    return s;
  }
  // The argument as an Error, or null when it is not one.
  const Error* AsError() const { return type_->error ? type_->error(value_) : nullptr; }
  bool AsInt(int64_t& out) const { return type_->integer && type_->integer(value_, out); }

  const void* value() const { return value_; }
  const FmtType* type() const { return type_; }

 private:
  const void* value_;
  const FmtType* type_;
};

// The state of one verb being printed: the output and the verb's flags, width and precision.
// A Format method receives it and writes through it.
class FmtState {
 public:
  explicit FmtState(std::string& out) : out_(out) {}

  bool minus = false;  // '-': pad on the right
  bool plus = false;   // '+': always a sign; %+q ASCII only
  bool sharp = false;  // '#': alternate form (0x prefix, back quotes)
  bool space = false;  // ' ': blank for a sign; %x with blanks between bytes
  bool zero = false;   // '0': pad with leading zeros
  bool plusV = false;  // %+v: field names
  bool sharpV = false;  // %#v: source form
  bool widPresent = false;
  bool precPresent = false;
  int wid = 0;
  int prec = 0;

  std::string& out() { return out_; }
  void Write(std::string_view s) { out_.append(s); }
  void WriteByte(char c) { out_.push_back(c); }
  // Writes s padded to the width (counted in characters), on the side the flags say.
  void Pad(std::string_view s);
  void WritePadding(int n);

  // The standard printers, honouring the flags. Those returning bool write nothing and return
  // false for a verb that does not apply (the caller prints BadVerb).
  bool FmtBool(bool v, char verb);
  bool FmtInteger(uint64_t v, bool isSigned, char verb);
  bool FmtFloat(double v, int bitSize, char verb);
  bool FmtString(std::string_view v, char verb);
  void FmtBytes(std::span<const uint8_t> v, char verb, std::string_view typeName);
  void FmtPointer(const void* p, char verb, const FmtArg& arg);
  void FmtNil(char verb);  // an absent value: "<nil>", or "%!d(<nil>)" for verbs other than v
  // "%!verb(type=value)".
  void BadVerb(char verb, const FmtArg& arg);

  // Prints a value nested in another (a list element, a record field).
  template <class T>
  void Print(const T& v, char verb);

  void ClearFlags() {
    minus = plus = sharp = space = zero = plusV = sharpV = widPresent = precPresent = false;
    wid = prec = 0;
  }

  int depth = 0;          // nesting level of the value being printed
  bool erroring = false;  // inside a placeholder: records and kinds print plainly, not by String

 private:
  std::string& out_;
};

// ---- entry points ----

std::string VSprintf(std::string_view format, std::span<const FmtArg> args);
void VAppendSprintf(std::string& out, std::string_view format, std::span<const FmtArg> args);
// Like VSprintf; an argument of %w that is an Error is wrapped by the result.
Error VErrorf(std::string_view format, std::span<const FmtArg> args);

namespace detail {
template <class T>
FmtArg MakeFmtArg(const T& v) {
  if constexpr (std::is_same_v<T, FmtArg>) {
    return v;
  } else {
    return FmtArg::Of(v);
  }
}
}  // namespace detail

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const std::array<FmtArg, sizeof...(Args)> a{detail::MakeFmtArg(args)...};
  return VSprintf(format, a);
}

template <class... Args>
void AppendSprintf(std::string& out, std::string_view format, const Args&... args) {
  const std::array<FmtArg, sizeof...(Args)> a{detail::MakeFmtArg(args)...};
  VAppendSprintf(out, format, a);
}

// An error with the formatted text. %w prints its argument like %v and, when that argument is an
// Error, the result wraps it (Is and As find it); several %w wrap them all. No %w: a plain error.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const std::array<FmtArg, sizeof...(Args)> a{detail::MakeFmtArg(args)...};
  return VErrorf(format, a);
}

// ---- Logf ----

// The log function every component receives. A wrapper sees the format text and the arguments
// and may rewrite them before passing them on (prefixes, rate limits keyed on the format). The
// arguments refer to the caller's values: format them before returning.
class Logf {
 public:
  using Fn = std::function<void(std::string_view format, std::span<const FmtArg> args)>;

  Logf() = default;  // discards everything
  Logf(std::nullptr_t) {}
  template <class F,
            class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Logf> &&
                                     std::is_invocable_v<const F&, std::string_view,
                                                         std::span<const FmtArg>>>>
  Logf(F fn) : fn_(std::move(fn)) {}

  template <class... Args>
  void operator()(std::string_view format, const Args&... args) const {
    if (!fn_) return;
    const std::array<FmtArg, sizeof...(Args)> a{detail::MakeFmtArg(args)...};
    fn_(format, std::span<const FmtArg>(a));
  }
  // The type-erased call, for wrappers.
  void Log(std::string_view format, std::span<const FmtArg> args) const {
    if (fn_) fn_(format, args);
  }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  Fn fn_;
};

// A Logf that drops everything.
Logf Discard();
// Writes each line to standard error in one write, adding "\n" when missing.
Logf StderrLogf();
// Formats each line and hands the text to sink.
Logf LineLogf(std::function<void(std::string_view line)> sink);
// Prefixes every line's format with prefix (a '%' in the prefix prints as itself).
Logf WithPrefix(Logf logf, std::string prefix);

// ---- implementation ----

template <class T>
std::string TypeName() {
  std::string s;
  detail::AppendTypeName<std::remove_cvref_t<T>>(s);
  return s;
}

namespace detail {

template <class T>
void AppendTypeName(std::string& out) {
  if constexpr (HasTypeNameTrait<T>) {
    out += TypeNameTrait<T>::value;
  } else if constexpr (std::is_same_v<T, bool>) {
    out += "bool";
  } else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, unsigned char> ||
                       std::is_same_v<T, char8_t>) {
    out += "uint8";
  } else if constexpr (std::is_same_v<T, signed char>) {
    out += "int8";
  } else if constexpr (std::is_same_v<T, char32_t> || std::is_same_v<T, wchar_t>) {
    out += "int32";
  } else if constexpr (std::is_same_v<T, char16_t>) {
    out += "uint16";
  } else if constexpr (std::is_same_v<T, int>) {
    out += "int";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::is_signed_v<T> ? "int" : "uint";
    out += std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, float>) {
    out += "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    out += "float64";
  } else if constexpr (IsStringLike<T>) {
    out += "string";
  } else if constexpr (std::is_array_v<T> && IsCharType<std::remove_cv_t<std::remove_extent_t<T>>>) {
    out += "string";
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    out += "<nil>";
  } else if constexpr (std::is_same_v<T, Error>) {
    out += "error";
  } else if constexpr (IsDuration<T>::value) {
    out += "time.Duration";
  } else if constexpr (std::is_pointer_v<T>) {
    out += '*';
    AppendTypeName<std::remove_cv_t<std::remove_pointer_t<T>>>(out);
  } else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value) {
    out += '*';
    AppendTypeName<std::remove_cv_t<typename ElementOf<T>::type>>(out);
  } else if constexpr (IsStdArray<T>::value) {
    out += '[';
    out += std::to_string(std::tuple_size_v<T>);
    out += ']';
    AppendTypeName<typename T::value_type>(out);
  } else if constexpr (MapLike<T>) {
    out += "map[";
    AppendTypeName<typename T::key_type>(out);
    out += ']';
    AppendTypeName<typename T::mapped_type>(out);
  } else if constexpr (IsSpan<T>::value) {
    out += "[]";
    AppendTypeName<std::remove_cv_t<typename T::element_type>>(out);
  } else if constexpr (RangeLike<T> && requires { typename T::value_type; }) {
    out += "[]";
    AppendTypeName<typename T::value_type>(out);
  } else {
    AppendDemangledTypeName(out, typeid(T));
  }
}

}  // namespace detail

namespace detail {

inline bool IsStringVerb(char verb) {
  return verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q';
}

template <class T>
void PrintValue(FmtState& s, const T& v, char verb);

// What stands between two elements: ", " in source form (%#v), else a space.
inline void WriteElemSep(FmtState& s) {
  if (s.sharpV) {
    s.Write(", ");
  } else {
    s.WriteByte(' ');
  }
}

template <class R>
void PrintList(FmtState& s, const R& r, char verb) {
  if (s.sharpV) {
    AppendTypeName<R>(s.out());
    s.WriteByte('{');
  } else {
    s.WriteByte('[');
  }
  bool first = true;
  for (const auto& e : r) {
    if (!first) WriteElemSep(s);
    first = false;
    if constexpr (requires { typename R::value_type; }) {
      s.Print(static_cast<const typename R::value_type&>(e), verb);
    } else {
      s.Print(e, verb);
    }
  }
  s.WriteByte(s.sharpV ? '}' : ']');
}

template <class M>
void PrintMap(FmtState& s, const M& m, char verb) {
  if (s.sharpV) {
    AppendTypeName<M>(s.out());
    s.WriteByte('{');
  } else {
    s.Write("map[");
  }
  using Entry = typename M::value_type;
  std::vector<const Entry*> entries;
  entries.reserve(m.size());
  for (const Entry& e : m) entries.push_back(&e);
  if constexpr (requires(const typename M::key_type& a) { a < a; }) {
    // Ordered maps are sorted already; hashed ones are sorted here so texts are stable.
    if constexpr (!requires { typename M::key_compare; }) {
      std::sort(entries.begin(), entries.end(),
                [](const Entry* a, const Entry* b) { return a->first < b->first; });
    }
  }
  bool first = true;
  for (const Entry* e : entries) {
    if (!first) WriteElemSep(s);
    first = false;
    s.Print(e->first, verb);
    s.WriteByte(':');
    s.Print(e->second, verb);
  }
  s.WriteByte(s.sharpV ? '}' : ']');
}

template <class T>
void PrintRecord(FmtState& s, const T& v, char verb) {
  if (s.sharpV) AppendTypeName<T>(s.out());
  s.WriteByte('{');
  bool first = true;
  ForEachField(v, [&](const auto& desc, const auto& member) {
    if (!first) WriteElemSep(s);
    first = false;
    if (s.plusV || s.sharpV) {
      s.Write(desc.name);
      s.WriteByte(':');
    }
    s.Print(member, verb);
  });
  s.WriteByte('}');
}

template <class T>
void PrintTuple(FmtState& s, const T& v, char verb) {
  if (s.sharpV) AppendTypeName<T>(s.out());
  s.WriteByte('{');
  bool first = true;
  std::apply(
      [&](const auto&... e) {
        (
            [&] {
              if (!first) WriteElemSep(s);
              first = false;
              s.Print(e, verb);
            }(),
            ...);
      },
      v);
  s.WriteByte('}');
}

// Prints an absent optional or smart pointer.
void PrintAbsent(FmtState& s, char verb, const FmtArg& arg);

template <class T>
void PrintValue(FmtState& s, const T& v, char verb) {
  if constexpr (std::is_same_v<T, FmtArg>) {
    v.Print(s, verb);
    return;
  } else {
    // %p wants an address, before any method gets the value.
    if constexpr (std::is_pointer_v<T> && !IsStringLike<T>) {
      if (verb == 'p') return s.FmtPointer(static_cast<const void*>(v), 'p', FmtArg::Of(v));
    } else if constexpr (IsSmartPtr<T>::value) {
      if (verb == 'p') return s.FmtPointer(static_cast<const void*>(v.get()), 'p', FmtArg::Of(v));
    } else {
      if (verb == 'p') return s.BadVerb(verb, FmtArg::Of(v));
    }

    if constexpr (HasFormatMethod<T>) {
      return v.Format(s, verb);
    } else if constexpr (std::is_same_v<T, Error>) {
      if (!v) return s.FmtNil(verb);
      if (IsStringVerb(verb) || verb == 'w') {
        s.FmtString(v.Message(), verb == 'w' ? 'v' : verb);
        return;
      }
      return s.BadVerb(verb, FmtArg::Of(v));
    } else if constexpr (std::is_base_of_v<ErrorImpl, T>) {
      if (IsStringVerb(verb)) {
        s.FmtString(v.Message(), verb);
        return;
      }
      return s.BadVerb(verb, FmtArg::Of(v));
    } else {
      // A type whose only text is its String: used even inside placeholders and for %#v.
      constexpr bool textOnly = !(Record<T> || IsTuple<T>::value || MapLike<T> ||
                                  RangeLike<T> || std::is_enum_v<T> || std::is_arithmetic_v<T>);
      if constexpr (HasStringMethod<T>) {
        if (IsStringVerb(verb) && (textOnly || (!s.erroring && !s.sharpV))) {
          const auto& text = v.String();
          s.FmtString(std::string_view(text), verb);
          return;
        }
      } else if constexpr (HasAdlString<T>) {
        if (IsStringVerb(verb) && !s.erroring && !s.sharpV) {
          const auto& text = String(v);
          s.FmtString(std::string_view(text), verb);
          return;
        }
      } else if constexpr (IsDuration<T>::value) {
        if (IsStringVerb(verb) && !s.sharpV) {
          s.FmtString(FormatDuration(std::chrono::duration_cast<Duration>(v)), verb);
          return;
        }
      }

      if constexpr (std::is_same_v<T, bool>) {
        if (!s.FmtBool(v, verb)) s.BadVerb(verb, FmtArg::Of(v));
      } else if constexpr (IsDuration<T>::value) {
        auto ns = std::chrono::duration_cast<Duration>(v).count();
        if (!s.FmtInteger(static_cast<uint64_t>(ns), true, verb)) s.BadVerb(verb, FmtArg::Of(v));
      } else if constexpr (std::is_enum_v<T>) {
        using U = std::underlying_type_t<T>;
        if (!s.FmtInteger(static_cast<uint64_t>(static_cast<U>(v)), std::is_signed_v<U>, verb)) {
          s.BadVerb(verb, FmtArg::Of(v));
        }
      } else if constexpr (std::is_integral_v<T>) {
        if (!s.FmtInteger(static_cast<uint64_t>(v), std::is_signed_v<T>, verb)) {
          s.BadVerb(verb, FmtArg::Of(v));
        }
      } else if constexpr (std::is_floating_point_v<T>) {
        if (!s.FmtFloat(static_cast<double>(v), sizeof(T) == 4 ? 32 : 64, verb)) {
          s.BadVerb(verb, FmtArg::Of(v));
        }
      } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        if (!s.FmtString(v, verb)) s.BadVerb(verb, FmtArg::Of(v));
      } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
        if (v == nullptr) return s.FmtNil(verb);
        if (!s.FmtString(std::string_view(v), verb)) s.BadVerb(verb, FmtArg::Of(v));
      } else if constexpr (IsByteList<T>) {
        std::string tn;
        AppendTypeName<T>(tn);
        s.FmtBytes(std::span<const uint8_t>(v.data(), v.size()), verb, tn);
      } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::monostate>) {
        s.FmtNil(verb);
      } else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value) {
        if (!v) return PrintAbsent(s, verb, FmtArg::Of(v));
        PrintValue(s, *v, verb);
      } else if constexpr (std::is_pointer_v<T>) {
        using P = std::remove_cv_t<std::remove_pointer_t<T>>;
        if constexpr (Record<P> || MapLike<P> || (RangeLike<P> && !IsStringLike<P>)) {
          // As for a pointer to a struct, list or map: "&{...}" at the top, the address inside.
          if (v != nullptr && s.depth == 0 && verb == 'v' && !s.sharpV) {
            s.WriteByte('&');
            return s.Print(*v, verb);
          }
        }
        s.FmtPointer(static_cast<const void*>(v), verb, FmtArg::Of(v));
      } else if constexpr (IsVariant<T>::value) {
        std::visit([&](const auto& alt) { PrintValue(s, alt, verb); }, v);
      } else if constexpr (Record<T>) {
        PrintRecord(s, v, verb);
      } else if constexpr (IsTuple<T>::value) {
        PrintTuple(s, v, verb);
      } else if constexpr (MapLike<T>) {
        PrintMap(s, v, verb);
      } else if constexpr (RangeLike<T>) {
        PrintList(s, v, verb);
      } else if constexpr (HasStringMethod<T> || HasAdlString<T>) {
        s.BadVerb(verb, FmtArg::Of(v));
      } else {
        static_assert(sizeof(T) == 0,
                      "type cannot be printed: give it String() const or Format(FmtState&, char) const");
      }
    }
  }
}

template <class T>
void PrintThunk(FmtState& s, const void* v, char verb) {
  PrintValue(s, *static_cast<const T*>(v), verb);
}

void AppendErrorTypeName(std::string& out, const Error& err);

template <class T>
void TypeNameThunk(std::string& out, const void* v) {
  if constexpr (std::is_same_v<T, Error>) {
    AppendErrorTypeName(out, *static_cast<const Error*>(v));
  } else {
    (void)v;
    AppendTypeName<T>(out);
  }
}

inline const Error* ErrorThunk(const void* v) { return static_cast<const Error*>(v); }

template <class T>
bool IntegerThunk(const void* v, int64_t& out) {
  T x = *static_cast<const T*>(v);
  if constexpr (std::is_signed_v<T>) {
    out = static_cast<int64_t>(x);
    return true;
  } else {
    if (static_cast<uint64_t>(x) > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(x);
    return true;
  }
}

template <class T>
constexpr FmtType MakeFmtType() {
  FmtType t{&PrintThunk<T>, &TypeNameThunk<T>, nullptr, nullptr};
  if constexpr (std::is_same_v<T, Error>) t.error = &ErrorThunk;
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) t.integer = &IntegerThunk<T>;
  return t;
}

template <class T>
inline constexpr FmtType kFmtType = MakeFmtType<T>();

// A C string stored in an array (a literal): printed up to its NUL.
void PrintCharArray(FmtState& s, const void* v, char verb);
void CharArrayTypeName(std::string& out, const void* v);
inline constexpr FmtType kCharArrayType{&PrintCharArray, &CharArrayTypeName, nullptr, nullptr};

}  // namespace detail

template <class T>
FmtArg FmtArg::Of(const T& v) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_array_v<U> && detail::IsCharType<std::remove_cv_t<std::remove_extent_t<U>>>) {
    return FmtArg(static_cast<const void*>(v), &detail::kCharArrayType);
  } else {
    static_assert(!std::is_array_v<U>, "pass a std::span or std::array instead of a C array");
    return FmtArg(static_cast<const void*>(std::addressof(v)), &detail::kFmtType<U>);
  }
}

template <class T>
void FmtState::Print(const T& v, char verb) {
  depth++;
  detail::PrintValue(*this, v, verb);
  depth--;
}

}  // namespace hollin
