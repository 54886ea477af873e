// Login backgrounds: which of the vendor's pictures are mirrored into the
// branding folder, and what the public route serves from it.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "vendor_env.h"

namespace {

using vendortest::VendorTest;

// Ids are 16 lower-case hex digits and serve as file names. Sorted, the PNG comes first, then the
// JPEG, then the WebP, which is the order the lists below expect.
const char* kJPEG = "0123456789abcdef";
const char* kPNG = "00000000000000aa";
const char* kWebP = "fedcba9876543210";

std::string fixture(const std::string& name) {
  return testenv::ReadText(testenv::SourceDir() + "/tests/web/vendor/fixtures/" + name);
}

// Builds the vendor's list; one id gives {"Backgrounds":[{"ID":"x","url":"/media/bg/x"}]}, none
// gives an empty array. The capitals in "Backgrounds" and "ID" are accepted by the reader. Ids go
// in unescaped, so they must not contain quotes or backslashes.
std::string listOf(const std::vector<std::string>& ids) {
  std::string out = R"({"Backgrounds":[)";
  for (size_t i = 0; i < ids.size(); ++i) {
    out += std::string(i ? "," : "") + R"({"ID":")" + ids[i] + R"(","url":"/media/bg/)" + ids[i] + R"("})";
  }
  return out + "]}";
}

class Backgrounds : public VendorTest {
 protected:
  std::string folder() { return dir.sub("data/branding"); }
  // Sorted names in the folder, hidden ones included, so that a leftover .part file is noticed. A
  // missing folder counts as empty.
  std::vector<std::string> files() {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder().c_str())) {
      while (auto* e = ::readdir(d)) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      }
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  void picture(const std::string& id, const std::string& bytes) { vendor.answer("/media/bg/" + id, 200, bytes); }
};

// Of thirteen listed ids four are kept: the three fixtures and the picture of exactly 8 MiB. The
// others fail by type, status, size or the form of their id.
TEST_F(Backgrounds, OnlyListedPicturesOfTheThreeTypesAreKept) {
  const std::string jpeg = fixture("bg.jpg");
  picture(kJPEG, jpeg);
  picture(kPNG, fixture("bg.png"));
  picture(kWebP, fixture("bg.webp"));
  picture("1111111111111111", fixture("not-an-image.html"));
  picture("2222222222222222", "GIF89a" + std::string(100, '\0'));  // a picture, but not one of the three
  // The bodies of the 404 and the 500 are a good JPEG, so the status alone must rule them out.
  vendor.answer("/media/bg/3333333333333333", 404, jpeg);
  vendor.answer("/media/bg/4444444444444444", 500, jpeg);
  // The padding follows a real JPEG, so the type is recognised and the size decides: 8 MiB is
  // 8388608 bytes, and this picture has 8388609.
  picture("5555555555555555", jpeg + std::string((8u << 20) - jpeg.size() + 1, 'x'));  // one byte over 8 MiB
  picture("6666666666666666", jpeg + std::string((8u << 20) - jpeg.size(), 'x'));      // exactly 8 MiB
  // Would be served if asked for; the request count below shows that it isn't.
  picture("ABCDEF0123456789", jpeg);
  vendor.answer("/api/v1/backgrounds", 200,
                listOf({kJPEG, kPNG, kWebP, "1111111111111111", "2222222222222222", "3333333333333333",
                        "4444444444444444", "5555555555555555", "6666666666666666", "ABCDEF0123456789",
                        "../store.json", "0123456789abcde", "0123456789abcdef0"}));
  // A picture of an id the vendor no longer lists, one whose name is in
  // capitals, and a leftover of a broken write.
  (void)::mkdir(dir.sub("data").c_str(), 0750);
  ASSERT_EQ(::mkdir(folder().c_str(), 0750), 0);
  testenv::WriteText(folder() + "/aaaaaaaaaaaaaaaa", jpeg);
  testenv::WriteText(folder() + "/ABCDEF0123456789", jpeg);
  testenv::WriteText(folder() + "/.0123456789abcdef.part", "halb");

  ASSERT_FALSE(server->fetchBackgrounds());
  // The three files planted above are gone as well: the refresh also clears out what doesn't
  // belong to the list.
  EXPECT_EQ(files(), (std::vector<std::string>{kPNG, kJPEG, "6666666666666666", kWebP}));
  EXPECT_EQ(testenv::ReadText(folder() + "/" + kJPEG), jpeg);
  struct stat st;
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat((folder() + "/" + kWebP).c_str(), &st), 0);
  // Readable by the group, closed to others.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(vendor.count("/media/bg/ABCDEF"), 0u) << "an id in capitals is not asked for";
  EXPECT_EQ(vendor.count("/media/bg/.."), 0u);
  // The list is fetched before any picture, and for this product alone.
  EXPECT_EQ(vendor.requests().front(), "/api/v1/backgrounds?product=hosting");

  // The next refresh asks again only for what it does not have.
  const size_t before = vendor.count("/media/bg/");
  ASSERT_FALSE(server->fetchBackgrounds());
  // Nine ids have the right form and four of them are stored. The other five, 1111... to 5555...,
  // are asked for again, since a refusal is not remembered.
  EXPECT_EQ(vendor.count("/media/bg/") - before, 5u);
  // The total over both refreshes, so the second one didn't load the picture again.
  EXPECT_EQ(vendor.count("/media/bg/" + std::string(kJPEG)), 1u);
}

