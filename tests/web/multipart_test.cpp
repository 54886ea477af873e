/*
 * Feeds multipart bodies to web::MultipartReader in pieces of chosen size and checks the parts
 * that come out, then the boundary parsing and SavePart built around it. The reader works forward
 * only: next() moves to the following part, read() yields its content until it returns 0, and a
 * null part marks the end. readAll() runs that loop for most of the tests, on bodies from
 * formBody() or short ones written in place. The remaining tests call next() themselves to skip
 * parts, look at headers or hand the current part to SavePart.
 */
#include "web/multipart.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/testenv.h"

namespace {

// A body source that gives out at most step bytes per read, so parts and
// boundaries get split at every possible place.
web::MultipartReader::Source pieces(std::string body, size_t step) {
  // Text and position sit behind shared pointers, so they outlive this call and copies of the
  // returned lambda advance one common position.
  auto data = std::make_shared<std::string>(std::move(body));
  auto pos = std::make_shared<size_t>(0);
  return [data, pos, step](char* buf, size_t n) -> base::Result<size_t> {
    // At the end of the text the third value is 0, so the source returns 0 bytes, which tells the
    // reader that the body is over.
    size_t k = std::min({n, step, data->size() - *pos});
    std::copy_n(data->data() + *pos, k, buf);
    *pos += k;
    return k;
  };
}

// Holds its own strings, so parts can be compared after the reader has moved on.
struct Part {
  std::string name, filename, type, content;
};

// Runs the reader to its end. The first error, from next() or read(), is returned as it is and the
// parts gathered so far are dropped.
base::Result<std::vector<Part>> readAll(web::MultipartReader& mr) {
  std::vector<Part> out;
  while (true) {
    auto p = mr.next();
    if (p.err) return p.err;
    if (!p.value) return out;
    Part part{p.value->name, p.value->filename, p.value->contentType(), ""};
    // Much smaller than the file content of over 70000 bytes, so one part takes many calls of
    // read().
    char buf[777];
    while (true) {
      auto n = mr.read(buf, sizeof buf);
      if (n.err) return n.err;
      if (n.value == 0) break;
      part.content.append(buf, n.value);
    }
    out.push_back(std::move(part));
  }
}

// The near misses at the end are a boundary one letter short and one with an extra letter. Both
// follow a line break and two dashes, so they can be told from a delimiter only by comparing to
// the end of the line.
std::string binaryContent() {
  std::string s;
  // 7 and 256 share no factor, so every run of 256 steps produces each byte value once, including
  // NUL, CR, LF and the dash.
  for (int i = 0; i < 70000; ++i) s.push_back(static_cast<char>(i * 7 % 256));
  // Things that look like the start of a delimiter but are not one.
  s += "\r\n--XyZb0undar\r\n--XyZb0undaryX tail \r\n-\r\n--";
  // The content ends in a line break and two dashes, and formBody() puts the real delimiter right
  // behind it. The reader has to give up the begun match, keep those bytes as content and start
  // matching anew.
  return s;
}

std::string formBody(const std::string& nl = "\r\n") {
  // Only the framing uses nl; the file content keeps its own CRLFs. The line break before a
  // boundary belongs to the delimiter, so "Hallo Welt" comes out without one and the last part is
  // empty. One boundary line ends in two blanks, which must be tolerated.
  return "This is a preamble." + nl + "--XyZb0undary" + nl +
         "Content-Disposition: form-data; name=\"title\"" + nl + nl + "Hallo Welt" + nl + "--XyZb0undary" + nl +
         "Content-Disposition: form-data; name=\"file\"; filename=\"C:\\\\Users\\\\me\\\\paket.zip\"" + nl +
         "Content-Type: application/zip" + nl + nl + binaryContent() + nl + "--XyZb0undary  " + nl +
         "Content-Disposition: form-data; name=\"empty\"" + nl + nl + nl + "--XyZb0undary--" + nl + "epilogue";
}

TEST(Multipart, PartsSurviveEverySplitOfTheBody) {
  // With step 1 every delimiter is spread over many reads. With 1 << 20, more than the whole body,
  // only the amount the reader asks for limits a read.
  for (size_t step : {1u, 2u, 7u, 13u, 4096u, 65536u, 1u << 20}) {
    SCOPED_TRACE("step " + std::to_string(step));
    web::MultipartReader mr(pieces(formBody(), step), "XyZb0undary");
    auto parts = readAll(mr);
    ASSERT_FALSE(parts.err) << parts.err.text();
    ASSERT_EQ(parts.value.size(), 3u);
    EXPECT_EQ(parts.value[0].name, "title");
    EXPECT_EQ(parts.value[0].filename, "");
    EXPECT_EQ(parts.value[0].content, "Hallo Welt");
    EXPECT_EQ(parts.value[1].name, "file");
    EXPECT_EQ(parts.value[1].filename, "paket.zip") << "only the last element of a sent path";
    EXPECT_EQ(parts.value[1].type, "application/zip");
    EXPECT_EQ(parts.value[1].content, binaryContent());
    EXPECT_EQ(parts.value[2].name, "empty");
    EXPECT_EQ(parts.value[2].content, "");
    // readAll() has already received the null part, so this asks once more past the end.
    auto after = mr.next();
    EXPECT_FALSE(after.err);
    EXPECT_EQ(after.value, nullptr) << "stays at the end";
  }
}

TEST(Multipart, BareLineFeedsAreAccepted) {
  web::MultipartReader mr(pieces(formBody("\n"), 5), "XyZb0undary");
  auto parts = readAll(mr);
  ASSERT_FALSE(parts.err) << parts.err.text();
  ASSERT_EQ(parts.value.size(), 3u);
  EXPECT_EQ(parts.value[0].content, "Hallo Welt");
}

// No call of read() here: next() itself has to discard the unread content. The look-alikes inside
// the file part must not show up as extra parts while it does.
TEST(Multipart, SkippingPartsWithoutReadingThem) {
  web::MultipartReader mr(pieces(formBody(), 1000), "XyZb0undary");
  std::vector<std::string> names;
  while (true) {
    auto p = mr.next();
    ASSERT_FALSE(p.err) << p.err.text();
    if (!p.value) break;
    names.push_back(p.value->name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"title", "file", "empty"}));
}

