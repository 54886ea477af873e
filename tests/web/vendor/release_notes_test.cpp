// The release notes built into the program: which files count, their order,
// the planned features, and that every level of both editions has its notes.
#include "web/vendor/release_notes.h"

#include <gtest/gtest.h>

#include "base/identity.h"
#include "base/text.h"
#include "support/http_client.h"
#include "support/panel_process.h"

namespace {

// Feeds releaseNotes a handmade file list, then the built-in files, and finally asks the changelog
// route of a running panel. The folder in a file's name picks the edition and the number after
// "stand-" is the level, while geplant.md supplies the planned features line by line. The top
// levels are written out in the tests, so adding a level means adding its file and raising the
// numbers here.
TEST(ReleaseNotes, LevelsHighestFirstAndPlannedWithoutBlankLines) {
  const std::vector<web::EmbeddedFile> files = {
      {"hosting/stand-2.md", "  Zwei\n\n- b\n\n"},
      {"hosting/stand-10.md", "Zehn\n"},
      {"hosting/stand-0.md", "Null"},
      {"hosting/stand-x.md", "keine Zahl"},
      {"hosting/stand-.md", "leer"},
      {"hosting/stand-3.txt", "kein md"},
      {"hosting/stand-4.md.bak", "Sicherung"},
      {"hosting/alt/stand-5.md", "Unterordner"},
      {"game/stand-11.md", "andere Ausgabe"},
      {"hosting/geplant.md", "\n  Eins  \n\n\t\nZwei\r\n   \nDrei"},
      {"game/geplant.md", "Spiel"},
  };
  web::ReleaseNotes notes = web::releaseNotes(files, "hosting");
  // Levels 10, 2 and 0 remain. A missing or non-numeric level, another ending, a subfolder or
  // another edition's folder keeps a file out.
  ASSERT_EQ(notes.Entries.size(), 3u);
  // Levels are ordered as numbers; as text, "2" would come before "10" in descending order.
  EXPECT_EQ(notes.Entries[0].Level, 10);
  EXPECT_EQ(notes.Entries[0].Text, "Zehn");
  EXPECT_EQ(notes.Entries[1].Level, 2);
  // Blanks and line breaks are trimmed at both ends, but the blank line inside the text stays.
  EXPECT_EQ(notes.Entries[1].Text, "Zwei\n\n- b");
  EXPECT_EQ(notes.Entries[2].Level, 0);
  // Each line is trimmed on its own, including the carriage return after "Zwei", and lines of
  // blanks or tabs are dropped.
  EXPECT_EQ(notes.Planned, (std::vector<std::string>{"Eins", "Zwei", "Drei"}));
  EXPECT_TRUE(web::releaseNotes(files, "keine").Entries.empty());
}

// Each edition has one text per level from 0 to its own, each a first line
// naming version, title and level, a blank line and bullet or heading lines.
TEST(ReleaseNotes, EveryLevelOfBothEditionsIsBuiltIn) {
  for (auto [edition, top] : std::vector<std::pair<std::string, int>>{{"hosting", 32}, {"game", 17}}) {
    web::ReleaseNotes notes = web::releaseNotes(web::ReleaseNoteFiles(), edition);
    // Level 0 counts too, so top 32 means 33 entries. This must hold before the loop below may
    // index by level.
    ASSERT_EQ(notes.Entries.size(), static_cast<size_t>(top + 1)) << edition;
    EXPECT_FALSE(notes.Planned.empty()) << edition;
    for (int i = 0; i <= top; ++i) {
      const auto& e = notes.Entries[static_cast<size_t>(i)];
      // With the count fixed, this rules out gaps and duplicates: for hosting, index 0 is level 32
      // and index 32 is level 0.
      EXPECT_EQ(e.Level, top - i) << edition;
      const auto lines = base::Split(e.Text, "\n");
      // Stops the test before lines[1] is read from a text that is too short.
      ASSERT_GE(lines.size(), 3u) << edition << " " << e.Level;
      EXPECT_NE(lines[0].find("(Stand " + std::to_string(e.Level) + ")"), std::string::npos) << lines[0];
      EXPECT_EQ(lines[1], "") << edition << " " << e.Level;
      bool bullet = false;
      // Searching backwards from position 0 matches only at the start of the line. One bullet is
      // enough, since headings may stand beside it.
      for (size_t k = 2; k < lines.size(); ++k) bullet = bullet || lines[k].rfind("- ", 0) == 0;
      EXPECT_TRUE(bullet) << edition << " " << e.Level;
    }
  }
}

TEST(ReleaseNotes, TheRouteAnswersTheRunningEdition) {
  testenv::PanelProcess panel;
  auto c = panel.loggedIn();
  auto r = c->get("/api/changelog");
  ASSERT_EQ(r.status, 200) << r.body;
  struct Entry {
    // Level 0 is a real level, so the default has to be something else.
    int64_t Level = -1;
    std::string Text;
    static constexpr auto jsonFields() {
      return std::tuple{base::json::field("level", &Entry::Level), base::json::field("text", &Entry::Text)};
    }
  };
  struct Reply {
    std::string Current, Version;
    std::vector<Entry> Entries;
    std::vector<std::string> Planned;
    static constexpr auto jsonFields() {
      namespace json = base::json;
      return std::tuple{json::field("current", &Reply::Current), json::field("version", &Reply::Version),
                        json::field("entries", &Reply::Entries), json::field("planned", &Reply::Planned)};
    }
  } reply;
  ASSERT_FALSE(base::json::Unmarshal(r.body, reply)) << r.body;
  EXPECT_EQ(reply.Current, base::BuildLevel);
  EXPECT_EQ(reply.Version, base::BuildVersion);
  // Levels 0 to 32 of the hosting edition; the bound has to move together with the one in the test
  // above.
  ASSERT_EQ(reply.Entries.size(), 33u);
  EXPECT_EQ(reply.Entries.front().Level, 32);
  EXPECT_EQ(reply.Entries.back().Level, 0);
  EXPECT_EQ(reply.Entries.front().Text, web::releaseNotes(web::ReleaseNoteFiles(), "hosting").Entries.front().Text);
  for (const auto& p : reply.Planned) EXPECT_FALSE(p.empty());
  // A client that has not logged in gets no changelog.
  EXPECT_EQ(panel.client()->get("/api/changelog").status, 401);
}

}  // namespace
