// Routing follows the rules of Go 1.22's ServeMux: requests are matched by
// segments of the escaped, cleaned path, literal segments are tried before
// wildcards so the most specific pattern wins, and patterns that would make
// that choice ambiguous are refused when they are registered.
#include "web/router.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "base/log.h"
#include "base/text.h"
#include "web/helpers.h"

namespace web {
namespace {

// One piece of a parsed pattern. A multi segment takes the rest of the path; parsePattern leaves
// its name empty for a trailing slash, and nameless segments are never captured.
struct Segment {
  std::string s;  // the literal (unescaped), "/" for {$}, or the wildcard's name
  bool wild = false;
  bool multi = false;
};

// A registered pattern in parsed form. parsePattern puts in at least one segment or throws, which
// last() relies on, and a multi segment is only ever the last one.
struct Pattern {
  std::string text;
  std::string method;  // "" for any
  std::vector<Segment> segments;
  const Segment& last() const { return segments.back(); }
};

// Percent-decoding of a path piece; a piece with a broken escape stays as sent.
std::string pathUnescape(std::string_view s) {
  auto decoded = base::PercentDecode(s);
  return decoded ? *decoded : std::string(s);
}

// Letters, digits and underscores, not starting with a digit. The casts matter: passing a negative
// char to isdigit or isalnum is undefined.
bool validWildcardName(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// Throws std::invalid_argument, so parsePattern and handle can call it without a return after it.
[[noreturn]] void badPattern(std::string_view pattern, std::string_view why) {
  throw std::invalid_argument("Router: Muster \"" + std::string(pattern) + "\": " + std::string(why));
}

// Splits off the optional method, then consumes the path one segment per round. "GET /a/{id}/"
// becomes method GET and the segments literal "a", wildcard "id" and a nameless multi for the
// trailing slash.
Pattern parsePattern(std::string_view text) {
  Pattern p;
  p.text = std::string(text);
  std::string_view rest = text;
  size_t blank = rest.find_first_of(" \t");
  if (blank != std::string_view::npos) {
    p.method = std::string(rest.substr(0, blank));
    rest = base::TrimLeft(rest.substr(blank), " \t");
    // A blank in first place would leave an empty method, which elsewhere means any method; that
    // is written by leaving the blank out.
    if (p.method.empty()) badPattern(text, "leere Methode");
  }
  if (rest.empty() || rest[0] != '/') badPattern(text, "Pfad muss mit / beginnen");
  std::set<std::string> names;
  rest = rest.substr(1);
  // The pattern "/" has no segment text at all; a single nameless multi makes it match every path.
  if (rest.empty()) p.segments.push_back(Segment{"", false, true});
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty()) badPattern(text, "leeres Segment");
    if (seg.find('{') == std::string_view::npos && seg.find('}') == std::string_view::npos) {
      // Stored decoded, because firstSegment decodes the request's segments before they are looked
      // up.
      p.segments.push_back(Segment{pathUnescape(seg), false, false});
    } else {
      // Refuses mixtures such as "a{id}" and, by the length, "{}" and a lone brace.
      if (seg.front() != '{' || seg.back() != '}' || seg.size() < 3) badPattern(text, "Platzhalter muss ein ganzes Segment sein");
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name == "$") {
        if (slash != std::string_view::npos) badPattern(text, "{$} nur am Ende");
        // Stored as the literal "/", the segment firstSegment yields for a final slash. So
        // "/a/{$}" matches "/a/" but not "/a/b".
        p.segments.push_back(Segment{"/", false, false});
        break;
      }
      // "{...}" without a name fails the length test, keeps its dots and is then refused as a bad
      // name.
      bool multi = name.size() > 3 && name.substr(name.size() - 3) == "...";
      if (multi) name = name.substr(0, name.size() - 3);
      if (!validWildcardName(name)) badPattern(text, "ungültiger Platzhaltername");
      // Names become keys of the request's params, where a second value would overwrite the first.
      if (!names.insert(std::string(name)).second) badPattern(text, "doppelter Platzhaltername");
      if (multi && slash != std::string_view::npos) badPattern(text, "{…...} nur am Ende");
      p.segments.push_back(Segment{std::string(name), true, multi});
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash);
    if (rest == "/") {
      p.segments.push_back(Segment{"", false, true});  // a trailing slash: the whole subtree
      break;
    }
    rest = rest.substr(1);
  }
  return p;
}