// A body counts as complete only with its closing delimiter. So "--b--" alone is a valid form with
// no parts, while an empty body or one cut off inside a part is an error. A boundary counts only
// at the start of a line, and nothing but blanks may follow it.
TEST(Multipart, EdgeCases) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    size_t parts;
  };
  const Case cases[] = {
      {"empty form", "--b--\r\n", true, 0},
      {"no preamble, no epilogue", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--b--", true, 1},
      {"folded header", "--b\r\nContent-Disposition: form-data;\r\n name=\"a\"\r\n\r\nx\r\n--b--", true, 1},
      {"boundary only inside a longer line", "x--b\r\n--b--\r\n", true, 0},
      {"no boundary at all", "just text\r\n", false, 0},
      {"empty body", "", false, 0},
      {"body ends inside a part", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nunfinished", false, 0},
      {"body ends in the headers", "--b\r\nContent-Disposition: form-data", false, 0},
      {"header without colon", "--b\r\nnot a header\r\n\r\nx\r\n--b--", false, 0},
      {"junk after a boundary", "--b\r\n\r\nx\r\n--b  junk\r\n", false, 0},
  };
  for (const Case& c : cases) {
    web::MultipartReader mr(pieces(c.body, 3), "b");
    auto parts = readAll(mr);
    EXPECT_EQ(parts.ok(), c.ok) << c.name << ": " << parts.err.text();
    if (c.ok) {
      EXPECT_EQ(parts.value.size(), c.parts) << c.name;
    } else {
      // rfind with position 0 can match only at the very start, so this checks for the prefix and
      // leaves the detail after it open.
      EXPECT_EQ(parts.err.text().rfind("ungültige Multipart-Daten", 0), 0u) << c.name << ": " << parts.err.text();
    }
  }
}

TEST(Multipart, HeaderBlockIsBounded) {
  // The value alone is as long as the limit, so with the name in front the block is over it,
  // although a proper blank line follows.
  std::string body = "--b\r\nX-Long: " + std::string(web::MultipartReader::kMaxHeaderBytes, 'a') + "\r\n\r\nx\r\n--b--";
  web::MultipartReader mr(pieces(body, 4096), "b");
  auto p = mr.next();
  EXPECT_TRUE(p.err);
}

// The media type and the parameter name are matched without regard to case, and a quoted value may
// hold blanks and colons. Two boundary parameters are refused rather than one being picked.
TEST(Multipart, BoundaryFromContentType) {
  struct Case {
    const char* contentType;
    const char* want;  // "" = error
  };
  const Case cases[] = {
      {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW", "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
      {"Multipart/Form-Data; BOUNDARY=\"a b:c\"", "a b:c"},
      {"multipart/form-data;boundary=x;", "x"},
      {"multipart/form-data", ""},
      {"multipart/form-data; boundary=", ""},
      {"multipart/mixed; boundary=x", ""},
      {"application/json", ""},
      {"multipart/form-data; boundary=x; boundary=y", ""},
  };
  for (const Case& c : cases) {
    web::Request r;
    r.headers.set("Content-Type", c.contentType);
    auto b = web::MultipartBoundary(r);
    // Compared as a string because want is a pointer; comparing it with a literal directly would
    // compare addresses.
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(b.err) << c.contentType;
    } else {
      EXPECT_EQ(b.value, c.want) << c.contentType;
    }
  }
  auto longBoundary = std::string("multipart/form-data; boundary=") + std::string(71, 'x');
  web::Request r;
  r.headers.set("Content-Type", longBoundary);
  EXPECT_TRUE(web::MultipartBoundary(r).err) << "RFC 2046 allows 70 characters";
}

// A sent path is cut to its last element, so ../../etc/passwd becomes passwd, and a bare .. leaves
// nothing. A backslash escapes a quote but is otherwise kept and separates path elements like a
// slash. If both forms are sent, filename* wins over filename and is percent-decoded.
TEST(Multipart, FileNames) {
  struct Case {
    const char* disposition;
    const char* name;
    const char* filename;
  };
  const Case cases[] = {
      {"form-data; name=\"f\"; filename=\"a.txt\"", "f", "a.txt"},
      {"form-data; name=\"f\"; filename=\"../../etc/passwd\"", "f", "passwd"},
      {"form-data; name=\"f\"; filename=\"..\"", "f", ""},
      // Backslashes a browser leaves in a Windows path; an escaped quote.
      {"form-data; name=\"f\"; filename=\"C:\\Users\\x\\a.txt\"", "f", "a.txt"},
      {"form-data; name=\"f\"; filename=\"say \\\"hi\\\".txt\"", "f", "say \"hi\".txt"},
      {"form-data; name=\"f\"; filename*=UTF-8''%C3%A4rger.txt", "f", "\xC3\xA4rger.txt"},
      {"form-data; name=\"f\"; filename=\"plain.txt\"; filename*=UTF-8''better.txt", "f", "better.txt"},
      {"attachment; name=\"f\"; filename=\"x\"", "", ""},  // not a form field
  };
  for (const Case& c : cases) {
    std::string body = std::string("--b\r\nContent-Disposition: ") + c.disposition + "\r\n\r\nx\r\n--b--";
    web::MultipartReader mr(pieces(body, 100), "b");
    auto p = mr.next();
    ASSERT_FALSE(p.err) << c.disposition;
    // The attachment case also gets here: such a part is still delivered, only with empty name and
    // filename, and is no error.
    ASSERT_NE(p.value, nullptr);
    EXPECT_EQ(p.value->name, c.name) << c.disposition;
    EXPECT_EQ(p.value->filename, c.filename) << c.disposition;
  }
}

TEST(Multipart, RequestBodyLimitStopsTheReader) {
  std::string body = formBody();
  struct Source : web::BodySource {
    std::string text;
    size_t pos = 0;
    base::Result<size_t> read(char* buf, size_t n) override {
      size_t k = std::min(n, text.size() - pos);
      std::copy_n(text.data() + pos, k, buf);
      pos += k;
      return k;
    }
  } source;
  source.text = body;
  web::Request r;
  r.bodyLimit = 1000;
  // The request is given the address only, so the source has to live until the reader is done with
  // it.
  r.setBodySource(&source);
  web::MultipartReader mr(r, "XyZb0undary");
  auto parts = readAll(mr);
  ASSERT_TRUE(parts.err);
  // Malformed data is reported with the prefix checked in EdgeCases. This text has none, so a
  // caller can tell a body that is too large from a broken one.
  EXPECT_EQ(parts.err.text(), "Anfrage zu groß") << "the request's error passes up unchanged";
}

TEST(Multipart, SavePartStreamsIntoANewFile) {
  testenv::TempDir dir;
  {
    web::MultipartReader mr(pieces(formBody(), 8192), "XyZb0undary");
    // SavePart works on the part the reader stands at, so the first call moves to the title and
    // the second leaves it unread and moves to the file.
    ASSERT_FALSE(mr.next().err);
    ASSERT_FALSE(mr.next().err);  // the file part
    auto saved = web::SavePart(mr, dir.sub("upload.zip"), 0600);
    ASSERT_FALSE(saved.err) << saved.err.text();
    EXPECT_EQ(saved.value, static_cast<int64_t>(binaryContent().size()));
    EXPECT_EQ(testenv::ReadText(dir.sub("upload.zip")), binaryContent());
    struct stat st;
    ASSERT_EQ(::stat(dir.sub("upload.zip").c_str(), &st), 0);
    // st_mode also holds the file type; the mask leaves only the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto next = mr.next();
    ASSERT_FALSE(next.err);
    ASSERT_NE(next.value, nullptr);
    EXPECT_EQ(next.value->name, "empty") << "the reader goes on after a saved part";
  }
  {
    web::MultipartReader mr(pieces(formBody(), 8192), "XyZb0undary");
    ASSERT_FALSE(mr.next().err);
    ASSERT_FALSE(mr.next().err);
    // The content is over 70000 bytes and the limit 1000, so saving fails partway and must leave
    // nothing behind under that name.
    auto saved = web::SavePart(mr, dir.sub("small.zip"), 0600, 1000);
    EXPECT_EQ(saved.err.text(), "Datei zu groß");
    EXPECT_FALSE(base::FileExists(dir.sub("small.zip"))) << "a partial file is removed";
  }
  {
    testenv::WriteText(dir.sub("taken"), "old");
    web::MultipartReader mr(pieces(formBody(), 8192), "XyZb0undary");
    ASSERT_FALSE(mr.next().err);
    EXPECT_TRUE(web::SavePart(mr, dir.sub("taken")).err) << "never overwrites";
    EXPECT_EQ(testenv::ReadText(dir.sub("taken")), "old");
    // The link points at an existing file, so writing through it would replace "old". Reading the
    // target afterwards shows that it was left alone.
    ASSERT_EQ(::symlink(dir.sub("taken").c_str(), dir.sub("link").c_str()), 0);
    EXPECT_TRUE(web::SavePart(mr, dir.sub("link")).err) << "never through a link";
    EXPECT_EQ(testenv::ReadText(dir.sub("taken")), "old");
  }
}

}  // namespace