// Pictures are removed when a list that could be read no longer names them. If the list can't be
// had, the folder stays as it was.
TEST_F(Backgrounds, TheFolderFollowsTheListAndOutlivesAFailedOne) {
  picture(kJPEG, fixture("bg.jpg"));
  picture(kPNG, fixture("bg.png"));
  vendor.answer("/api/v1/backgrounds", 200, listOf({kJPEG, kPNG}));
  ASSERT_FALSE(server->fetchBackgrounds());
  ASSERT_EQ(files().size(), 2u);
  // The 503 carries a well-formed empty list: if the status were ignored, it would clear the
  // folder. The second reply has a good status but JSON that breaks off.
  for (auto [status, body] : std::vector<std::pair<int, std::string>>{{503, listOf({})}, {200, "{\"backgrounds\":"}}) {
    vendor.answer("/api/v1/backgrounds", status, body);
    EXPECT_TRUE(server->fetchBackgrounds()) << status;
    EXPECT_EQ(files().size(), 2u) << status;
  }
  vendor.answer("/api/v1/backgrounds", 200, listOf({kPNG}));
  ASSERT_FALSE(server->fetchBackgrounds());
  EXPECT_EQ(files(), std::vector<std::string>{kPNG});
  // The same empty list as with the 503, now with status 200, does empty the folder.
  vendor.answer("/api/v1/backgrounds", 200, listOf({}));
  ASSERT_FALSE(server->fetchBackgrounds());
  EXPECT_TRUE(files().empty());
}

TEST_F(Backgrounds, TheRouteServesAStoredPictureWithItsType) {
  (void)::mkdir(dir.sub("data").c_str(), 0750);
  ASSERT_EQ(::mkdir(folder().c_str(), 0750), 0);
  // Nothing there, or nothing of an id's form: 404 whatever is asked for.
  testenv::WriteText(folder() + "/ABCDEF0123456789", fixture("bg.jpg"));
  // The one file present has a name in capitals, which doesn't count as a picture, so there is
  // nothing to pick at random either.
  for (const std::string q : {"", "id=0123456789abcdef", "id=ABCDEF0123456789", "id=../store.json"}) {
    auto r = run(&web::Server::loginBackground, "", "", q);
    EXPECT_EQ(r.status, 404) << q;
    EXPECT_EQ(r.body, "404 page not found") << q;
  }
  testenv::WriteText(folder() + "/" + kJPEG, fixture("bg.jpg"));
  testenv::WriteText(folder() + "/" + kPNG, fixture("bg.png"));
  testenv::WriteText(folder() + "/" + kWebP, fixture("bg.webp"));
  // Lies one level above the pictures, just where the id "../store.json.kopie" further down would
  // lead.
  testenv::WriteText(dir.sub("data/store.json.kopie"), "geheim");
  struct Case {
    std::string id;
    std::string type;
  } cases[] = {{kJPEG, "image/jpeg"}, {kPNG, "image/png"}, {kWebP, "image/webp"}};
  // The stored names have no extension, so the content type has to come from the bytes.
  for (const auto& c : cases) {
    auto r = run(&web::Server::loginBackground, "", "", "id=" + c.id);
    EXPECT_EQ(r.status, 200) << c.id;
    EXPECT_EQ(r.headers.get("Content-Type"), c.type);
    // Browsers may keep the picture but must ask again before they use it.
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-cache");
    EXPECT_TRUE(r.body == fixture(c.id == kJPEG ? "bg.jpg" : c.id == kPNG ? "bg.png" : "bg.webp")) << c.id;
  }
  // An id that names no picture of the folder's form is ignored for a
  // random one; every picture turns up.
  std::set<std::string> seen;
  // Ends as soon as all three types were seen. If the picks are even, the chance of missing one in
  // 60 tries is about 3 * (2/3)^60, less than one in ten billion.
  for (int i = 0; i < 60 && seen.size() < 3; ++i) {
    auto r = run(&web::Server::loginBackground, "", "", i % 2 ? "id=../store.json.kopie" : "id=ABCDEF0123456789");
    ASSERT_EQ(r.status, 200);
    seen.insert(r.headers.get("Content-Type"));
  }
  // The types differ for the three pictures, so three types mean three pictures.
  EXPECT_EQ(seen, (std::set<std::string>{"image/jpeg", "image/png", "image/webp"}));
  // A valid id whose file is gone.
  EXPECT_EQ(run(&web::Server::loginBackground, "", "", "id=9999999999999999").status, 404);
}

}  // namespace
