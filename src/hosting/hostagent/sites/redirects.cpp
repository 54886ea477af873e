/*
 * Checks a site's canonical host, whole-domain forward and path redirects, and turns the path
 * redirects into nginx location lines. ValidRedirects has to run first: it trims and fills in the
 * DomainSpec in place, and redirectLines then pastes the paths and targets into nginx syntax
 * without checking them again. ownDirectives stands apart from this and works on the raw nginx
 * text to find out which default lines that text replaces.
 */
#include "hosting/hostagent/sites/redirects.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "hosting/hostagent/sites/domain_spec.h"
#include "hosting/hostagent/patterns.h"

namespace hostagent {
namespace {

// ValidRedirects spells this number out in its error text, so both change together.
constexpr size_t kMaxRedirects = 200;

bool validCode(int64_t code) { return code == 301 || code == 302 || code == 307 || code == 308; }

// The host (without port, lower-cased) and the path of an absolute address
// that passed the forward pattern: scheme "://" host [":" port] ["/" …].
void splitAddress(std::string_view url, std::string& host, std::string& path) {
  const size_t start = url.find("://");
  std::string_view rest = start == std::string_view::npos ? url : url.substr(start + 3);
  const size_t hostEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, hostEnd);
  if (const size_t colon = authority.find(':'); colon != std::string_view::npos) authority = authority.substr(0, colon);
  host = base::ToLower(authority);
  std::string_view tail = hostEnd == std::string_view::npos ? std::string_view() : rest.substr(hostEnd);
  path = std::string(tail.substr(0, tail.find_first_of("?#")));
}

bool hasQueryOrFragment(std::string_view s) { return s.find_first_of("?#") != std::string_view::npos; }

// "/a.html" becomes "/a\.html", so the dot in a source path matches only a dot in the location
// pattern.
std::string regexQuote(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

// validCode holds the same four codes separately, so a new code has to be added in both places.
// The list is never destroyed, which keeps the reference valid until the process ends.
const std::vector<RedirectCode>& redirectCodes() {
  static const std::vector<RedirectCode>* codes = new std::vector<RedirectCode>{
      {301, "301 – dauerhaft (Standard, SEO)"},
      {302, "302 – vorübergehend"},
      {307, "307 – vorübergehend, Methode bleibt"},
      {308, "308 – dauerhaft, Methode bleibt"},
  };
  return *codes;
}

void prepareRedirects() { (void)redirectCodes(); }

base::Error ValidRedirects(DomainSpec& spec) {
  if (!spec.Canonical.empty() && spec.Canonical != "www" && spec.Canonical != "nonwww") {
    return base::Error("ungültige www-Weiterleitung");
  }
  // The redirect between the two names needs both of them on the site, whichever one is canonical.
  if (!spec.Canonical.empty() && !spec.WWW) {
    return base::Error("für die www-Weiterleitung muss www." + spec.Domain + " mit eingerichtet sein");
  }
  const Patterns& p = patterns();
  if (spec.Forward) {
    store::Forward& fw = *spec.Forward;
    fw.URL = std::string(base::TrimSpace(fw.URL));
    if (fw.Code == 0) fw.Code = 301;
    if (!matches(p.forwardTarget, fw.URL)) {
      return base::Error("Weiterleitungsziel muss eine vollständige Adresse sein, z. B. https://www.beispiel.de");
    }
    if (!validCode(fw.Code)) return base::Error("ungültiger Weiterleitungstyp");
    std::string host, path;
    splitAddress(fw.URL, host, path);
    if ((host == spec.Domain || host == "www." + spec.Domain) && (fw.KeepPath || path.empty() || path == "/")) {
      return base::Error("die Domain kann nicht auf sich selbst weiterleiten – nutze dafür die www-Weiterleitung");
    }
  }
  if (spec.Redirects.size() > kMaxRedirects) return base::Error("höchstens 200 Weiterleitungen pro Domain");
  std::set<std::string> seen;
  for (auto& r : spec.Redirects) {
    r.From = std::string(base::TrimSpace(r.From));
    r.To = std::string(base::TrimSpace(r.To));
    if (r.Code == 0) r.Code = 301;
    // "/alt/" becomes "/alt", so both spellings meet in the duplicate check below. A lone "/" is
    // left alone, since trimming would empty it.
    if (r.From.size() > 1) {
      r.From = std::string(base::TrimRight(r.From, "/"));
    }
    if (!matches(p.redirectSource, r.From) || r.From.find("..") != std::string::npos ||
        r.From.find("//") != std::string::npos) {
      return base::Error("ungültiger Pfad " + base::Quote(r.From) + " – erlaubt sind z. B. /alt oder /kategorie/seite.html");
    }
    // redirectLines would build "^/(/.*)?$" from this, which matches "/" but not "/alt".
    if (r.From == "/" && r.Sub) {
      return base::Error("„/“ mit allen Unterseiten weiterleiten: nutze „Ganze Domain weiterleiten“");
    }
    if (!matches(p.redirectTarget, r.To)) {
      return base::Error("ungültiges Ziel " + base::Quote(r.To) + " – erlaubt sind /pfad oder https://…");
    }
    if (!validCode(r.Code)) return base::Error("ungültiger Weiterleitungstyp");
    if (r.To == r.From) return base::Error(r.From + " leitet auf sich selbst weiter");
    // Only the source path counts: the same path once with and once without Sub is a duplicate
    // too.
    if (!seen.insert(r.From).second) return base::Error(r.From + " ist doppelt eingetragen");
  }
  return {};
}

std::string redirectLines(const std::vector<store::Redirect>& redirects) {
  std::vector<std::string> lines;
  lines.reserve(redirects.size());
  for (const auto& r : redirects) {
    const std::string code = std::to_string(r.Code);
    if (!r.Sub) {
      // The visitor's query is passed on only if the target brings none: "/alt?x=1" goes to
      // "/neu?x=1", while a target "/neu?y=2" stays as it is.
      const std::string target = r.To + (hasQueryOrFragment(r.To) ? "" : "$is_args$args");
      lines.push_back("    location = " + r.From + " { return " + code + " \"" + target + "\"; }");
      continue;
    }
    const std::string_view base = base::TrimRight(r.To, "/");
    std::string target;
    // $1 holds what follows the source path, so with "/alt" to "/neu/" the trimmed target sends
    // "/alt/a" to "/neu/a" without a double slash. A target "/" or one with a query or fragment
    // has no place for the rest and is used unchanged.
    if (base.empty() || hasQueryOrFragment(r.To)) {
      target = r.To;
    } else {
      target = std::string(base) + "$1$is_args$args";
    }
    // The group has to start with a slash, so "/alt" also catches "/alt/a" but not "/alter".
    lines.push_back("    location ~ \"^" + regexQuote(r.From) + "(/.*)?$\" { return " + code + " \"" + target + "\"; }");
  }
  return base::Join(lines, "\n");
}

std::map<std::string, bool> ownDirectives(std::string_view nginxExtra) {
  std::vector<std::string> top;
  int depth = 0;
  for (const auto& line : base::Split(nginxExtra, "\n")) {
    // The depth is tested before the line's own braces count: "location / {" is kept, while the
    // lines inside the block and its closing "}" are left out.
    if (depth == 0) top.push_back(line);
    depth += static_cast<int>(std::count(line.begin(), line.end(), '{'));
    depth -= static_cast<int>(std::count(line.begin(), line.end(), '}'));
  }
  const std::string text = base::Join(top, "\n");
  const Patterns& p = patterns();
  // executeBody in tpl_data.cpp asks for these keys by name, so a key renamed here has to be
  // renamed there.
  return {{"client_max_body_size", matches(p.ownBodySize, text)},
          {"index", matches(p.ownIndex, text)},
          {"location_root", matches(p.ownLocationRoot, text)}};
}

}  // namespace hostagent
