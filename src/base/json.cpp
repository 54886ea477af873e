/*
 * Writes JSON text and reads it through nlohmann::json, which stays behind Document and Node.
 * Writer keeps a stack of open containers and decides commas and line breaks before each value;
 * trees are written back through it, so they get the same escaping and number format.
 * Document::parse screens and repairs the text before the strict parser sees it, and Nodes then
 * point into the tree that Document owns. MemberText works without a tree and returns a slice of
 * the input, using the same scan for the end of a value as parse.
 */
#include "base/json.h"
#include "base/json_member.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace base::json {

// ---- writing --------------------------------------------------------------

void WriteEscaped(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  // Start of the stretch not yet copied. Plain bytes only advance i; each escape first flushes the
  // stretch and then moves start behind itself.
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // <, > and & are legal in JSON strings but are escaped too, so the output cannot open a tag
      // or an entity inside HTML.
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        default:
          out.append("\\u00");
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
      }
      ++i;
      start = i;
      continue;
    }
    size_t len;
    char32_t r = DecodeRune(s, i, len);
    // Length 1 marks an invalid byte. A real U+FFFD in the text takes three bytes and is copied as
    // it stands.
    if (r == 0xFFFD && len == 1) {
      out.append(s.substr(start, i - start));
      out.append("\\ufffd");
      i += 1;
      start = i;
      continue;
    }
    // Valid in JSON, but line ends in JavaScript source before ES2019.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

std::string FormatFloat(double v) {
  // JSON has no form for these values.
  if (std::isnan(v) || std::isinf(v)) return "null";
  // The shortest digits that read back to the same number, written as a
  // plain decimal in the usual range and in exponent form outside it.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  const double a = std::fabs(v);
  // Zero is excluded so that it takes the plain layout below and prints as "0".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // "1e-07" -> "1e-7"
    size_t n = s.size();
    // to_chars writes at least two exponent digits. Only negative exponents can have a leading
    // zero here, since positive ones start at 21; "1e-100" does not match.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  // "-d.ddde+XX" laid out without the exponent: 2^63 is 9223372036854776000,
  // not the exact 9223372036854775808 that a fixed conversion would print.
  const size_t e = s.find('e');
  // stoi accepts the sign, so "+18" gives 18 and "-05" gives -5.
  const int exp = std::stoi(s.substr(e + 1));
  std::string digits;
  const bool neg = s[0] == '-';
  for (size_t i = neg ? 1 : 0; i < e; ++i)
    if (s[i] != '.') digits.push_back(s[i]);
  std::string out = neg ? "-" : "";
  const int n = static_cast<int>(digits.size());
  // 1.23e-03 has the digits "123" and exp -3: "0.", two zeros, then the digits give 0.00123.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp + 1 >= n) {
    // 1.5e+03 has two digits and needs four places, so two zeros follow: 1500.
    out += digits;
    out.append(static_cast<size_t>(exp + 1 - n), '0');
  } else {
    // 1.2345e+02 puts the point after exp + 1 = 3 digits: 123.45.
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exp + 1));
  }
  return out;
}

void Writer::newline(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * static_cast<size_t>(indent_), ' ');
}

// Runs before every value and key. A value right after its key gets neither comma nor line break,
// as the key had them already; at the top level nothing is written. Otherwise a comma precedes all
// but the first entry of the container.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  // The stack holds one level for each open container, so its size is the depth to indent to.
  if (indent_) newline(stack_.size());
}

void Writer::null() {
  beforeValue();
  out_.append("null");
}

void Writer::boolean(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
}

