/*
 * Drives web::Request and web::Response in memory, with no socket involved. The request tests fill
 * in header lines, query, remote address or body source by hand and check what the accessors make
 * of them. In the response tests a ResponseRecorder stands in for the layer below and counts
 * starts, chunks, flushes and finishes. That makes visible when a Response stops collecting and
 * starts sending, which decides whether the length is known and whether a reset is still possible.
 * Errors convert to true, so EXPECT_FALSE around write, flush or finish means success.
 */
#include "web/message.h"

#include <gtest/gtest.h>

#include "support/response_recorder.h"

namespace {

using testenv::PieceSource;
using testenv::ResponseRecorder;

// The Cookie lines are searched in order and the first well-formed pair with the exact name wins.
// A malformed pair is passed over without ending the search. The result keeps "present but empty"
// ("") apart from "absent" (nullopt).
TEST(Request, CookiesAsGoReadsThem) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"among others", {"a=1; kovra_session=abc; b=2"}, "abc"},
      {"the first of two", {"kovra_session=first; kovra_session=second"}, "first"},
      {"in a second Cookie line", {"x=1", "kovra_session=z"}, "z"},
      {"quoted", {"kovra_session=\"q\""}, "q"},
      {"a bad byte skips the pair", {"kovra_session=ba\\d; kovra_session=good"}, "good"},
      {"a quote inside skips the pair", {"kovra_session=a\"b"}, std::nullopt},
      {"without value", {"kovra_session"}, ""},
      {"blanks around the name", {"  kovra_session =v"}, "v"},
      {"names are case-sensitive", {"KOVRA_SESSION=x"}, std::nullopt},
      {"absent", {"other=1"}, std::nullopt},
      {"no header", {}, std::nullopt},
      {"empty pairs", {";;kovra_session=t;;"}, "t"},
  };
  for (const Case& c : cases) {
    web::Request r;
    // Added rather than set, so that a case with two Cookie lines really has both in the request.
    for (const auto& l : c.lines) r.headers.add("Cookie", l);
    EXPECT_EQ(r.cookie("kovra_session"), c.want) << c.name;
  }
}

