/*
 * Drives the static file handlers in process, with no socket: a request goes through a handler
 * into a recorder, and the tests read status, headers and body from there. The tests build up from
 * the lookup of a name in two layered file lists, through routing, validators and the choice of a
 * compressed form, to byte ranges and files streamed from disk. Small made-up file lists stand in
 * for the front end, so expected lengths and bodies can be counted by hand. One test looks at the
 * embedded files themselves and decodes their compressed forms.
 */
#include "web/static_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/decode_coding.h"
#include "support/response_recorder.h"
#include "support/testenv.h"
#include "web/router.h"

namespace {

using testenv::MakeRequest;
using testenv::ResponseRecorder;

const std::vector<web::EmbeddedFile>& coreFiles() {
  // Static storage keeps the returned reference valid after the call, for handlers that outlive
  // it.
  static const std::vector<web::EmbeddedFile> files = {
      {"index.html", "<!doctype html><title>Panel</title>"},
      {"core.js", "console.log('core');"},
      {"app.css", "body{color:black}"},
      {"favicon.svg", "<svg/>"},
  };
  return files;
}

// Shares just app.css with the core list, with another colour in it, so a reply shows which layer
// it came from. product.js exists here alone, which tests a name the core list lacks.
const std::vector<web::EmbeddedFile>& editionFiles() {
  static const std::vector<web::EmbeddedFile> files = {
      {"app.css", "body{color:teal}"},
      {"product.js", "console.log('product');"},
  };
  return files;
}

struct StaticReply {
  ResponseRecorder rec;
};

// Runs one request through the handler to its end and returns what was recorded. Header pairs are
// added one by one, so a name given twice stays two header lines. The recorder sits on the heap
// and keeps its address while the response writes into it.
std::unique_ptr<StaticReply> get(const web::Handler& h, const std::string& target,
                           const std::vector<std::pair<std::string, std::string>>& headers = {},
                           const std::string& method = "GET") {
  auto out = std::make_unique<StaticReply>();
  web::Request r = MakeRequest(method, target);
  for (const auto& [k, v] : headers) r.headers.add(k, v);
  // The flag tells the response that this is a HEAD request. Tests that use it expect the length
  // of the body to be recorded but no body text.
  web::Response w(&out->rec, method == "HEAD");
  h(r, w);
  (void)w.finish();
  return out;
}

TEST(OverlayFS, EditionFilesHideCoreFiles) {
  web::overlayFS fs(&editionFiles(), coreFiles());
  // Asserted rather than expected, because the next line dereferences the same lookup.
  ASSERT_NE(fs.Open("app.css"), nullptr);
  EXPECT_EQ(fs.Open("app.css")->content, "body{color:teal}");
  EXPECT_EQ(fs.Open("core.js")->content, "console.log('core');");
  EXPECT_EQ(fs.Open("product.js")->content, "console.log('product');");
  EXPECT_EQ(fs.Open("missing.js"), nullptr);
  EXPECT_EQ(fs.Open(""), nullptr);

  // A null first layer means there is no edition: the core's app.css shows through again, and
  // product.js is gone.
  web::overlayFS coreOnly(nullptr, coreFiles());
  EXPECT_EQ(coreOnly.Open("app.css")->content, "body{color:black}");
  EXPECT_EQ(coreOnly.Open("product.js"), nullptr);
}

TEST(StaticHandler, FilesOrTheFrontEnd) {
  auto fs = std::make_shared<const web::overlayFS>(&editionFiles(), coreFiles());
  web::Router router;
  router.handle("GET /api/health", [](web::Request&, web::Response& w) { (void)w.write("ok"); });
  router.handle("GET /", web::staticHandler(fs));
  // Requests pass through the router here, not straight to the static handler, so that the
  // catch-all route and a more specific one compete. The health check further down proves that the
  // specific route still wins.
  web::Handler h = [&](web::Request& r, web::Response& w) { router.serve(r, w); };
  struct Case {
    const char* target;
    const char* body;
    const char* type;
  };
  const std::string index = "<!doctype html><title>Panel</title>";
  // A path that names no file gets index.html with status 200, so the front end can handle its own
  // deep links. That covers an unknown path under /api/ and also "/core.js/", where the trailing
  // slash makes it a different name. A query such as "?v=3" plays no part in the lookup.
  const Case cases[] = {
      {"/", index.c_str(), "text/html; charset=utf-8"},
      {"/domains", index.c_str(), "text/html; charset=utf-8"},
      {"/domains/example.org", index.c_str(), "text/html; charset=utf-8"},
      {"/api/unknown", index.c_str(), "text/html; charset=utf-8"},
      {"/core.js/", index.c_str(), "text/html; charset=utf-8"},
      {"/index.html", index.c_str(), "text/html; charset=utf-8"},
      {"/core.js", "console.log('core');", "text/javascript; charset=utf-8"},
      {"/app.css", "body{color:teal}", "text/css; charset=utf-8"},
      {"/favicon.svg", "<svg/>", "image/svg+xml"},
      {"/product.js?v=3", "console.log('product');", "text/javascript; charset=utf-8"},
  };
  for (const Case& c : cases) {
    auto r = get(h, c.target);
    EXPECT_EQ(r->rec.status, 200) << c.target;
    EXPECT_EQ(r->rec.text, c.body) << c.target;
    EXPECT_EQ(r->rec.headers.get("Content-Type"), c.type) << c.target;
    EXPECT_EQ(r->rec.headers.get("Cache-Control"), "no-cache") << c.target;
  }
  EXPECT_EQ(get(h, "/api/health")->rec.text, "ok");
  auto head = get(h, "/core.js", {}, "HEAD");
  EXPECT_EQ(head->rec.status, 200);
  // console.log('core'); is 20 bytes long, and HEAD must announce that length without sending the
  // text.
  EXPECT_EQ(head->rec.contentLength, 20);
  EXPECT_TRUE(head->rec.text.empty());
}

TEST(StaticHandler, ValidatorsAndConditionalRequests) {
  auto h = web::staticHandler(std::make_shared<const web::overlayFS>(nullptr, coreFiles()));
  auto first = get(h, "/core.js");
  const std::string etag = first->rec.headers.get("ETag");
  // 32 characters of tag plus the two quotes around them. The quotes belong to the header value,
  // so the cases below can put it into a request unchanged.
  ASSERT_EQ(etag.size(), 34u) << etag;
  EXPECT_EQ(etag.front(), '"');
  EXPECT_NE(get(h, "/app.css")->rec.headers.get("ETag"), etag) << "the tag follows the content";

  struct Case {
    const char* name;
    std::string header, value;
    int status;
  };
  // If-None-Match compares weakly, so the W/ form matches too, and a match means 304. If-Match
  // works the other way round: a tag that does not match fails the request with 412, and a match
  // lets it proceed to a normal 200.
  const Case cases[] = {
      {"same tag", "If-None-Match", etag, 304},
      {"weak form of the tag", "If-None-Match", "W/" + etag, 304},
      {"in a list", "If-None-Match", "\"other\", " + etag, 304},
      {"any", "If-None-Match", "*", 304},
      {"other tag", "If-None-Match", "\"other\"", 200},
      {"If-Match other", "If-Match", "\"other\"", 412},
      {"If-Match same", "If-Match", etag, 200},
  };
  for (const Case& c : cases) {
    auto r = get(h, "/core.js", {{c.header, c.value}});
    EXPECT_EQ(r->rec.status, c.status) << c.name;
    if (c.status == 304) {
      EXPECT_TRUE(r->rec.text.empty()) << c.name;
      EXPECT_FALSE(r->rec.headers.has("Content-Type")) << c.name;
      EXPECT_EQ(r->rec.headers.get("ETag"), etag) << c.name;
      EXPECT_EQ(r->rec.headers.get("Cache-Control"), "no-cache") << c.name;
    }
  }
}

// Files with compressed forms; their bytes only name the form, which is all
// the choice between them needs (the real ones are decoded further below).
const std::vector<web::EmbeddedFile>& compressedFiles() {
  // After name and content come the gzip bytes and then the brotli bytes. theme.css has an empty
  // brotli form and favicon.svg has neither, which gives the fallback cases something to work on.
  static const std::vector<web::EmbeddedFile> files = {
      {"index.html", "<!doctype html><title>Panel</title>", "GZ-index", "BR-index"},
      {"core.js", "console.log('core');", "GZ-core", "BR-core"},
      {"theme.css", "body{}", "GZ-theme", ""},
      {"favicon.svg", "<svg/>"},
  };
  return files;
}

TEST(StaticHandler, ChoosesTheFormTheClientTakes) {
  auto h = web::staticHandler(std::make_shared<const web::overlayFS>(nullptr, compressedFiles()));
  struct Case {
    std::vector<std::string> accept;  // one value per header line; none: no header
    const char* body;                 // nullptr: 406
  };
  const char* plain = "console.log('core');";
  // The highest weight wins, and at equal weights br goes before gzip, as with "gzip, deflate, br,
  // zstd". A star covers codings not named: in "*;q=0.5, gzip;q=0" it gives br 0.5 while gzip is
  // ruled out, so br is sent. The plain form stays allowed until identity, or a star without a
  // named identity, gets weight zero; if no other form is left then, the answer is 406.
  const Case cases[] = {
      {{}, plain},
      {{"gzip"}, "GZ-core"},
      {{"gzip, deflate, br, zstd"}, "BR-core"},  // what Chromium sends
      {{"br;q=0.5, gzip"}, "GZ-core"},
      {{"br;q=0.5, gzip;q=0.4"}, "BR-core"},
      {{"GZip"}, "GZ-core"},
      {{"x-gzip"}, "GZ-core"},
      {{"gzip", "br"}, "BR-core"},
      {{"br;q=0.001"}, "BR-core"},  // any named coding over the plain bytes left unnamed
      {{"gzip;q=0.8, identity;q=0.9"}, plain},
      {{"*"}, "BR-core"},
      {{"br;q=0, *"}, "GZ-core"},
      {{"*;q=0.5, gzip;q=0"}, "BR-core"},
      {{"gzip;q=0, br;q=0"}, plain},
      {{"gzip;q=0.000, br; Q=0"}, plain},
      {{"deflate, zstd"}, plain},
      {{"identity"}, plain},
      {{""}, plain},
      {{"gzip;q=2, br;q=abc"}, plain},  // weights that cannot be read count as unnamed
      {{"identity;q=0, gzip"}, "GZ-core"},
      {{"identity;q=0"}, nullptr},
      {{"*;q=0"}, nullptr},
      {{"*;q=0, identity"}, plain},
      {{"gzip;q=0, br;q=0, identity;q=0"}, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string what = c.accept.empty() ? "no header" : "";
    for (const auto& v : c.accept) {
      // One header line per value, so {"gzip", "br"} tests that separate lines are read as one
      // list.
      headers.emplace_back("Accept-Encoding", v);
      what += "[" + v + "]";
    }
    auto r = get(h, "/core.js", headers);
    // Checked before the 406 branch, since a refusal depends on Accept-Encoding as much as a
    // normal reply does.
    EXPECT_EQ(r->rec.headers.get("Vary"), "Accept-Encoding") << what;
    EXPECT_EQ(r->rec.headers.get("Cache-Control"), "no-cache") << what;
    if (!c.body) {
      EXPECT_EQ(r->rec.status, 406) << what;
      EXPECT_FALSE(r->rec.headers.has("Content-Encoding")) << what;
      continue;
    }
    EXPECT_EQ(r->rec.status, 200) << what;
    EXPECT_EQ(r->rec.text, c.body) << what;
    const std::string body = c.body;
    // The expected coding is read off the body's prefix: "GZ-core" gives gzip, "BR-core" gives br,
    // and the plain script gives an empty string, meaning no coding.
    const std::string coding = body.rfind("GZ-", 0) == 0 ? "gzip" : body.rfind("BR-", 0) == 0 ? "br" : "";
    EXPECT_EQ(r->rec.headers.get("Content-Encoding"), coding) << what;
    EXPECT_EQ(r->rec.contentLength, static_cast<int64_t>(body.size())) << what;
    EXPECT_EQ(r->rec.headers.get("Content-Type"), "text/javascript; charset=utf-8") << what;
  }

  // A file with one compressed form offers that one; a file with none is
  // the same for every client and says so by naming no Vary.
  EXPECT_EQ(get(h, "/theme.css", {{"Accept-Encoding", "gzip, br"}})->rec.text, "GZ-theme");
  // theme.css has no brotli form, so a client that takes just br falls back to the plain bytes.
  EXPECT_EQ(get(h, "/theme.css", {{"Accept-Encoding", "br"}})->rec.text, "body{}");
  auto svg = get(h, "/favicon.svg", {{"Accept-Encoding", "gzip, br"}});
  EXPECT_EQ(svg->rec.text, "<svg/>");
  EXPECT_FALSE(svg->rec.headers.has("Vary"));
  EXPECT_FALSE(svg->rec.headers.has("Content-Encoding"));
  // Deep links get index.html in the form asked for.
  EXPECT_EQ(get(h, "/domains", {{"Accept-Encoding", "br"}})->rec.text, "BR-index");
}

TEST(StaticHandler, EachFormHasItsOwnValidator) {
  auto h = web::staticHandler(std::make_shared<const web::overlayFS>(nullptr, compressedFiles()));
  const std::string plainTag = get(h, "/core.js")->rec.headers.get("ETag");
  const std::string gzTag = get(h, "/core.js", {{"Accept-Encoding", "gzip"}})->rec.headers.get("ETag");
  const std::string brTag = get(h, "/core.js", {{"Accept-Encoding", "br"}})->rec.headers.get("ETag");
  // Asking for identity by name and sending no header at all lead to the same bytes, so the tag
  // must be the same.
  EXPECT_EQ(plainTag, get(h, "/core.js", {{"Accept-Encoding", "identity"}})->rec.headers.get("ETag"));
  EXPECT_EQ(plainTag, web::overlayFS(nullptr, compressedFiles()).Open("core.js")->etag) << "the plain tag as before";
  EXPECT_NE(gzTag, plainTag);
  EXPECT_NE(brTag, plainTag);
  EXPECT_NE(brTag, gzTag);

  struct Case {
    const char* name;
    std::string accept, ifNoneMatch;
    int status;
    std::string etag;
  };
  // A tag matches just the form that would be sent now. A gzip client holding the plain tag
  // therefore gets a full 200 with the gzip tag, while a cache that lists both compressed tags
  // gets 304 with the tag of the br form chosen for it.
  const Case cases[] = {
      {"gzip, its tag", "gzip", gzTag, 304, gzTag},
      {"gzip, the plain tag", "gzip", plainTag, 200, gzTag},
      {"br, the gzip tag", "br", gzTag, 200, brTag},
      {"br, a cache holding both", "gzip, br", gzTag + ", " + brTag, 304, brTag},
      {"plain, its tag", "", plainTag, 304, plainTag},
      {"plain, the br tag", "", brTag, 200, plainTag},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers = {{"If-None-Match", c.ifNoneMatch}};
    // An empty accept means that no Accept-Encoding header is sent, which is not the same request
    // as one with an empty value.
    if (!c.accept.empty()) headers.emplace_back("Accept-Encoding", c.accept);
    auto r = get(h, "/core.js", headers);
    EXPECT_EQ(r->rec.status, c.status) << c.name;
    EXPECT_EQ(r->rec.headers.get("ETag"), c.etag) << c.name;
    EXPECT_EQ(r->rec.headers.get("Vary"), "Accept-Encoding") << c.name;
    if (c.status == 304) {
      EXPECT_TRUE(r->rec.text.empty()) << c.name;
      EXPECT_FALSE(r->rec.headers.has("Content-Encoding")) << c.name;
    }
  }
}

TEST(StaticHandler, HeadAndRangesOfCompressedFiles) {
  auto h = web::staticHandler(std::make_shared<const web::overlayFS>(nullptr, compressedFiles()));
  const std::string plainTag = get(h, "/core.js")->rec.headers.get("ETag");

  auto head = get(h, "/core.js", {{"Accept-Encoding", "gzip"}}, "HEAD");
  EXPECT_EQ(head->rec.status, 200);
  EXPECT_EQ(head->rec.headers.get("Content-Encoding"), "gzip");
  // "GZ-core" has 7 bytes; the plain script would have 20.
  EXPECT_EQ(head->rec.contentLength, 7) << "the length of what a GET sends";
  EXPECT_TRUE(head->rec.text.empty());

  // A range is taken from the plain bytes, which the client can use as they
  // come; the reply names their tag, so If-Range works against it.
  for (const char* accept : {"gzip, br", "br;q=1, identity;q=0.1"}) {
    // Bytes 0 to 6 are both included, which makes the 7 bytes "console", and the total of 20 is
    // the plain length. The second accept value prefers br by far, yet the range still comes from
    // the plain bytes because identity is not refused.
    auto part = get(h, "/core.js", {{"Accept-Encoding", accept}, {"Range", "bytes=0-6"}});
    EXPECT_EQ(part->rec.status, 206) << accept;
    EXPECT_EQ(part->rec.text, "console") << accept;
    EXPECT_EQ(part->rec.headers.get("Content-Range"), "bytes 0-6/20") << accept;
    EXPECT_FALSE(part->rec.headers.has("Content-Encoding")) << accept;
    EXPECT_EQ(part->rec.headers.get("ETag"), plainTag) << accept;
    EXPECT_EQ(part->rec.headers.get("Vary"), "Accept-Encoding") << accept;
  }
  EXPECT_EQ(get(h, "/core.js", {{"Accept-Encoding", "br"}, {"Range", "bytes=0-6"}, {"If-Range", plainTag}})->rec.status, 206);
  auto changed = get(h, "/core.js", {{"Accept-Encoding", "br"}, {"Range", "bytes=0-6"}, {"If-Range", "\"old\""}});
  // The tag in If-Range no longer fits, so the range is dropped and the whole file is sent. It is
  // still the plain form although the client takes br, because the request carried a Range.
  EXPECT_EQ(changed->rec.status, 200);
  EXPECT_EQ(changed->rec.text, "console.log('core');");

  // A client that refuses the plain bytes gets the compressed ones whole: a
  // piece of a compressed stream cannot be decoded.
  auto whole = get(h, "/core.js", {{"Accept-Encoding", "br, identity;q=0"}, {"Range", "bytes=0-2"}});
  EXPECT_EQ(whole->rec.status, 200);
  EXPECT_EQ(whole->rec.text, "BR-core");
  EXPECT_EQ(whole->rec.headers.get("Content-Encoding"), "br");
  EXPECT_FALSE(whole->rec.headers.has("Content-Range"));
  // Without Accept-Ranges the reply does not invite the client to ask for pieces of this form.
  EXPECT_FALSE(whole->rec.headers.has("Accept-Ranges"));
}

// The front end as the build embedded it: the large files come compressed
// both ways, and every compressed form holds exactly the plain file.
TEST(EmbeddedFrontEnd, CompressedFormsHoldThePlainFiles) {
  // Keyed by name, so where both trees hold a name the entry of the later tree is the one kept.
  // The pointers refer into the lists themselves, so no file content is copied.
  std::map<std::string, const web::EmbeddedFile*> seen;
  for (const auto* tree : {&web::CoreStaticFiles(), &web::HostingStaticFiles()}) {
    for (const auto& f : *tree) seen[std::string(f.name)] = &f;
  }
  for (const char* name : {"index.html", "core.js", "app.css", "product.js", "theme.css"}) {
    // Must come before the lookups below: operator[] on a missing name would insert a null
    // pointer, which would then be dereferenced.
    ASSERT_TRUE(seen.count(name)) << name;
    EXPECT_FALSE(seen[name]->gzip.empty()) << name;
    EXPECT_FALSE(seen[name]->brotli.empty()) << name;
  }
  for (const auto& [name, f] : seen) {
    if (!f->gzip.empty()) {
      // Strictly smaller, so a compressed form that saves nothing fails the test.
      EXPECT_LT(f->gzip.size(), f->content.size()) << name;
      EXPECT_EQ(testenv::Gunzip(f->gzip), std::string(f->content)) << name;
    }
    if (!f->brotli.empty()) {
      EXPECT_LT(f->brotli.size(), f->content.size()) << name;
      EXPECT_EQ(testenv::Unbrotli(f->brotli), std::string(f->content)) << name;
    }
  }
}

TEST(ServeContent, ByteRanges) {
  const std::string content = "0123456789";
  web::Handler h = [&](web::Request& r, web::Response& w) {
    web::ServeContent(r, w, content, web::ContentMeta{"text/plain; charset=utf-8", "\"v1\"", 0});
  };
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* contentRange;
  };
  const Case cases[] = {
      {"bytes=0-4", 206, "01234", "bytes 0-4/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=5-", 206, "56789", "bytes 5-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=-100", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=10-20", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=abc", 416, "invalid range\n", ""},
      {"bytes=5-2", 416, "invalid range\n", ""},
      {"items=0-1", 416, "invalid range\n", ""},
      {"bytes=0-9,0-9", 200, "0123456789", ""},  // asking for more than the whole
  };
  for (const Case& c : cases) {
    auto r = get(h, "/x", {{"Range", c.range}});
    EXPECT_EQ(r->rec.status, c.status) << c.range;
    EXPECT_EQ(r->rec.text, c.body) << c.range;
    EXPECT_EQ(r->rec.headers.get("Content-Range"), c.contentRange) << c.range;
    if (c.status == 206) {
      EXPECT_EQ(r->rec.contentLength, static_cast<int64_t>(std::strlen(c.body))) << c.range;
    }
  }

  auto multi = get(h, "/x", {{"Range", "bytes=0-1,5-6"}});
  EXPECT_EQ(multi->rec.status, 206);
  const std::string type = multi->rec.headers.get("Content-Type");
  // rfind with position 0 can match at the start alone, so this is a prefix test.
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  // The boundary is not known beforehand, so it is taken from the header. The comparison below
  // then also proves that header and body use the same one.
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(multi->rec.text, "--" + boundary + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01" +
                                 "\r\n--" + boundary + "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56" +
                                 "\r\n--" + boundary + "--\r\n");
  // The length covers the boundaries and part headers too, not just the four content bytes.
  EXPECT_EQ(multi->rec.contentLength, static_cast<int64_t>(multi->rec.text.size()));

  EXPECT_EQ(get(h, "/x", {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}})->rec.status, 206);
  EXPECT_EQ(get(h, "/x", {{"Range", "bytes=0-1"}, {"If-Range", "\"v0\""}})->rec.status, 200) << "changed since";
  EXPECT_EQ(get(h, "/x", {{"Range", "bytes=0-1"}})->rec.headers.get("Accept-Ranges"), "bytes");
}