void Writer::integer(int64_t v) {
  beforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::uinteger(uint64_t v) {
  beforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::number(double v) {
  beforeValue();
  out_.append(FormatFloat(v));
}

void Writer::string(std::string_view v) {
  beforeValue();
  WriteEscaped(out_, v);
}

namespace {

// Feeds a parsed tree through the Writer, one recursion per nesting level. nlohmann::json keeps
// object members sorted by name, so they come out in that order and not in the order of the input.
void writeTree(Writer& w, const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      w.null();
      break;
    case nlohmann::json::value_t::boolean:
      w.boolean(j.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      w.integer(j.get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      w.uinteger(j.get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      w.number(j.get<double>());
      break;
    case nlohmann::json::value_t::string:
      w.string(j.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array:
      w.beginArray();
      for (const auto& item : j) writeTree(w, item);
      w.endArray();
      break;
    case nlohmann::json::value_t::object:
      w.beginObject();
      for (const auto& [k, v] : j.items()) {
        w.key(k);
        writeTree(w, v);
      }
      w.endObject();
      break;
    case nlohmann::json::value_t::binary:
      w.null();
      break;
  }
}

}  // namespace

// Without indentation the text is copied unchecked, so the caller must pass one complete JSON
// value. With indentation it is parsed and laid out anew, and text that does not parse becomes
// null.
void Writer::raw(std::string_view jsonText) {
  if (indent_ == 0) {
    // Raw values hold text in our own compact form already.
    beforeValue();
    out_.append(jsonText);
    return;
  }
  Document doc;
  if (doc.parse(jsonText, false)) {
    null();
    return;
  }
  doc.root().writeTo(*this);  // re-indented at the current depth
}

void Writer::beginObject() {
  beforeValue();
  out_.push_back('{');
  stack_.push_back({true, true});
}

// Takes the comma and line break through beforeValue, then sets afterKey_ so that the value
// follows on the same line. Exactly one value must come next.
void Writer::key(std::string_view k) {
  beforeValue();
  WriteEscaped(out_, k);
  out_.push_back(':');
  if (indent_) out_.push_back(' ');
  afterKey_ = true;
}

void Writer::endObject() {
  // Read before the pop removes the level. An empty object stays "{}"; otherwise the brace goes on
  // its own line at the outer depth. A container must be open, as back() on an empty stack is
  // undefined.
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ && !empty) newline(stack_.size());
  out_.push_back('}');
}

void Writer::beginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back({false, true});
}

void Writer::endArray() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ && !empty) newline(stack_.size());
  out_.push_back(']');
}

// Text that is empty or only white space counts as null too.
bool Raw::isNull() const {
  std::string_view t = TrimSpace(text);
  return t.empty() || t == "null";
}

// ---- reading --------------------------------------------------------------

Kind Node::kind() const {
  switch (j_->type()) {
    case nlohmann::json::value_t::boolean: return Kind::Bool;
    case nlohmann::json::value_t::number_integer: return Kind::Int;
    case nlohmann::json::value_t::number_unsigned: return Kind::Uint;
    case nlohmann::json::value_t::number_float: return Kind::Float;
    case nlohmann::json::value_t::string: return Kind::String;
    case nlohmann::json::value_t::array: return Kind::Array;
    case nlohmann::json::value_t::object: return Kind::Object;
    default: return Kind::Null;
  }
}

std::string_view Node::kindName() const {
  switch (kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Int:
    case Kind::Uint:
    case Kind::Float: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "?";
}

// Callers check kind() first: nlohmann throws when, say, a string is read as a bool.
bool Node::boolean() const { return j_->get<bool>(); }
int64_t Node::int64() const { return j_->get<int64_t>(); }
uint64_t Node::uint64() const { return j_->get<uint64_t>(); }
double Node::float64() const { return j_->get<double>(); }
const std::string& Node::str() const { return j_->get_ref<const std::string&>(); }
size_t Node::size() const { return j_->size(); }
// i must be below size(); operator[] does not check it.
Node Node::item(size_t i) const { return Node(&(*j_)[i]); }

// The names and Nodes point into the tree, so they last only as long as the Document keeps it.
std::vector<std::pair<std::string_view, Node>> Node::members() const {
  std::vector<std::pair<std::string_view, Node>> out;
  out.reserve(j_->size());
  for (auto it = j_->begin(); it != j_->end(); ++it) {
    out.emplace_back(std::string_view(it.key()), Node(&it.value()));
  }
  return out;
}

void Node::writeTo(Writer& w) const { writeTree(w, *j_); }

std::string Node::compact() const {
  Writer w(0);
  writeTree(w, *j_);
  return w.take();
}

Error typeError(const Node& n, std::string_view expected) {
  return Errorf("{} erwartet, {} gefunden", expected, n.kindName());
}

// Leaves out unchanged on an error. A number such as 1.0 arrives as Float and is refused, although
// its value is whole.
Error decodeInt(const Node& n, int64_t min, int64_t max, int64_t& out) {
  switch (n.kind()) {
    case Kind::Int: {
      int64_t v = n.int64();
      if (v < min || v > max) return Error("Zahl außerhalb des Bereichs");
      out = v;
      return {};
    }
    case Kind::Uint: {
      uint64_t v = n.uint64();
      // Only max is tested, which is enough while min is not above 0. Comparing as unsigned comes
      // first because a value past INT64_MAX would turn negative in the cast.
      if (v > static_cast<uint64_t>(max)) return Error("Zahl außerhalb des Bereichs");
      out = static_cast<int64_t>(v);
      return {};
    }
    case Kind::Float: return Error("ganze Zahl erwartet, Bruchzahl gefunden");
    default: return typeError(n, "number");
  }
}

Error decodeUint(const Node& n, uint64_t max, uint64_t& out) {
  switch (n.kind()) {
    case Kind::Int: {
      int64_t v = n.int64();
      // The sign is tested before the cast, which would turn -1 into the largest uint64_t.
      if (v < 0 || static_cast<uint64_t>(v) > max) return Error("Zahl außerhalb des Bereichs");
      out = static_cast<uint64_t>(v);
      return {};
    }
    case Kind::Uint: {
      uint64_t v = n.uint64();
      if (v > max) return Error("Zahl außerhalb des Bereichs");
      out = v;
      return {};
    }
    case Kind::Float: return Error("ganze Zahl erwartet, Bruchzahl gefunden");
    default: return typeError(n, "number");
  }
}

namespace {

// Also bounds how deep writeTree recurses on a parsed tree.
constexpr int kMaxDepth = 10000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Finds where the first JSON value of s ends, so that trailing bytes can be
// left alone, and checks the nesting depth. Returns npos on an unterminated
// value; the strict parser then reports the exact fault.
size_t firstValueEnd(std::string_view s, bool& tooDeep) {
  tooDeep = false;
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  if (i == s.size()) return std::string_view::npos;
  int depth = 0;
  bool inString = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '{':
      case '[':
        if (++depth > kMaxDepth) {
          tooDeep = true;
          return std::string_view::npos;
        }
        break;
      case '}':
      case ']':
        // Both bracket kinds share one counter, so "[}" ends here as well and the parser reports
        // it. A stray closing bracket at the top gives depth -1 and ends at once.
        if (--depth <= 0) return i + 1;
        break;
      default:
        if (depth == 0) {
          // A scalar at the top: it runs to the next delimiter.
          size_t j = i;
          // In "12,3" this stops at the comma and returns 2. The NUL is a delimiter so that it
          // never becomes part of a scalar.
          while (j < s.size() && !isSpace(s[j]) && s[j] != ',' && s[j] != ']' && s[j] != '}' && s[j] != '{' &&
                 s[j] != '[' && s[j] != '"' && s[j] != '\0')
            ++j;
          return j;
        }
    }
  }
  return std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at s[i], or -1.
int escapedUnit(std::string_view s, size_t i) {
  // The length test comes first, so the reads below stay inside s.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool isHighSurrogate(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

// An escaped surrogate that is not half of a pair reads as U+FFFD (a
// browser writes one for a pasted string with a broken pair); the parser
// underneath would refuse the whole text. Such escapes are replaced by
// "\ufffd", which has the same length, so byte offsets in errors hold.
std::string_view replaceLoneSurrogates(std::string_view text, std::string& buf) {
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    const int unit = escapedUnit(text, i);
    if (unit < 0) {
      ++i;  // a short escape; a broken one is the parser's to report
      continue;
    }
    if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(text, i + 6))) {
      // A pair takes 12 bytes; the loop adds the last one.
      i += 11;
      continue;
    }
    if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      // The copy is made only at the first replacement. From then on text views buf, and later
      // replacements of equal length do not move its storage. buf must start empty and outlive the
      // returned view.
      if (buf.empty()) {
        buf.assign(text);
        text = buf;
      }
      buf.replace(i, 6, "\\ufffd");
    }
    i += 5;
  }
  return text;
}

}  // namespace