// ---- relationships between patterns (for refusing ambiguous ones) ---------

enum class Rel { Equivalent, MoreGeneral, MoreSpecific, Disjoint, Overlaps };

// The same relation seen from the other pattern; Equivalent, Disjoint and Overlaps read alike from
// both sides.
Rel inverse(Rel r) {
  if (r == Rel::MoreGeneral) return Rel::MoreSpecific;
  if (r == Rel::MoreSpecific) return Rel::MoreGeneral;
  return r;
}

// Joins the relations of two parts of a pattern. Equivalent changes nothing, Disjoint decides at
// once, and opposite directions give Overlaps: "/a/{x}" is more specific than "/{y}/b" in the
// first segment and more general in the second, so both match "/a/b" and neither wins.
Rel combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::Equivalent: return r2;
    case Rel::Disjoint: return Rel::Disjoint;
    case Rel::Overlaps: return r2 == Rel::Disjoint ? Rel::Disjoint : Rel::Overlaps;
    case Rel::MoreGeneral:
    case Rel::MoreSpecific:
      if (r2 == Rel::Equivalent) return r1;
      if (r2 == inverse(r1)) return Rel::Overlaps;
      return r2;
  }
  return Rel::Disjoint;
}

Rel compareMethods(const Pattern& a, const Pattern& b) {
  if (a.method == b.method) return Rel::Equivalent;
  if (a.method.empty()) return Rel::MoreGeneral;
  if (b.method.empty()) return Rel::MoreSpecific;
  // GET patterns also answer HEAD, so for HEAD requests the two compete and HEAD is the narrower
  // one.
  if (a.method == "GET" && b.method == "HEAD") return Rel::MoreGeneral;
  if (b.method == "GET" && a.method == "HEAD") return Rel::MoreSpecific;
  return Rel::Disjoint;
}

// The multi cases come first because a multi also covers the final slash, which a single wildcard
// does not: "/a/{$}" is more specific than "/a/", yet disjoint from "/a/{x}".
Rel compareSegments(const Segment& a, const Segment& b) {
  if (a.multi && b.multi) return Rel::Equivalent;
  if (a.multi) return Rel::MoreGeneral;
  if (b.multi) return Rel::MoreSpecific;
  if (a.wild && b.wild) return Rel::Equivalent;
  if (a.wild) return b.s == "/" ? Rel::Disjoint : Rel::MoreGeneral;  // one segment never matches the final slash
  if (b.wild) return a.s == "/" ? Rel::Disjoint : Rel::MoreSpecific;
  return a.s == b.s ? Rel::Equivalent : Rel::Disjoint;
}

Rel comparePaths(const Pattern& a, const Pattern& b) {
  // Without a multi a pattern matches paths of exactly its own number of segments, so different
  // lengths share no path.
  if (a.segments.size() != b.segments.size() && !a.last().multi && !b.last().multi) return Rel::Disjoint;
  Rel rel = Rel::Equivalent;
  size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    rel = combine(rel, compareSegments(a.segments[i], b.segments[i]));
    if (rel == Rel::Disjoint) return rel;
  }
  if (a.segments.size() == b.segments.size()) return rel;
  if (a.segments.size() < b.segments.size() && a.last().multi) return combine(rel, Rel::MoreGeneral);
  if (b.segments.size() < a.segments.size() && b.last().multi) return combine(rel, Rel::MoreSpecific);
  // Here the longer pattern ends in a multi and the shorter does not. "/a" and "/a/" are disjoint:
  // the multi needs at least the slash.
  return Rel::Disjoint;
}

