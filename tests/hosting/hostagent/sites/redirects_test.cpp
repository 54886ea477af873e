/*
 * Tests which redirect settings of a site ValidRedirects accepts or refuses, and which nginx lines
 * redirectLines makes of them. The validation tests start from one good spec, set redirect fields
 * and compare the error text, with an empty string for success. ValidRedirects also rewrites the
 * spec it gets, so some tests read the fields back after the call. The other tests pass finished
 * values straight to the line writer, the scan for own directives and the list of codes.
 */
#include "hosting/hostagent/sites/redirects.h"

#include <gtest/gtest.h>

#include "hosting/hostagent/sites/domain_spec.h"

namespace {

using hostagent::DomainSpec;
using store::Forward;
using store::Redirect;

DomainSpec site() {
  DomainSpec s;
  s.Domain = "site.test";
  s.PHP = "8.2";
  return s;
}

// Takes the spec by reference because ValidRedirects trims and fills in fields in place, and
// callers look at them afterwards.
std::string check(DomainSpec& s) {
  base::Error e = hostagent::ValidRedirects(s);
  return e ? e.text() : "";
}

TEST(ValidRedirects, CanonicalAndForward) {
  // Expected for an empty target, another scheme such as ftp, and a quote or $ in the URL. The
  // target ends up in a double-quoted nginx string, which a quote would end and in which $host
  // would be expanded.
  const std::string fwdMsg =
      "Weiterleitungsziel muss eine vollständige Adresse sein, z. B. https://www.beispiel.de";
  const std::string selfMsg =
      "die Domain kann nicht auf sich selbst weiterleiten – nutze dafür die www-Weiterleitung";
  struct Case {
    std::string canonical;
    bool www;
    std::optional<Forward> forward;
    std::string want;
  } cases[] = {
      {"", false, std::nullopt, ""},
      {"www", true, std::nullopt, ""},
      {"nonwww", true, std::nullopt, ""},
      {"WWW", true, std::nullopt, "ungültige www-Weiterleitung"},
      {"www", false, std::nullopt, "für die www-Weiterleitung muss www.site.test mit eingerichtet sein"},
      {"", false, Forward{" https://neu.test/pfad ", 0, false}, ""},
      {"", false, Forward{"", 301, false}, fwdMsg},
      {"", false, Forward{"ftp://neu.test", 301, false}, fwdMsg},
      {"", false, Forward{"https://neu.test/\"; }", 301, false}, fwdMsg},
      {"", false, Forward{"https://neu.test/$host", 301, false}, fwdMsg},
      {"", false, Forward{"https://neu.test\n", 301, false}, ""},  // trimmed first
      {"", false, Forward{"https://neu.test:8080/a?b=c#d", 308, true}, ""},
      {"", false, Forward{"https://neu.test", 303, false}, "ungültiger Weiterleitungstyp"},
      {"", false, Forward{"https://SITE.test", 301, false}, selfMsg},
      {"", false, Forward{"http://www.site.test:81/", 302, false}, selfMsg},
      {"", false, Forward{"https://site.test/?x=1", 301, false}, selfMsg},
      {"", false, Forward{"https://site.test/neu", 301, true}, selfMsg},
      {"", false, Forward{"https://site.test/neu", 301, false}, ""},
      {"", false, Forward{"https://shop.site.test", 301, true}, ""},
  };
  for (const auto& c : cases) {
    DomainSpec s = site();
    s.Canonical = c.canonical;
    s.WWW = c.www;
    s.Forward = c.forward;
    EXPECT_EQ(check(s), c.want) << c.canonical << " " << (c.forward ? c.forward->URL : "-");
  }
  DomainSpec s = site();
  // Covers what the table does not look at: the stored URL has lost its outer blanks, and code 0
  // has become 301.
  s.Forward = Forward{" https://neu.test/pfad ", 0, false};
  ASSERT_EQ(check(s), "");
  EXPECT_EQ(s.Forward->URL, "https://neu.test/pfad");
  EXPECT_EQ(s.Forward->Code, 301);
}

// Trailing slashes are cut from the source before the comparisons, so "/alt/" to "/alt" counts as
// a loop, and "/alt" next to "/alt/" as a duplicate. The lone "/" is kept as a source, but not
// together with its subpages.
TEST(ValidRedirects, PathRedirects) {
  struct Case {
    std::vector<Redirect> list;
    std::string want;
  } cases[] = {
      {{{"/alt/", "/neu", 0, false}}, ""},
      {{{"/", "/start", 301, false}}, ""},
      {{{"/", "/start", 301, true}}, "„/“ mit allen Unterseiten weiterleiten: nutze „Ganze Domain weiterleiten“"},
      {{{"alt", "/neu", 301, false}}, "ungültiger Pfad \"alt\" – erlaubt sind z. B. /alt oder /kategorie/seite.html"},
      {{{"/a/../b", "/neu", 301, false}}, "ungültiger Pfad \"/a/../b\" – erlaubt sind z. B. /alt oder /kategorie/seite.html"},
      {{{"/a//b", "/neu", 301, false}}, "ungültiger Pfad \"/a//b\" – erlaubt sind z. B. /alt oder /kategorie/seite.html"},
      {{{"/a b", "/neu", 301, false}}, "ungültiger Pfad \"/a b\" – erlaubt sind z. B. /alt oder /kategorie/seite.html"},
      {{{"/a\"", "/neu", 301, false}}, "ungültiger Pfad \"/a\\\"\" – erlaubt sind z. B. /alt oder /kategorie/seite.html"},
      {{{"/alt", "neu", 301, false}}, "ungültiges Ziel \"neu\" – erlaubt sind /pfad oder https://…"},
      {{{"/alt", "/neu\"; }", 301, false}}, "ungültiges Ziel \"/neu\\\"; }\" – erlaubt sind /pfad oder https://…"},
      {{{"/alt", "/$uri", 301, false}}, "ungültiges Ziel \"/$uri\" – erlaubt sind /pfad oder https://…"},
      {{{"/alt", "https://x.test/a?b=1", 302, false}}, ""},
      {{{"/alt", "/neu", 300, false}}, "ungültiger Weiterleitungstyp"},
      {{{"/alt/", "/alt", 301, false}}, "/alt leitet auf sich selbst weiter"},
      {{{"/alt", "/a", 301, false}, {"/alt/", "/b", 301, false}}, "/alt ist doppelt eingetragen"},
  };
  for (const auto& c : cases) {
    DomainSpec s = site();
    s.Redirects = c.list;
    // Reads list[0] for the failure text, so a row needs at least one redirect.
    EXPECT_EQ(check(s), c.want) << c.list[0].From;
  }
  DomainSpec s = site();
  s.Redirects = {{" /alt// ", " /neu ", 0, false}};
  ASSERT_EQ(check(s), "");
  EXPECT_EQ(s.Redirects[0].From, "/alt");
  EXPECT_EQ(s.Redirects[0].To, "/neu");
  EXPECT_EQ(s.Redirects[0].Code, 301);
}

TEST(ValidRedirects, AtMostTwoHundred) {
  DomainSpec s = site();
  // The sources /a0 to /a199 differ, so the duplicate check stays quiet and just the count is
  // tested. /a200 below is entry 201.
  for (int i = 0; i < 200; ++i) s.Redirects.push_back({"/a" + std::to_string(i), "/b", 301, false});
  EXPECT_EQ(check(s), "");
  s.Redirects.push_back({"/a200", "/b", 301, false});
  EXPECT_EQ(check(s), "höchstens 200 Weiterleitungen pro Domain");
}

// An exact redirect becomes "location =", one with subpages a regex with escaped dots and a group
// for the rest of the path. For /shop to /laden/, a request for /shop/a?b=1 has $1 = /a and goes
// to /laden/a?b=1; the target's final slash is cut, or there would be two. Nothing is appended to
// a target with its own query or fragment, nor to "/" with subpages.
TEST(RedirectLines, Table) {
  struct Case {
    Redirect r;
    std::string line;
  } cases[] = {
      {{"/alt", "/neu", 301, false}, R"(    location = /alt { return 301 "/neu$is_args$args"; })"},
      {{"/alt", "/neu?x=1", 302, false}, R"(    location = /alt { return 302 "/neu?x=1"; })"},
      {{"/alt", "https://x.test/#top", 307, false}, R"(    location = /alt { return 307 "https://x.test/#top"; })"},
      {{"/shop", "/laden/", 301, true}, R"(    location ~ "^/shop(/.*)?$" { return 301 "/laden$1$is_args$args"; })"},
      {{"/shop", "/laden?x=1", 301, true}, R"(    location ~ "^/shop(/.*)?$" { return 301 "/laden?x=1"; })"},
      {{"/shop", "/", 308, true}, R"(    location ~ "^/shop(/.*)?$" { return 308 "/"; })"},
      {{"/a.b/c.d", "https://x.test", 301, true},
       R"(    location ~ "^/a\.b/c\.d(/.*)?$" { return 301 "https://x.test$1$is_args$args"; })"},
  };
  for (const auto& c : cases) EXPECT_EQ(hostagent::redirectLines({c.r}), c.line);
  EXPECT_EQ(hostagent::redirectLines({}), "");
  // Lines are joined by a line feed with none after the last, so the caller has to add it.
  EXPECT_EQ(hostagent::redirectLines({{"/a", "/b", 301, false}, {"/c", "/d", 302, false}}),
            "    location = /a { return 301 \"/b$is_args$args\"; }\n"
            "    location = /c { return 302 \"/d$is_args$args\"; }");
}

// The result has the same three keys even for empty text. An index line inside a location, or a
// location inside an if, leaves its entry false.
TEST(OwnDirectives, OnlyServerLevelLinesCount) {
  using M = std::map<std::string, bool>;
  auto own = [](const std::string& t) { return hostagent::ownDirectives(t); };
  EXPECT_EQ(own(""), (M{{"client_max_body_size", false}, {"index", false}, {"location_root", false}}));
  EXPECT_EQ(own("  client_max_body_size 1g;\nindex start.php;\nlocation / {\n try_files $uri =404;\n}"),
            (M{{"client_max_body_size", true}, {"index", true}, {"location_root", true}}));
  EXPECT_EQ(own("location /x {\n  index a.html;\n  client_max_body_size 1g;\n}\nif ($a) {\n location / { }\n}"),
            (M{{"client_max_body_size", false}, {"index", false}, {"location_root", false}}));
  EXPECT_EQ(own("location/{ }"), (M{{"client_max_body_size", false}, {"index", false}, {"location_root", false}}));
  EXPECT_EQ(own("location  /  {return 200;}"),
            (M{{"client_max_body_size", false}, {"index", false}, {"location_root", true}}));
  EXPECT_EQ(own("indexes on;\nlocation /a {}"),
            (M{{"client_max_body_size", false}, {"index", false}, {"location_root", false}}));
}

TEST(RedirectCodes, Table) {
  // The raw strings need the X delimiter because a label ends in a bracket followed by a quote,
  // which would close a plain one.
  EXPECT_EQ(base::json::Marshal(hostagent::redirectCodes()),
            R"X([{"code":301,"label":"301 – dauerhaft (Standard, SEO)"},{"code":302,"label":"302 – vorübergehend"},)X"
            R"X({"code":307,"label":"307 – vorübergehend, Methode bleibt"},)X"
            R"X({"code":308,"label":"308 – dauerhaft, Methode bleibt"}])X");
}

}  // namespace