// The tree sits on the heap, so Nodes stay valid when the Document itself is moved.
Document::Document() : j_(std::make_unique<nlohmann::json>()) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Node Document::root() const { return Node(j_.get()); }

Error Document::parse(std::string_view text, bool allowTrailing) {
  // The parser underneath skips a leading byte-order mark and takes a NUL
  // byte for the end of the input; neither is JSON, and a NUL would let
  // bytes after a complete value pass unseen.
  if (text.starts_with("\xEF\xBB\xBF")) return Error("ungültiges JSON bei Byte 1");
  // Declared outside the branch because text views it until the parser is done; the same goes for
  // rewritten.
  std::string cleaned;
  if (!ValidUTF8(text)) {
    cleaned = ToValidUTF8(text);
    text = cleaned;
  }
  bool tooDeep = false;
  size_t end = firstValueEnd(text, tooDeep);
  if (tooDeep) return Error("JSON zu tief verschachtelt");
  // Cut before the search for NUL, so with allowTrailing a NUL behind the first value does no
  // harm. Without an end the whole text goes on, and the parser reports the fault.
  if (allowTrailing && end != std::string_view::npos) text = text.substr(0, end);
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) return Errorf("ungültiges JSON bei Byte {}", nul + 1);
  std::string rewritten;
  text = replaceLoneSurrogates(text, rewritten);
  try {
    *j_ = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    if (TrimSpace(text).empty()) return Error("unerwartetes Ende der JSON-Eingabe");
    return Errorf("ungültiges JSON bei Byte {}", e.byte);
  } catch (const std::exception& e) {
    return Errorf("ungültiges JSON: {}", e.what());
  }
  return {};
}