// True when some request could match both patterns with neither being more specific. Method and
// path count together: "GET /{x}" and "/a" overlap, since one is narrower by method and the other
// by path. Router::Impl::find relies on this when it tries the method's own tree before the one
// for any method.
bool conflicts(const Pattern& a, const Pattern& b) {
  Rel m = compareMethods(a, b);
  if (m == Rel::Disjoint) return false;
  Rel r = combine(m, comparePaths(a, b));
  return r == Rel::Equivalent || r == Rel::Overlaps;
}

// ---- the routing tree -------------------------------------------------------

struct Route {
  Pattern pattern;
  Handler handler;
  RouteOptions opts;
};

// One step in a method's tree, with children by kind of segment. The route is set only where a
// pattern ends; it points into Router::Impl::routes, which owns it.
struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> wild;
  std::unique_ptr<Node> multi;
  const Route* route = nullptr;
};

// The first segment of a path starting with "/", unescaped, and the rest;
// a lone "/" is its own segment (the final slash).
std::pair<std::string, std::string_view> firstSegment(std::string_view path) {
  if (path == "/") return {"/", ""};
  path = path.substr(1);
  // The cut is made on the escaped text and decoding comes after it, so an escaped slash does not
  // split: "/a%2Fb/c" gives "a/b" and the rest "/c".
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) slash = path.size();
  return {pathUnescape(path.substr(0, slash)), path.substr(slash)};
}

// Depth-first search, trying literal, wildcard and multi in that order and backing out of dead
// ends. With "/a/{x}/c" and "/{y}/b", the path "/a/b" first goes down "a", finds no route after
// {x}, returns and matches through {y}. Captured values stand in matches in pattern order.
const Route* matchPath(const Node* n, std::string_view path, std::vector<std::string>& matches) {
  if (!n) return nullptr;
  // Null when patterns only pass through this node; the caller then tries its next kind of child.
  if (path.empty()) return n->route;
  auto [seg, rest] = firstSegment(path);
  if (auto it = n->literals.find(seg); it != n->literals.end()) {
    size_t mark = matches.size();
    if (const Route* r = matchPath(it->second.get(), rest, matches)) return r;
    matches.resize(mark);
  }
  if (n->wild && seg != "/" && !seg.empty()) {
    size_t mark = matches.size();
    matches.push_back(seg);
    if (const Route* r = matchPath(n->wild.get(), rest, matches)) return r;
    // Drops the value captured on the failed branch, since serve pairs values with names by
    // position alone.
    matches.resize(mark);
  }
  if (n->multi && n->multi->route) {
    // The path still has its leading slash here: for "/files/{p...}" and "/files/a/b" it is "/a/b"
    // and the value is "a/b". A nameless multi adds nothing, and serve skips it in the same way.
    if (!n->multi->route->pattern.last().s.empty()) matches.push_back(pathUnescape(path.substr(1)));
    return n->multi->route;
  }
  return nullptr;
}

