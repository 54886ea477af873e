/*
 * Parses the helper's JSON strictly, checks it value by value and encodes it again from typed
 * structs. Both public functions take the same path: parse() yields one document, members() fixes
 * the set of names in each object, the small validators and readers check the values, and Marshal
 * writes the result. The first mismatch rejects the whole answer, so no partial list is returned.
 */
#include "hosting/hostagent/files/helper_output.h"

#include <set>

#include "base/json.h"
#include "base/text.h"
#include "hosting/hostagent/files/fm_ops.h"

namespace hostagent {
namespace {

namespace json = base::json;

// One fixed text for all mismatches, so nothing from the rejected output ends up in the message.
const base::Error kBad("ungültige Antwort des Dateimanagers");

// A JSON string can carry a NUL as an escape, and C path calls would cut the name there.
bool validName(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
         n.find('\0') == std::string_view::npos;
}

// Empty pieces fail as well, which rules out absolute paths, a trailing slash and "a//b", whose
// pieces are "a", "" and "b".
bool validRelPath(std::string_view p) {
  if (p.empty()) return false;
  for (const auto& piece : base::Split(p, "/")) {
    if (!validName(piece)) return false;
  }
  return true;
}

bool validMode(std::string_view m) {
  return m.size() == 3 && m.find_first_not_of("01234567") == std::string_view::npos;
}

// The members of an object, each of the allowed names at most once and all
// of the required ones present.
bool members(const json::Node& n, const std::set<std::string_view>& allowed, const std::set<std::string_view>& required,
             std::vector<std::pair<std::string_view, json::Node>>& out) {
  if (n.kind() != json::Kind::Object) return false;
  out = n.members();
  std::set<std::string_view> seen;
  for (const auto& [k, v] : out) {
    // insert() reports false for a name already seen. Without this a repeated member would pass,
    // and its last value would silently win.
    if (!allowed.count(k) || !seen.insert(k).second) return false;
  }
  for (const auto& r : required) {
    if (!seen.count(r)) return false;
  }
  return true;
}

// Takes whole numbers from 0 to INT64_MAX; other kinds, such as strings, fail. out may already
// hold a negative number when this returns false, so callers must drop it then.
bool readInt(const json::Node& n, int64_t& out) {
  if (n.kind() == json::Kind::Int) {
    out = n.int64();
  } else if (n.kind() == json::Kind::Uint && n.uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(n.uint64());
  } else {
    return false;
  }
  return out >= 0;
}

bool readTime(const json::Node& n, base::Time& out) {
  if (n.kind() != json::Kind::String) return false;
  auto t = base::Time::ParseRFC3339(n.str());
  if (t.err) return false;
  out = t.value;
  return true;
}

// Strips a single line end: "[]\n" becomes "[]", while a second newline is left for the parser to
// judge.
base::Result<json::Document> parse(std::string_view text) {
  // One value and its line end, nothing else.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  json::Document doc;
  if (doc.parse(text, false)) return kBad;
  return doc;
}

}  // namespace

base::Result<std::string> checkedListing(std::string_view text) {
  auto doc = parse(text);
  if (doc.err) return doc.err;
  const json::Node root = doc.value.root();
  if (root.kind() != json::Kind::Array) return kBad;
  std::vector<FMEntry> entries;
  entries.reserve(root.size());
  std::vector<std::pair<std::string_view, json::Node>> ms;
  for (size_t i = 0; i < root.size(); ++i) {
    // "link" is the one optional member; when it is absent, e.Link keeps its default. ms is
    // refilled for each entry.
    if (!members(root.item(i), {"name", "dir", "link", "size", "mode", "mtime"}, {"name", "dir", "size", "mode", "mtime"},
                 ms)) {
      return kBad;
    }
    FMEntry e;
    for (const auto& [k, v] : ms) {
      bool ok = true;
      if (k == "name") {
        // The kind is tested first, so str() is called on strings only.
        ok = v.kind() == json::Kind::String && validName(v.str()) && base::ValidUTF8(v.str());
        if (ok) e.Name = v.str();
      } else if (k == "dir" || k == "link") {
        ok = v.kind() == json::Kind::Bool;
        if (ok) (k == "dir" ? e.Dir : e.Link) = v.boolean();
      } else if (k == "size") {
        ok = readInt(v, e.Size);
      } else if (k == "mode") {
        ok = v.kind() == json::Kind::String && validMode(v.str());
        if (ok) e.Mode = v.str();
      } else {
        // Only "mtime" can get here, because members() has refused all other names. A name added
        // to the allowed set needs a branch of its own above, or it would be read as the time.
        ok = readTime(v, e.MTime);
      }
      if (!ok) return kBad;
    }
    entries.push_back(std::move(e));
  }
  return json::Marshal(entries);
}

// Accepts the object that search() writes. The two members may come in either order, since each is
// handled by name.
base::Result<std::string> checkedSearch(std::string_view text) {
  auto doc = parse(text);
  if (doc.err) return doc.err;
  std::vector<std::pair<std::string_view, json::Node>> top;
  if (!members(doc.value.root(), {"hits", "truncated"}, {"hits", "truncated"}, top)) return kBad;
  FMSearch result;
  for (const auto& [k, v] : top) {
    if (k == "truncated") {
      if (v.kind() != json::Kind::Bool) return kBad;
      result.Truncated = v.boolean();
      continue;
    }
    // What is left is "hits". Its length is checked before the first item is read, so an overlong
    // list costs no further work.
    if (v.kind() != json::Kind::Array || v.size() > kSearchHits) return kBad;
    std::vector<std::pair<std::string_view, json::Node>> ms;
    for (size_t i = 0; i < v.size(); ++i) {
      if (!members(v.item(i), {"path", "dir", "size", "mtime"}, {"path", "dir", "size", "mtime"}, ms)) return kBad;
      FMHit h;
      for (const auto& [hk, hv] : ms) {
        bool ok = true;
        if (hk == "path") {
          ok = hv.kind() == json::Kind::String && validRelPath(hv.str()) && base::ValidUTF8(hv.str());
          if (ok) h.Path = hv.str();
        } else if (hk == "dir") {
          ok = hv.kind() == json::Kind::Bool;
          if (ok) h.Dir = hv.boolean();
        } else if (hk == "size") {
          ok = readInt(hv, h.Size);
        } else {
          ok = readTime(hv, h.MTime);
        }
        if (!ok) return kBad;
      }
      result.Hits.push_back(std::move(h));
    }
  }
  return json::Marshal(result);
}

}  // namespace hostagent