// For {"a":1,"b":[2]} and "b" the result is the slice "[2]", valid as long as text is. Names are
// compared as written, without decoding escapes. A match is returned only once the closing brace
// is reached, so a truncated object gives none.
std::optional<std::string_view> MemberText(std::string_view text, std::string_view key) {
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < text.size() && isSpace(text[i])) ++i;
  };
  skipSpace();
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  ++i;
  std::optional<std::string_view> found;
  for (;;) {
    skipSpace();
    if (i < text.size() && text[i] == '}') return found;
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    size_t k = i + 1;
    while (k < text.size() && text[k] != '"') k += text[k] == '\\' ? 2 : 1;
    // A backslash as the last character moves k one past the end, hence >= and not ==.
    if (k >= text.size()) return std::nullopt;
    const std::string_view name = text.substr(i + 1, k - i - 1);
    i = k + 1;
    skipSpace();
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    ++i;
    skipSpace();
    bool tooDeep = false;
    const size_t len = firstValueEnd(text.substr(i), tooDeep);
    // Zero means a delimiter stands where the value should be, as in {"a":,}.
    if (len == std::string_view::npos || len == 0) return std::nullopt;
    // No early return: a later duplicate replaces an earlier one, as it does in a parsed tree.
    if (name == key) found = text.substr(i, len);
    i += len;
    skipSpace();
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    if (i < text.size() && text[i] == '}') return found;
    return std::nullopt;
  }
}

// Goes through the tree, so members come out sorted and numbers reformatted, not just stripped of
// white space. Bytes after the value are an error.
Result<std::string> Compact(std::string_view text) {
  Document doc;
  if (Error e = doc.parse(text, false)) return e;
  return doc.root().compact();
}

}  // namespace base::json