TEST(ContentTypes, ByExtension) {
  struct Case {
    const char* name;
    const char* type;
  };
  // Upper case makes no difference, as shot.JPG shows, and the last extension decides:
  // backup.tar.gz counts as gz. Names with no extension or an unknown one get the general binary
  // type.
  const Case cases[] = {
      {"app.js", "text/javascript; charset=utf-8"},
      {"theme.css", "text/css; charset=utf-8"},
      {"logo.svg", "image/svg+xml"},
      {"index.html", "text/html; charset=utf-8"},
      {"data.json", "application/json"},
      {"shot.png", "image/png"},
      {"shot.JPG", "image/jpeg"},
      {"favicon.ico", "image/vnd.microsoft.icon"},
      {"font.woff2", "font/woff2"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"backup.tar.gz", "application/gzip"},
      {"/var/lib/x/archive.zip", "application/zip"},
      {"README", "application/octet-stream"},
      {"strange.xyz", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(web::ContentTypeByName(c.name), c.type) << c.name;
}

TEST(ServeFile, StreamsFromDisk) {
  testenv::TempDir dir;
  std::string content;
  // 300 KiB is enough for the file to go out in more than one chunk, which is checked below. The
  // alphabet repeats every 26 bytes, so most shifts of a range would show.
  for (int i = 0; i < 300 * 1024; ++i) content.push_back(static_cast<char>('a' + i % 26));
  const std::string path = dir.sub("backup.tar.gz");
  testenv::WriteText(path, content);
  web::Handler h = [&](web::Request& r, web::Response& w) {
    web::ServeFileOptions opts;
    opts.downloadName = "Sicherung \"März\".tar.gz";
    // ASSERT needs a function that returns nothing, which this lambda is; a failure leaves the
    // lambda, not the whole test.
    ASSERT_FALSE(web::ServeFile(r, w, path, opts));
  };

  auto whole = get(h, "/d");
  EXPECT_EQ(whole->rec.status, 200);
  EXPECT_EQ(whole->rec.contentLength, static_cast<int64_t>(content.size()));
  EXPECT_EQ(whole->rec.text, content);
  EXPECT_GT(whole->rec.chunks.size(), 1u) << "the file goes out in pieces";
  EXPECT_EQ(whole->rec.headers.get("Content-Type"), "application/gzip");
  // The plain filename replaces each quote and each non-ASCII byte with an underscore. The letter
  // ä is two bytes in UTF-8, C3 A4, hence two underscores in M__rz. The filename* form keeps the
  // real name, percent-encoded byte by byte.
  EXPECT_EQ(whole->rec.headers.get("Content-Disposition"),
            "attachment; filename=\"Sicherung _M__rz_.tar.gz\"; filename*=UTF-8''Sicherung%20%22M%C3%A4rz%22.tar.gz");
  const std::string lastModified = whole->rec.headers.get("Last-Modified");
  EXPECT_FALSE(lastModified.empty());
  EXPECT_FALSE(whole->rec.headers.get("ETag").empty());

  auto part = get(h, "/d", {{"Range", "bytes=1000-1009"}});
  EXPECT_EQ(part->rec.status, 206);
  // The range includes both ends, so 1000-1009 is 10 bytes; 1000 % 26 is 12, so the piece runs
  // from m to v.
  EXPECT_EQ(part->rec.text, content.substr(1000, 10));

  // Sending back the server's own date means nothing is newer, hence 304. The 1970 date is older
  // than the file, so the full reply comes.
  EXPECT_EQ(get(h, "/d", {{"If-Modified-Since", lastModified}})->rec.status, 304);
  EXPECT_EQ(get(h, "/d", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}})->rec.status, 200);

  auto head = get(h, "/d", {}, "HEAD");
  EXPECT_EQ(head->rec.contentLength, static_cast<int64_t>(content.size()));
  EXPECT_TRUE(head->rec.text.empty());
}

