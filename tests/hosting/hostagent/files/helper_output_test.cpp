// What the agent makes of the helper's answers: error texts shortened and
// translated, and listings or search results taken only in the helper's
// own shape (any process of the site's user can meddle with the helper).
#include "hosting/hostagent/files/helper_output.h"

#include <gtest/gtest.h>

#include "hosting/hostagent/files/helper_run.h"

namespace {

// The first argument is the outcome of the run and the second what the helper printed as its
// error. The table pins the order of cleaning: surrounding blanks and the leading "Fehler: " go,
// only the first line counts, then a known system reason is translated. For open, rename, mkdir,
// readdirent and unlinkat the paths go too, while write and close keep theirs.
TEST(HelperErr, ShortensAndTranslatesSystemTexts) {
  struct {
    const char* errors;
    const char* want;
  } cases[] = {
      {"Fehler: open /var/www/a.test/x: permission denied\n", "keine Berechtigung"},
      {"Fehler: rename /var/www/a.test/a /var/www/a.test/b: file exists", "existiert bereits"},
      {"Fehler: mkdir /w/a: b/c: no such file or directory", "nicht gefunden"},
      {"Fehler: readdirent /w/x: not a directory", "kein Ordner"},
      {"Fehler: unlinkat /w/d: directory not empty", "Ordner ist nicht leer"},
      {"Fehler: Ziel existiert bereits", "Ziel existiert bereits"},
      {"  Fehler: ungültiger Pfad  \n", "ungültiger Pfad"},
      {"Fehler: write stdout: permission denied", "write stdout: keine Berechtigung"},
      {"Fehler: write /w/a.txt: no space left on device", "write /w/a.txt: kein Platz mehr auf dem Datenträger"},
      {"Fehler: close /w/a.txt: disk quota exceeded", "close /w/a.txt: kein Platz mehr: Speicherkontingent erschöpft"},
      {"Fehler: ist ein Ordner\nplanted second line", "ist ein Ordner"},
      {"", "exit status 1"},
      {" \n ", "exit status 1"},
  };
  // Every row passes the same run outcome, which shows up only where the error text is blank: both
  // "" and " \n " give "exit status 1", so a caller never gets an empty message.
  for (const auto& c : cases) EXPECT_EQ(hostagent::helperErr("exit status 1", c.errors).text(), c.want) << c.errors;
}

// The site's folder on the server is shown as the browser names it, and a
// text that kept a long name keeps its reason.
TEST(HelperErr, ShowsNoServerPathAndKeepsTheReasonOfLongTexts) {
  // Given as the third argument, this folder is cut from the front of paths:
  // /var/www/a.test/public/a.txt becomes /public/a.txt, and the folder itself becomes "/". The
  // match has to end at a slash or at the path's end, or /var/www/a.test2/x would come out as a
  // wrong path.
  const std::string root = "/var/www/a.test";
  // Far longer than the limit of about 1024 bytes checked below, so a text that holds it has to be
  // shortened.
  const std::string longName(5000, 'n');
  struct {
    std::string errors;
    std::string want;
  } cases[] = {
      {"Fehler: write /var/www/a.test/public/a.txt: no space left on device",
       "write /public/a.txt: kein Platz mehr auf dem Datenträger"},
      {"Fehler: close /var/www/a.test: disk quota exceeded", "close /: kein Platz mehr: Speicherkontingent erschöpft"},
      {"Fehler: read /var/www/a.test2/x: b", "read /var/www/a.test2/x: b"},  // another folder, named alike
      {"Fehler: open /var/www/a.test/public/" + longName + "…nnnn: file name too long", "Name ist zu lang"},
  };
  // Only the first 80 bytes of the input go into a failure message, since one row carries the 5000
  // letters.
  for (const auto& c : cases) {
    EXPECT_EQ(hostagent::helperErr("exit status 1", c.errors, root).text(), c.want) << c.errors.substr(0, 80);
  }
  // This reason has no translation and names a long path, so the text is kept but must be cut in
  // its middle, not at an end.
  const std::string shown =
      hostagent::helperErr("exit status 1", "Fehler: ungültiger Pfad im Archiv: " + longName + "/../x", root).text();
  // The three bytes on top of 1024 are the size of one "…" in UTF-8.
  EXPECT_LE(shown.size(), 1024u + 3);
  // rfind with position 0 looks at the start alone, so a result of 0 means the text begins with
  // these words.
  EXPECT_EQ(shown.rfind("ungültiger Pfad im Archiv: nnn", 0), 0u) << shown.substr(0, 80);
  // The tail "/../x" is what makes the path invalid; a cut at the end would hide the reason from
  // the reader.
  EXPECT_TRUE(shown.ends_with("nnnn/../x")) << "the end stays";
}

TEST(HelperOutput, ListingsAreTakenOnlyInTheHelpersShape) {
  // Two entries cover what may vary: a time with a fraction and an offset or a plain Z, and
  // "link", which the first entry leaves out. The helper's closing newline is part of the accepted
  // shape.
  const std::string good =
      R"([{"name":"a.txt","dir":false,"size":3,"mode":"644","mtime":"2026-01-02T03:04:05.5+01:00"},)"
      R"({"name":"css","dir":true,"link":true,"size":4096,"mode":"755","mtime":"2026-01-02T03:04:05Z"}])"
      "\n";
  auto ok = hostagent::checkedListing(good);
  ASSERT_FALSE(ok.err) << ok.err.text();
  // The link mark has to survive the check, with the keys still in this order and without blanks.
  EXPECT_NE(ok.value.find(R"("name":"css","dir":true,"link":true)"), std::string::npos) << ok.value;
  EXPECT_FALSE(hostagent::checkedListing("[]\n").err);

  // The first three rows are wrong as a whole: nothing, an object instead of a list, and a second
  // value after the first. The others hold one entry with a single fault each, such as a size of
  // -1 or a mode of four digits, so a row that passes points to the one rule that was lost.
  for (const char* bad : {
           "",
           "{}",
           "[] []",
           R"([{"name":"a","dir":false,"size":3,"mode":"644"}])",                                          // no time
           R"([{"name":"../x","dir":false,"size":3,"mode":"644","mtime":"2026-01-02T03:04:05Z"}])",      // a path
           R"([{"name":"a","dir":"yes","size":3,"mode":"644","mtime":"2026-01-02T03:04:05Z"}])",
           R"([{"name":"a","dir":false,"size":-1,"mode":"644","mtime":"2026-01-02T03:04:05Z"}])",
           R"([{"name":"a","dir":false,"size":3,"mode":"6444","mtime":"2026-01-02T03:04:05Z"}])",
           R"([{"name":"a","dir":false,"size":3,"mode":"644","mtime":"2026-01-02T03:04:05Z","html":"<b>"}])",
       }) {
    auto r = hostagent::checkedListing(bad);
    ASSERT_TRUE(r.err) << bad;
    // One text for all faults: the answer does not say which rule was broken or repeat the
    // helper's data.
    EXPECT_EQ(r.err.text(), "ungültige Antwort des Dateimanagers") << bad;
  }
}

// The loop builds f0 to f300, which makes 301 hits of the same shape as the accepted one further
// down. Their number is what gets them refused, even though the answer admits to being truncated.
TEST(HelperOutput, SearchResultsAreCappedAndChecked) {
  std::string hits;
  for (int i = 0; i < 301; ++i) {
    if (i) hits += ",";
    hits += R"({"path":"public/f)" + std::to_string(i) + R"(","dir":false,"size":1,"mtime":"2026-01-02T03:04:05Z"})";
  }
  EXPECT_TRUE(hostagent::checkedSearch(R"({"hits":[)" + hits + R"(],"truncated":true})").err) << "301 hits";
  // A hit's path may hold slashes and blanks, unlike a listing's name, where "../x" is refused
  // above.
  auto one = hostagent::checkedSearch(
      R"({"hits":[{"path":"public/a b.php","dir":false,"size":1,"mtime":"2026-01-02T03:04:05Z"}],"truncated":false})"
      "\n");
  ASSERT_FALSE(one.err) << one.err.text();
  EXPECT_NE(one.value.find("public/a b.php"), std::string::npos);
  // In turn: "truncated" is missing, an unknown key is added, a path is absolute, and a path
  // climbs out from its middle. The last shows that looking for ".." at the start would not be
  // enough.
  for (const char* bad : {R"({"hits":[]})", R"({"hits":[],"truncated":false,"x":1})",
                          R"({"hits":[{"path":"/etc/shadow","dir":false,"size":1,"mtime":"2026-01-02T03:04:05Z"}],"truncated":false})",
                          R"({"hits":[{"path":"a/../../b","dir":false,"size":1,"mtime":"2026-01-02T03:04:05Z"}],"truncated":false})"}) {
    EXPECT_TRUE(hostagent::checkedSearch(bad).err) << bad;
  }
}

}  // namespace