TEST(Request, QueryAsGoParsesIt) {
  web::Request r;
  // In q the plus becomes a blank and %21 an exclamation mark. Both flag and e= count as present
  // with an empty value. query() returns "" for those and for a missing key alike, so only
  // queryValues() can tell them apart.
  r.rawQuery = "a=1&b=2&a=3&q=hello+world%21&x=%zz&k;=v&flag&e=";
  EXPECT_EQ(r.query("a"), "1");
  EXPECT_EQ(r.queryValues("a"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(r.query("q"), "hello world!");
  EXPECT_TRUE(r.queryValues("x").empty()) << "a bad escape drops the pair";
  EXPECT_TRUE(r.queryValues("k;").empty()) << "a semicolon drops the pair";
  EXPECT_EQ(r.queryValues("flag"), (std::vector<std::string>{""}));
  EXPECT_EQ(r.queryValues("e"), (std::vector<std::string>{""}));
  EXPECT_EQ(r.query("missing"), "");
}

// The port is cut off only where there is one. Cutting a bare IPv6 address at its last colon would
// turn 2001:db8::1 into 2001:db8:, so it has to come back whole. Brackets go only together with a
// port.
TEST(Request, ClientIPIsTheHostPart) {
  struct Case {
    const char* remote;
    const char* want;
  };
  const Case cases[] = {
      {"203.0.113.5:51234", "203.0.113.5"},
      {"[2001:db8::1]:51234", "2001:db8::1"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0"},
      {"2001:db8::1", "2001:db8::1"},  // no port: taken whole
      {"203.0.113.5", "203.0.113.5"},
      {"[2001:db8::1]", "[2001:db8::1]"},
      {"", ""},
  };
  for (const Case& c : cases) {
    web::Request r;
    r.remoteAddr = c.remote;
    EXPECT_EQ(r.clientIP(), c.want) << c.remote;
  }
}

// The limit is inclusive: 10 bytes pass a limit of 10, 11 do not. No Content-Length is set here,
// so the excess can only show while the bytes are being read.
TEST(Request, BodyLimit) {
  struct Case {
    const char* name;
    size_t size;
    size_t limit;
    bool ok;
  };
  const Case cases[] = {
      {"exactly the limit", 10, 10, true},
      {"one byte over", 11, 10, false},
      {"empty", 0, 10, true},
      {"far over", 5000, 100, false},
  };
  for (const Case& c : cases) {
    PieceSource src(std::string(c.size, 'b'), 3);
    web::Request r;
    r.bodyLimit = c.limit;
    r.setBodySource(&src);
    auto all = r.readAll();
    EXPECT_EQ(all.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(all.value.size(), c.size) << c.name;
    } else {
      EXPECT_EQ(all.err.text(), "Anfrage zu groß") << c.name;
      // The failure has to be remembered and returned before the buffer is touched, since a null
      // pointer is passed for one byte.
      EXPECT_TRUE(r.readBody(nullptr, 1).err) << "stays failed: " << c.name;
    }
  }
}

TEST(Request, DeclaredLengthOverTheLimitFailsBeforeReading) {
  PieceSource src(std::string(100, 'x'), 100);
  web::Request r;
  r.bodyLimit = 10;
  r.headers.set("Content-Length", "100");
  r.setBodySource(&src);
  char buf[64];
  auto got = r.readBody(buf, sizeof buf);
  EXPECT_TRUE(got.err);
  // Had readBody filled its 64 bytes from the source, 36 of the 100 would be left and this read
  // would come back short.
  EXPECT_EQ(src.read(buf, sizeof buf).value, 64u) << "nothing was taken from the connection";
}

// Without a header the length is 0, not unknown. Transfer-Encoding overrides a Content-Length that
// is still set: 42 turns into -1, the mark for a length not known in advance.
TEST(Request, ContentLength) {
  web::Request r;
  EXPECT_EQ(r.contentLength(), 0);
  r.headers.set("Content-Length", "42");
  EXPECT_EQ(r.contentLength(), 42);
  r.headers.set("Transfer-Encoding", "chunked");
  EXPECT_EQ(r.contentLength(), -1);
}

TEST(Response, SmallBodiesGoOutWithTheirLength) {
  ResponseRecorder rec;
  web::Response w(&rec);
  w.header().set("Content-Type", "text/plain");
  EXPECT_FALSE(w.write("hello "));
  EXPECT_FALSE(w.write("world"));
  EXPECT_EQ(rec.starts, 0) << "collected, nothing sent yet";
  EXPECT_FALSE(w.finish());
  EXPECT_EQ(rec.starts, 1);
  EXPECT_EQ(rec.status, 200);
  // 6 bytes from the first write and 5 from the second. The sum is known because sending waited
  // for finish(), and both writes go out as one chunk.
  EXPECT_EQ(rec.contentLength, 11);
  EXPECT_EQ(rec.text, "hello world");
  EXPECT_EQ(rec.chunks.size(), 1u);
  EXPECT_EQ(rec.finishes, 1);
  EXPECT_EQ(rec.headers.get("Content-Type"), "text/plain");
  EXPECT_FALSE(w.finish()) << "a second finish does nothing";
  EXPECT_EQ(rec.finishes, 1);
}

// One piece of 40 KiB still fits the buffer, two with 80 KiB do not. Once streaming starts the
// total can't be known, so the length is given as -1.
TEST(Response, LargeBodiesStream) {
  ResponseRecorder rec;
  web::Response w(&rec);
  const std::string piece(40 * 1024, 'x');
  EXPECT_FALSE(w.write(piece));
  EXPECT_EQ(rec.starts, 0);
  EXPECT_FALSE(w.write(piece));  // past the buffer: streaming starts
  EXPECT_EQ(rec.starts, 1);
  EXPECT_EQ(rec.contentLength, -1);
  EXPECT_FALSE(w.write(piece));
  EXPECT_FALSE(w.finish());
  // All 120 KiB arrive, so the piece collected before streaming began was sent first and not lost.
  EXPECT_EQ(rec.text.size(), 3 * piece.size());
  EXPECT_EQ(rec.finishes, 1);
  EXPECT_GE(rec.chunks.size(), 2u);
}

// A flush gives up the chance to compute a length: 11 bytes would fit the buffer easily, but more
// may follow, so the length is -1.
TEST(Response, FlushStartsStreamingAtOnce) {
  ResponseRecorder rec;
  web::Response w(&rec);
  EXPECT_FALSE(w.write("progress 1\n"));
  EXPECT_FALSE(w.flush());
  EXPECT_EQ(rec.starts, 1);
  EXPECT_EQ(rec.contentLength, -1);
  EXPECT_EQ(rec.flushes, 1);
  EXPECT_EQ(rec.text, "progress 1\n");
}

TEST(Response, DeclaredLength) {
  {
    ResponseRecorder rec;
    web::Response w(&rec);
    w.header().set("Content-Length", "200000");
    const std::string piece(50000, 'y');
    // Four times 50000 bytes reach the declared 200000 exactly, which leaves no room for the extra
    // byte below.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(w.write(piece));
    EXPECT_EQ(rec.contentLength, 200000) << "a declared length streams without chunks";
    EXPECT_FALSE(rec.headers.has("Content-Length")) << "framing is the layer's business";
    EXPECT_TRUE(w.write("z")) << "more than declared is refused";
    // The refused byte was never counted, so the body still matches its declared length and the
    // response ends normally.
    EXPECT_FALSE(w.finish());
    EXPECT_FALSE(rec.aborted);
  }
  {
    // Nothing to count: the body goes to the layer as it comes.
    ResponseRecorder rec;
    web::Response w(&rec);
    w.header().set("Content-Length", "4");
    EXPECT_FALSE(w.write("ab"));
    // Two bytes are far below the buffer size, yet sending starts at once, because the length
    // comes from the header and needn't be counted.
    EXPECT_EQ(rec.starts, 1);
    EXPECT_EQ(rec.contentLength, 4);
    EXPECT_EQ(rec.text, "ab");
    EXPECT_FALSE(w.write("cd"));
    EXPECT_FALSE(w.finish());
    EXPECT_EQ(rec.chunks, (std::vector<std::string>{"ab", "cd"}));
    EXPECT_EQ(rec.finishes, 1);
  }
  {
    ResponseRecorder rec;
    web::Response w(&rec);
    w.header().set("Content-Length", "10");
    EXPECT_FALSE(w.write("short"));
    // Only 5 of 10 bytes were written. finish() reports the error and aborts the layer instead of
    // finishing it.
    EXPECT_TRUE(w.finish());
    EXPECT_TRUE(rec.aborted) << "a short body must not pass for whole";
    EXPECT_EQ(rec.finishes, 0);
  }
}

// For HEAD the body is counted as usual but not passed on. The 12 bytes of the small JSON line
// give the length. A body of 100 KiB outgrows the buffer, so its length stays unknown just as
// without HEAD.
TEST(Response, HeadKeepsHeadersAndLengthButNoBody) {
  {
    ResponseRecorder rec;
    web::Response w(&rec, true);
    w.header().set("Content-Type", "application/json");
    EXPECT_FALSE(w.write("{\"ok\":true}\n"));
    EXPECT_FALSE(w.finish());
    EXPECT_EQ(rec.contentLength, 12);
    EXPECT_TRUE(rec.chunks.empty());
    EXPECT_EQ(rec.headers.get("Content-Type"), "application/json");
  }
  {
    ResponseRecorder rec;
    web::Response w(&rec, true);
    EXPECT_FALSE(w.write(std::string(100 * 1024, 'h')));
    EXPECT_FALSE(w.finish());
    EXPECT_EQ(rec.contentLength, -1);
    EXPECT_TRUE(rec.chunks.empty());
  }
}

// The first status set is the one that counts. A 304 has no body, so write() returns an error, but
// that doesn't spoil the response: finish() still succeeds.
TEST(Response, StatusRules) {
  ResponseRecorder rec;
  web::Response w(&rec);
  w.writeHeader(304);
  w.writeHeader(200);  // ignored like a repeated WriteHeader
  EXPECT_EQ(w.status(), 304);
  EXPECT_TRUE(w.write("not allowed"));
  EXPECT_FALSE(w.finish());
  EXPECT_EQ(rec.status, 304);
  EXPECT_TRUE(rec.chunks.empty());

  ResponseRecorder rec2;
  web::Response w2(&rec2);
  EXPECT_FALSE(w2.finish());
  EXPECT_EQ(rec2.status, 200) << "a handler that wrote nothing answers 200";
  EXPECT_EQ(rec2.contentLength, 0);
}

TEST(Response, ResetOnlyBeforeAnythingWasSent) {
  ResponseRecorder rec;
  web::Response w(&rec);
  w.header().set("X-A", "1");
  w.writeHeader(201);
  (void)w.write("abc");
  // Three bytes are still in the buffer, so status, headers and body can all be dropped. A status
  // of 0 means none has been chosen yet.
  EXPECT_TRUE(w.reset());
  EXPECT_EQ(w.status(), 0);
  EXPECT_FALSE(w.header().has("X-A"));
  (void)w.write(std::string(70 * 1024, 'a'));
  // 70 KiB outgrew the buffer and the start of the response is already out, so it can't be taken
  // back.
  EXPECT_FALSE(w.reset());
}

TEST(HTTPDate, FormatsAndParsesTheThreeForms) {
  EXPECT_EQ(web::HTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(web::HTTPDate(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(web::ParseHTTPDate("Mon, 02 Jan 2006 15:04:05 GMT"), 1136214245);
  // The older form has a two-digit year, and 06 is read as 2006. The asctime form below names no
  // zone and is taken as GMT. All three give the same second.
  EXPECT_EQ(web::ParseHTTPDate("Monday, 02-Jan-06 15:04:05 GMT"), 1136214245);
  EXPECT_EQ(web::ParseHTTPDate("Mon Jan  2 15:04:05 2006"), 1136214245);
  // Each of these must give nullopt rather than a guessed time: another zone name, day 32 and an
  // unknown weekday are refused although the rest is well formed.
  for (const char* bad : {"", "yesterday", "Mon, 02 Jan 2006 15:04:05 UTC", "Mon, 32 Jan 2006 15:04:05 GMT",
                          "Xyz, 02 Jan 2006 15:04:05 GMT"}) {
    EXPECT_EQ(web::ParseHTTPDate(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(web::StatusText(404), "Not Found");
  EXPECT_EQ(web::StatusText(599), "");
}

}  // namespace