TEST(ServeFile, RefusesWhatIsNoPlainFile) {
  testenv::TempDir dir;
  testenv::WriteText(dir.sub("real"), "x");
  // The link leads to a good regular file, so a refusal can only be about the link itself.
  ASSERT_EQ(::symlink(dir.sub("real").c_str(), dir.sub("link").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.sub("folder").c_str(), 0755), 0);
  struct Case {
    std::string path;
    bool notExist;
  };
  // Just the missing path may count as "does not exist". The link and the folder are there, so
  // they must fail with a different error that a caller can tell apart.
  const Case cases[] = {{dir.sub("missing"), true}, {dir.sub("link"), false}, {dir.sub("folder"), false}};
  for (const Case& c : cases) {
    ResponseRecorder rec;
    web::Request r = MakeRequest("GET", "/d");
    web::Response w(&rec);
    base::Error e = web::ServeFile(r, w, c.path);
    EXPECT_TRUE(e) << c.path;
    EXPECT_EQ(base::IsNotExist(e), c.notExist) << c.path << ": " << e.text();
    EXPECT_FALSE(w.headerWritten()) << "the caller answers in its own format";
    // No reply has been started on the recorder either, so the error came before any output.
    EXPECT_EQ(rec.starts, 0);
  }
}

}  // namespace
