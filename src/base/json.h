// The panel's JSON layer. Records describe their members once, through a
// static jsonFields() table, and that table drives both writing and reading:
//
//   struct Session {
//     std::string User;
//     base::Time Expires;
//     static constexpr auto jsonFields() {
//       return std::tuple{json::field("user", &Session::User),
//                         json::field("expires", &Session::Expires)};
//     }
//   };
//
// Writing: members in declared order; omit-when-empty members left out when
// false, 0, "", an empty list or map, or a missing optional (times are never
// omitted); map keys sorted bytewise; "<", ">", "&", U+2028 and U+2029
// escaped; invalid UTF-8 written as \ufffd; integers as integers.
// Reading: members matched to fields by name, an exact match winning over a
// match without regard to case; unknown members ignored; null or a missing
// member leaves the field as it was; a value of the wrong type is an error.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "base/times.h"

namespace base::json {

inline constexpr int OmitEmpty = 1;
// An empty list written as null rather than [] (a list that was never set).
inline constexpr int NullWhenEmpty = 2;

template <class C, class M>
struct Field {
  std::string_view name;
  M C::*member;
  int opts;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member, int opts = 0) {
  return Field<C, M>{name, member, opts};
}
template <class C, class M>
constexpr Field<C, M> omitEmpty(std::string_view name, M C::*member) {
  return Field<C, M>{name, member, OmitEmpty};
}

template <class T>
concept Record = requires { T::jsonFields(); };

// A JSON text taken over as it is (agent parameters, job results). An empty
// text means "nothing" and is written as null.
struct Raw {
  std::string text;
  Raw() = default;
  explicit Raw(std::string t) : text(std::move(t)) {}
  bool empty() const { return text.empty(); }
  bool isNull() const;  // empty or the literal null
  bool operator==(const Raw&) const = default;
};

// Streaming writer. indent 0 writes the compact form; 2 writes two blanks per
// level like the store file.
class Writer {
 public:
  explicit Writer(int indent = 0) : indent_(indent) {}

  void null();
  void boolean(bool v);
  void integer(int64_t v);
  void uinteger(uint64_t v);
  void number(double v);
  void string(std::string_view v);
  void raw(std::string_view jsonText);  // compacted and escaped like our own output

  void beginObject();
  void key(std::string_view k);
  void endObject();
  void beginArray();
  void endArray();

  std::string& buffer() { return out_; }
  void reserve(size_t n) { out_.reserve(n); }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline(size_t depth);

  std::string out_;
  int indent_;
  struct Level {
    bool object;
    bool empty;
  };
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

void WriteEscaped(std::string& out, std::string_view s);
std::string FormatFloat(double v);

// ---- encoding -------------------------------------------------------------

template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct isMap : std::false_type {};
template <class V, class C, class A>
struct isMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};
template <class T>
struct isUniquePtr : std::false_type {};
template <class T, class D>
struct isUniquePtr<std::unique_ptr<T, D>> : std::true_type {};

template <class T>
concept CustomEncode = requires(const T& v, Writer& w) { v.jsonEncode(w); };

template <class T>
void Encode(Writer& w, const T& v);

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.empty();
  } else if constexpr (isVector<T>::value || isMap<T>::value) {
    return v.empty();
  } else if constexpr (isOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (isUniquePtr<T>::value) {
    return v == nullptr;
  } else if constexpr (requires { v.jsonIsEmpty(); }) {
    return v.jsonIsEmpty();
  } else {
    return false;  // records and times are never omitted
  }
}

template <class Obj, class F>
void encodeField(Writer& w, const Obj& obj, const F& f) {
  const auto& value = obj.*(f.member);
  if ((f.opts & OmitEmpty) && IsEmpty(value)) return;
  w.key(f.name);
  if constexpr (isVector<std::decay_t<decltype(value)>>::value) {
    if ((f.opts & NullWhenEmpty) && value.empty()) {
      w.null();
      return;
    }
  }
  Encode(w, value);
}