// Like Go's cleanPath: rooted, cleaned, the final slash kept.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string path = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string clean = base::CleanPath(path);
  // Cleaning drops the final slash, which decides between "/a" and "/a/". The root already ends in
  // one and must not become "//".
  if (path.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

// Whether the route's pattern matches the path without its trailing
// multi-segment taking anything (the test Go uses for the slash redirect).
bool exactMatch(const Route* r, std::string_view path) {
  if (!r) return false;
  if (!r->pattern.last().multi) return true;
  if (path.empty() || path.back() != '/') return false;
  // Counts slashes against segments: "/a/" has two segments, so the path "/a/" with two slashes is
  // exact, while "/a/b/" with three is not.
  return r->pattern.segments.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

// The redirect's link needs this even after escapeForLocation, which lets & and ' through: a query
// "a=1&b=2" has to read "a=1&amp;b=2" inside the href.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// A raw path or query as it may stand in a Location: every byte that a
// URL does not allow there raw is escaped, while escapes the client sent
// stay as they were. A backslash passed on raw would turn "/\\host" into
// "//host" in a browser: a redirect to another site.
std::string escapeForLocation(std::string_view s, bool query) {
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/";
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // A percent sign counts as an escape only with two hex digits after it: "%41" stays, "%zz"
    // becomes "%25zz".
    const bool escaped = c == '%' && i + 2 < s.size() && hex(s[i + 1]) && hex(s[i + 2]);
    // A question mark passes only within the query; in a path it would start one, so there it
    // becomes "%3F".
    if (std::isalnum(c) || kAllowed.find(static_cast<char>(c)) != std::string_view::npos || escaped ||
        (query && c == '?')) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    // High half first: a backslash, 0x5C, picks the digits 5 and C.
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Answers 301 with the query carried over. Only GET and HEAD get the small HTML body with a link.
void redirect(Request& r, Response& w, const std::string& rawPath) {
  const std::string path = escapeForLocation(rawPath, false);
  std::string location = r.rawQuery.empty() ? path : path + "?" + escapeForLocation(r.rawQuery, true);
  w.header().set("Location", location);
  if (r.method == "GET" || r.method == "HEAD") {
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(301);
    (void)w.write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
  } else {
    w.writeHeader(301);
  }
}

}  // namespace

// Keeps each route behind its own pointer, so the nodes' pointers stay valid while the vector
// grows. No lock guards routes or trees: registration has to be over before requests are served.
struct Router::Impl {
  std::vector<std::unique_ptr<Route>> routes;
  std::map<std::string, Node, std::less<>> trees;  // by method, "" for patterns without one

  // Tries the method's own tree, then GET for HEAD, then the patterns for any method. Each attempt
  // starts with empty matches.
  const Route* find(std::string_view method, std::string_view path, std::vector<std::string>& matches) const {
    auto tryTree = [&](std::string_view m) -> const Route* {
      auto it = trees.find(m);
      if (it == trees.end()) return nullptr;
      matches.clear();
      return matchPath(&it->second, path, matches);
    };
    if (const Route* r = tryTree(method)) return r;
    if (method == "HEAD") {
      if (const Route* r = tryTree("GET")) return r;
    }
    // An empty method has already searched the tree for any method in the first attempt.
    if (method.empty()) return nullptr;
    return tryTree("");
  }

  const Route* resolve(std::string_view method, const std::string& raw, std::vector<std::string>& matches,
                       std::string& redirectTo, std::string& path) const;

  // Serves the 405 reply: searches every method's tree for the path, whatever the request's method
  // was. The set sorts the names, so GET and POST patterns give GET, HEAD, POST.
  std::vector<std::string> allowedMethods(std::string_view path) const {
    std::set<std::string> methods;
    auto collect = [&](std::string_view p) {
      for (const auto& [m, tree] : trees) {
        if (m.empty()) continue;
        std::vector<std::string> ignored;
        if (matchPath(&tree, p, ignored)) methods.insert(m);
      }
    };
    collect(path);
    // A path whose slash form belongs to another method also counts: GET on "/a" with only "POST
    // /a/" registered yields POST.
    if (path.empty() || path.back() != '/') collect(std::string(path) + "/");
    if (methods.count("GET")) methods.insert("HEAD");
    return {methods.begin(), methods.end()};
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

// All checks come before the first change to the tree, so a refused pattern leaves the router as
// it was. The new pattern is compared with every earlier one, which makes the outcome independent
// of the order of registration.
void Router::handle(std::string_view patternText, Handler h, RouteOptions opts) {
  if (!h) badPattern(patternText, "kein Handler");
  Pattern p = parsePattern(patternText);
  for (const auto& r : impl_->routes) {
    if (conflicts(p, r->pattern)) {
      badPattern(patternText, "kollidiert mit \"" + r->pattern.text + "\"");
    }
  }
  // p is moved from here on; the loop below reads the route's own copy.
  auto route = std::make_unique<Route>(Route{std::move(p), std::move(h), opts});
  Node* n = &impl_->trees[route->pattern.method];
  for (const Segment& s : route->pattern.segments) {
    std::unique_ptr<Node>* next;
    if (s.multi) {
      next = &n->multi;
    } else if (s.wild) {
      next = &n->wild;
    } else {
      next = &n->literals[s.s];
    }
    if (!*next) *next = std::make_unique<Node>();
    n = next->get();
  }
  // Cannot replace another route: two patterns that end in the same node have the same method and
  // equivalent segments, which conflicts has refused.
  n->route = route.get();
  impl_->routes.push_back(std::move(route));
}

// The route a request reaches, or nullptr with redirectTo set when the
// router sends the client elsewhere first.
const Route* Router::Impl::resolve(std::string_view method, const std::string& raw, std::vector<std::string>& matches,
                                   std::string& redirectTo, std::string& path) const {
  path = cleanPath(raw);
  const Route* route = find(method, path, matches);
  // Also reached when nothing matched. With only "/a/" registered, "/a" is sent to "/a/"; under
  // the pattern "/" alone, "/a" stays, because "/a/" is no exact match for it either.
  if (!exactMatch(route, path) && path.back() != '/') {
    std::vector<std::string> ignored;
    if (exactMatch(find(method, path + "/", ignored), path + "/")) {
      redirectTo = path + "/";
      return nullptr;
    }
  }
  // Comes after the slash test so that one redirect settles both. It applies even when no route
  // was found; the client then gets its 404 or 405 on the cleaned path.
  if (path != raw) {
    redirectTo = path;
    return nullptr;
  }
  return route;
}

// Uses the same resolve as serve, so both reach the same route. The pointer leads into the
// router's own route and lasts as long as the router.
const RouteOptions* Router::options(std::string_view method, std::string_view rawPath) const {
  std::vector<std::string> matches;
  std::string redirectTo, path;
  const Route* route = impl_->resolve(method, rawPath.empty() ? "/" : std::string(rawPath), matches, redirectTo, path);
  return route ? &route->opts : nullptr;
}

void Router::serve(Request& r, Response& w) const {
  // An empty path counts as "/" from the start; resolve would otherwise see a difference from the
  // cleaned path and redirect.
  const std::string raw = r.rawPath.empty() ? "/" : r.rawPath;
  std::vector<std::string> matches;
  std::string redirectTo, path;
  const Route* route = impl_->resolve(r.method, raw, matches, redirectTo, path);
  if (!redirectTo.empty()) {
    redirect(r, w, redirectTo);
    (void)w.finish();
    return;
  }
  if (!route) {
    // Uses the cleaned path that resolve left behind. An empty list means that no method has a
    // pattern for it, hence 404 instead of 405.
    auto allowed = impl_->allowedMethods(path);
    if (!allowed.empty()) {
      w.header().set("Allow", base::Join(allowed, ", "));
      PlainError(w, 405, "Method Not Allowed");
    } else {
      PlainError(w, 404, "404 page not found");
    }
    (void)w.finish();
    return;
  }

  size_t k = 0;
  for (const Segment& s : route->pattern.segments) {
    // Must skip the same segments as matchPath does, or values would land under the wrong names.
    // For "/a/{id}/" only id takes a value.
    if ((s.wild || s.multi) && !s.s.empty() && k < matches.size()) r.params[s.s] = matches[k++];
  }
  r.bodyLimit = route->opts.maxBody;

  // What the wrappers set before the router stays on an error reply.
  const Headers before = w.header();
  std::optional<std::string> failure;
  try {
    route->handler(r, w);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unbekannte Ausnahme";
  }
  if (failure) {
    // The exception's text goes to the log only; the client sees the general message.
    base::Logf("{}: interner Fehler: {}", route->pattern.text, *failure);
    if (w.reset()) {
      // Back to the copy taken before the handler ran, so that headers it added before throwing do
      // not go out with the 500.
      w.header() = before;
      fail(w, 500, "interner Fehler");
    } else {
      // The reply can no longer be replaced, so it is broken off, and finish must not mark it as
      // complete.
      w.abort();
      return;
    }
  }
  (void)w.finish();
}

}  // namespace web