template <class T>
void Encode(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.integer(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.uinteger(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.string(v);
  } else if constexpr (std::is_convertible_v<T, const char*>) {
    w.string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, Time>) {
    w.string(v.RFC3339Nano());
  } else if constexpr (std::is_same_v<T, Raw>) {
    if (v.empty()) {
      w.null();
    } else {
      w.raw(v.text);
    }
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    w.null();
  } else if constexpr (isOptional<T>::value || isUniquePtr<T>::value) {
    if (v) {
      Encode(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (isVector<T>::value) {
    w.beginArray();
    for (const auto& item : v) Encode(w, item);
    w.endArray();
  } else if constexpr (isMap<T>::value) {
    w.beginObject();
    for (const auto& [k, item] : v) {  // std::map<std::string> is ordered bytewise
      w.key(k);
      Encode(w, item);
    }
    w.endObject();
  } else if constexpr (CustomEncode<T>) {
    v.jsonEncode(w);
  } else if constexpr (Record<T>) {
    w.beginObject();
    std::apply([&](const auto&... f) { (encodeField(w, v, f), ...); }, T::jsonFields());
    w.endObject();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

template <class T>
std::string Marshal(const T& v) {
  Writer w(0);
  Encode(w, v);
  return w.take();
}

// Two blanks per level, no final line feed.
template <class T>
std::string MarshalIndent(const T& v, size_t sizeHint = 0) {
  Writer w(2);
  w.reserve(sizeHint);
  Encode(w, v);
  return w.take();
}

template <class T>
Raw ToRaw(const T& v) {
  return Raw(Marshal(v));
}

// An object built on the spot; members come out sorted by name, as for a map.
class Object {
 public:
  template <class T>
  Object& set(std::string key, const T& value) {
    members_[std::move(key)] = ToRaw(value);
    return *this;
  }
  Object& setRaw(std::string key, Raw value) {
    members_[std::move(key)] = std::move(value);
    return *this;
  }
  bool has(const std::string& key) const { return members_.count(key) > 0; }
  const std::map<std::string, Raw>& members() const { return members_; }
  std::map<std::string, Raw>& members() { return members_; }
  void jsonEncode(Writer& w) const { Encode(w, members_); }

 private:
  std::map<std::string, Raw> members_;
};

// ---- decoding -------------------------------------------------------------

enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object };

// A read-only view of one value of a parsed document.
class Node {
 public:
  explicit Node(const nlohmann::json* j) : j_(j) {}

  Kind kind() const;
  std::string_view kindName() const;
  bool boolean() const;
  int64_t int64() const;
  uint64_t uint64() const;
  double float64() const;
  const std::string& str() const;
  size_t size() const;
  Node item(size_t i) const;
  std::vector<std::pair<std::string_view, Node>> members() const;
  std::string compact() const;  // this value re-written in our compact form
  void writeTo(Writer& w) const;

 private:
  const nlohmann::json* j_;
};

// A parsed JSON text.
class Document {
 public:
  Document();
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  Node root() const;

  // Parses one value; with allowTrailing, bytes after it are not examined.
  Error parse(std::string_view text, bool allowTrailing);

 private:
  std::unique_ptr<nlohmann::json> j_;
};

Error typeError(const Node& n, std::string_view expected);

template <class T>
Error Decode(const Node& n, T& out);

template <class T, class F>
bool decodeFieldIf(const Node& value, T& out, const F& f, std::string_view key, bool exact, bool& done,
                   Error& err) {
  if (done) return false;
  if (exact ? f.name == key : EqualFold(f.name, key)) {
    err = Decode(value, out.*(f.member));
    done = true;
  }
  return done;
}

// A value of the wrong type leaves its target as it was and decoding goes on
// with the rest, as Go's reader does; the first such error is returned. A
// caller that ignores the error keeps everything that could be read.
template <class T>
Error decodeRecord(const Node& n, T& out) {
  if (n.kind() == Kind::Null) return {};
  if (n.kind() != Kind::Object) return typeError(n, "object");
  Error first;
  for (const auto& [key, value] : n.members()) {
    bool done = false;
    Error err;
    std::apply([&](const auto&... f) { (decodeFieldIf(value, out, f, key, true, done, err), ...); },
               T::jsonFields());
    if (!done) {
      std::apply([&](const auto&... f) { (decodeFieldIf(value, out, f, key, false, done, err), ...); },
                 T::jsonFields());
    }
    if (err && !first) first = Error(std::string(key) + ": " + err.text());
  }
  return first;
}

Error decodeInt(const Node& n, int64_t min, int64_t max, int64_t& out);
Error decodeUint(const Node& n, uint64_t max, uint64_t& out);

template <class T>
concept CustomDecode = requires(T& v, const Node& n) {
  { v.jsonDecode(n) } -> std::same_as<Error>;
};

template <class T>
Error Decode(const Node& n, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    if (n.kind() == Kind::Null) return {};
    if (n.kind() != Kind::Bool) return typeError(n, "bool");
    out = n.boolean();
    return {};
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t v;
    if (n.kind() == Kind::Null) return {};
    if (Error e = decodeInt(n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v)) return e;
    out = static_cast<T>(v);
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t v;
    if (n.kind() == Kind::Null) return {};
    if (Error e = decodeUint(n, std::numeric_limits<T>::max(), v)) return e;
    out = static_cast<T>(v);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    switch (n.kind()) {
      case Kind::Null: return {};
      case Kind::Int: out = static_cast<T>(n.int64()); return {};
      case Kind::Uint: out = static_cast<T>(n.uint64()); return {};
      case Kind::Float: out = static_cast<T>(n.float64()); return {};
      default: return typeError(n, "number");
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (n.kind() == Kind::Null) return {};
    if (n.kind() != Kind::String) return typeError(n, "string");
    out = n.str();
    return {};
  } else if constexpr (std::is_same_v<T, Time>) {
    if (n.kind() == Kind::Null) return {};
    if (n.kind() != Kind::String) return typeError(n, "time");
    auto parsed = Time::ParseRFC3339(n.str());
    if (parsed.err) return parsed.err;
    out = parsed.value;
    return {};
  } else if constexpr (std::is_same_v<T, Raw>) {
    out = Raw(n.compact());
    return {};
  } else if constexpr (isOptional<T>::value) {
    if (n.kind() == Kind::Null) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return Decode(n, *out);
  } else if constexpr (isUniquePtr<T>::value) {
    if (n.kind() == Kind::Null) {
      out.reset();
      return {};
    }
    if (!out) out = std::make_unique<typename T::element_type>();
    return Decode(n, *out);
  } else if constexpr (isVector<T>::value) {
    if (n.kind() == Kind::Null) return {};
    if (n.kind() != Kind::Array) return typeError(n, "array");
    T result;
    result.resize(n.size());
    Error first;
    for (size_t i = 0; i < result.size(); ++i) {
      Error e = Decode(n.item(i), result[i]);
      if (e && !first) first = e;
    }
    out = std::move(result);
    return first;
  } else if constexpr (isMap<T>::value) {
    if (n.kind() == Kind::Null) return {};
    if (n.kind() != Kind::Object) return typeError(n, "object");
    Error first;
    for (const auto& [key, value] : n.members()) {
      typename T::mapped_type item{};
      Error e = Decode(value, item);
      if (e && !first) first = e;
      out[std::string(key)] = std::move(item);
    }
    return first;
  } else if constexpr (std::is_same_v<T, Object>) {
    return Decode(n, out.members());
  } else if constexpr (CustomDecode<T>) {
    return out.jsonDecode(n);
  } else if constexpr (Record<T>) {
    return decodeRecord(n, out);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// The whole text must be one JSON value (surrounding white space allowed).
template <class T>
Error Unmarshal(std::string_view text, T& out) {
  Document doc;
  if (Error e = doc.parse(text, false)) return e;
  return Decode(doc.root(), out);
}

// One JSON value is read; bytes after it are ignored.
template <class T>
Error UnmarshalFirst(std::string_view text, T& out) {
  Document doc;
  if (Error e = doc.parse(text, true)) return e;
  return Decode(doc.root(), out);
}

// Re-writes a JSON text in our compact form (sorted keys, our escapes).
Result<std::string> Compact(std::string_view text);

}  // namespace base::json
