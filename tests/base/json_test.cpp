/*
 * Checks how C++ values are written as JSON and read back, mostly through one struct whose
 * jsonFields() table names its members. Marshal, MarshalIndent and Object are compared byte for
 * byte, as member order, escapes and number forms are part of the contract. Reading is tested in
 * two strengths: Unmarshal wants the whole text to be one value, while UnmarshalFirst stops after
 * the first. Both return an error that is true on failure, so ASSERT_FALSE means success. The last
 * test covers MemberText, which cuts one member out of a text without rewriting it.
 */
#include "base/json.h"
#include "base/json_member.h"

#include <gtest/gtest.h>

namespace json = base::json;

namespace {

struct Inner {
  std::string Name;
  static constexpr auto jsonFields() { return std::tuple{json::field("name", &Inner::Name)}; }
};

// Holds the kinds of member the tests need. Text, number, flag and list appear twice, once written
// in any case and once left out when empty, so one value shows both rules side by side.
struct Sample {
  std::string Text;
  int64_t Count = 0;
  bool Flag = false;
  std::string Maybe;
  int64_t MaybeNum = 0;
  bool MaybeFlag = false;
  std::vector<std::string> List;
  std::vector<std::string> MaybeList;
  std::map<std::string, std::string> Map;
  std::optional<Inner> Child;
  base::Time When;
  double Ratio = 0;

  // The order of this table, not that of the declarations, is the order of the output. Changing an
  // entry here changes the expected texts of several tests below.
  static constexpr auto jsonFields() {
    using S = Sample;
    return std::tuple{json::field("text", &S::Text),          json::field("count", &S::Count),
                      json::field("flag", &S::Flag),          json::omitEmpty("maybe", &S::Maybe),
                      json::omitEmpty("maybe_num", &S::MaybeNum), json::omitEmpty("maybe_flag", &S::MaybeFlag),
                      json::field("list", &S::List, json::NullWhenEmpty), json::omitEmpty("maybe_list", &S::MaybeList),
                      json::field("map", &S::Map),            json::omitEmpty("child", &S::Child),
                      json::field("when", &S::When),          json::field("ratio", &S::Ratio)};
  }
};

TEST(JSONWrite, OmitRulesOrderAndZeroTime) {
  Sample s;
  // With everything empty, the omitEmpty members vanish, but a plain member is written even when
  // zero. The list becomes null because of NullWhenEmpty, while the map, which lacks that option,
  // is written as {}.
  EXPECT_EQ(json::Marshal(s),
            R"({"text":"","count":0,"flag":false,"list":null,"map":{},"when":"0001-01-01T00:00:00Z","ratio":0})");
  s.Maybe = "x";
  s.MaybeNum = -3;
  s.MaybeFlag = true;
  s.List = {"a"};
  s.MaybeList = {"b"};
  // The keys are given out of order on purpose. They are written sorted by byte value, which puts
  // "B" (0x42) before "a" (0x61).
  s.Map = {{"b", "2"}, {"a", "1"}, {"B", "0"}};
  s.Child = Inner{"c"};
  s.Ratio = 5;
  EXPECT_EQ(json::Marshal(s),
            R"({"text":"","count":0,"flag":false,"maybe":"x","maybe_num":-3,"maybe_flag":true,"list":["a"],)"
            R"("maybe_list":["b"],"map":{"B":"0","a":"1","b":"2"},"child":{"name":"c"},)"
            R"("when":"0001-01-01T00:00:00Z","ratio":5})");
}

TEST(JSONWrite, Escapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The characters <, > and & are escaped although JSON does not require it, as are U+2028 and
  // U+2029. Bytes that are not valid UTF-8 are replaced one by one: the last case has the first
  // two of the three bytes of "€" and gives two replacements. Valid text beyond ASCII stays as it
  // is.
  const Case cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\nnext\ttab\r\\", R"("line\nnext\ttab\r\\")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"ok \xff\xfe end", R"("ok \ufffd\ufffd end")"},
      {"Grüße €", "\"Grüße €\""},
      {"\xe2\x82", R"("\ufffd\ufffd")"},  // a cut-off sequence: each byte replaced
  };
  for (const auto& c : cases) EXPECT_EQ(json::Marshal(c.in), c.out) << c.in;
}

TEST(JSONWrite, Numbers) {
  EXPECT_EQ(json::Marshal(5.0), "5");
  EXPECT_EQ(json::Marshal(0.1), "0.1");
  EXPECT_EQ(json::Marshal(-2.5), "-2.5");
  EXPECT_EQ(json::Marshal(1e21), "1e+21");
  EXPECT_EQ(json::Marshal(1e-7), "1e-7");
  EXPECT_EQ(json::Marshal(123456789.0), "123456789");
  // This is -(2^53 + 1), which a double cannot hold, so the exact digits show that integers are
  // not written by way of a double. The next line does the same for the largest uint64_t.
  EXPECT_EQ(json::Marshal(int64_t{-9007199254740993}), "-9007199254740993");
  EXPECT_EQ(json::Marshal(uint64_t{18446744073709551615ULL}), "18446744073709551615");
}

// Shortest digits that read back to the same number, laid out without an
// exponent from 1e-6 up to 1e21.
TEST(JSONWrite, FloatsShortestDigits) {
  // Digits beyond those needed are filled with zeros: 2^63 is 9223372036854775808, but
  // 9223372036854776000 already reads back to the same double. The pairs near 1e21 and 1e-6 mark
  // where the exponent form begins, and minus zero keeps its sign.
  struct Case {
    double v;
    const char* out;
  } cases[] = {
      {9223372036854775808.0, "9223372036854776000"},     // 2^63
      {9.999999999999999e20, "999999999999999900000"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {9007199254740992.0, "9007199254740992"},           // 2^53
      {9007199254740994.0, "9007199254740994"},
      {1e16, "10000000000000000"},
      {123.456, "123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.000001, "0.000001"},
      {0.0000015, "0.0000015"},
      {-1234.5e-3, "-1.2345"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1e21, "1e+21"},
      {9.99999999999e-7, "9.99999999999e-7"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::FormatFloat(c.v), c.out) << c.out;
}

TEST(JSONWrite, IndentLikeTheStoreFile) {
  Sample s;
  s.List = {"a", "b"};
  // Each level is indented by two spaces, an empty map stays on one line as {}, and no line end
  // follows the last brace.
  EXPECT_EQ(json::MarshalIndent(s),
            "{\n  \"text\": \"\",\n  \"count\": 0,\n  \"flag\": false,\n  \"list\": [\n    \"a\",\n    \"b\"\n  ],\n"
            "  \"map\": {},\n  \"when\": \"0001-01-01T00:00:00Z\",\n  \"ratio\": 0\n}");
}

TEST(JSONWrite, ObjectAndRaw) {
  json::Object o;
  // Set in the order ok, job, data but expected back sorted by key, so callers cannot choose the
  // order. The raw part is placed in the object as JSON, not as a quoted string.
  o.set("ok", true).set("job", std::string("1-2")).setRaw("data", json::Raw(R"({"a":1})"));
  EXPECT_EQ(json::Marshal(o), R"({"data":{"a":1},"job":"1-2","ok":true})");
  // An empty Raw has no text of its own; writing null keeps the surrounding output valid JSON.
  EXPECT_EQ(json::Marshal(json::Raw()), "null");
}

TEST(JSONRead, CaseInsensitiveExactWinsUnknownIgnoredNullKeeps) {
  Sample s;
  s.Text = "keep";
  s.Count = 7;
  // A null leaves the member as it was, so "keep" survives although TEXT matches the field. An
  // unknown member is skipped together with its whole value.
  ASSERT_FALSE(json::Unmarshal(R"({"TEXT":null,"COUNT":3,"unknown":[1,2],"Flag":true,"map":{"k":"v"}})", s));
  EXPECT_EQ(s.Text, "keep");
  EXPECT_EQ(s.Count, 3);
  EXPECT_TRUE(s.Flag);
  EXPECT_EQ(s.Map.at("k"), "v");

  struct Two {
    std::string Lower, Upper;
    static constexpr auto jsonFields() {
      // "Name" comes first on purpose. The input "name" would match it without regard to case, but
      // has to go to the second field, which matches exactly. "NAME" matches neither exactly and
      // goes to the first.
      return std::tuple{json::field("Name", &Two::Upper), json::field("name", &Two::Lower)};
    }
  } two;
  ASSERT_FALSE(json::Unmarshal(R"({"name":"l","NAME":"u"})", two));
  EXPECT_EQ(two.Lower, "l");   // exact match
  EXPECT_EQ(two.Upper, "u");   // first field matching without case
}

TEST(JSONRead, WrongTypesAreErrors) {
  // There is no conversion between types: a number in quotes is not a number, and a fraction does
  // not fit an integer. 9223372036854775808 is 2^63, one more than int64_t can hold.
  const char* bad[] = {
      R"({"count":1.5})", R"({"count":true})", R"({"count":"3"})", R"({"text":5})",
      R"({"flag":"true"})", R"({"list":"a"})", R"({"when":"gestern"})", R"({"count":9223372036854775808})",
      R"({"map":[]})",   R"([1])",
  };
  for (const char* in : bad) {
    Sample s;
    EXPECT_TRUE(json::Unmarshal(in, s)) << in;
  }
  int32_t small = 0;
  // The range is that of the target type: 2147483647 is the largest int32_t, and one more is an
  // error, not a wrapped value.
  EXPECT_TRUE(json::Unmarshal("2147483648", small));
  EXPECT_FALSE(json::Unmarshal("2147483647", small));
  EXPECT_EQ(small, 2147483647);
  uint8_t byte = 0;
  EXPECT_TRUE(json::Unmarshal("-1", byte));
}

TEST(JSONRead, AWrongTypeKeepsEverythingElseThatCouldBeRead) {
  Sample s;
  s.Flag = true;
  // An error does not stop the reading. "count" fails first and gives the message, yet text and
  // ratio after it are still filled in. Elements of the wrong type keep their place as empty
  // strings, so "c" remains the third entry of the list and "y" remains a key of the map.
  base::Error e = json::Unmarshal(
      R"({"count":"drei","flag":"ja","list":["a",2,"c"],"map":{"x":"1","y":2},"text":"bleibt","ratio":0.5})", s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text().rfind("count: ", 0), 0u) << e.text();  // the first one met
  EXPECT_EQ(s.Count, 0);
  EXPECT_TRUE(s.Flag);  // left as it was
  EXPECT_EQ(s.List, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(s.Map, (std::map<std::string, std::string>{{"x", "1"}, {"y", ""}}));
  EXPECT_EQ(s.Text, "bleibt");
  EXPECT_EQ(s.Ratio, 0.5);
}

TEST(JSONRead, TrailingBytesOnlyWhereAllowed) {
  Sample s;
  EXPECT_TRUE(json::Unmarshal(R"({"count":1} tail)", s));
  // Reading ends with the closing brace, so the unfinished object in the tail is not even looked
  // at.
  EXPECT_FALSE(json::UnmarshalFirst(R"({"count":2} tail {)", s));
  EXPECT_EQ(s.Count, 2);
  EXPECT_FALSE(json::UnmarshalFirst("  \"x\"garbage", s.Text));
  EXPECT_EQ(s.Text, "x");
  // There has to be one complete value: empty input and a value that breaks off are errors here
  // too.
  EXPECT_TRUE(json::UnmarshalFirst("", s));
  EXPECT_TRUE(json::UnmarshalFirst("{\"count\":", s));
  // White space around the value is not a trailing rest, so the strict form accepts it.
  EXPECT_FALSE(json::Unmarshal("  {\"count\":4}\n", s));
}

TEST(JSONRead, InvalidUTF8BecomesReplacement) {
  std::string text;
  // The literal is split because "b" is a hex digit: written in one piece, the escape would take
  // it in as part of \xff.
  ASSERT_FALSE(json::Unmarshal("\"a\xff" "b\"", text));
  EXPECT_EQ(text, "a\xef\xbf\xbd" "b");
}

// An escaped surrogate without its other half reads as U+FFFD; a proper
// pair is one code point.
TEST(JSONRead, LoneSurrogatesBecomeReplacement) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {R"("\ud800")", fffd},
      {R"("\udc00")", fffd},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("x\uDBFFy")", "x" + fffd + "y"},
      {R"("\udc00\ud800")", fffd + fffd},
      {R"("\ud800\ud800\udc00")", fffd + "\xf0\x90\x80\x80"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xf4\x8f\xbf\xbf"},
      {R"("\ud800\n")", fffd + "\n"},
      {R"("a\\ud800")", R"(a\ud800)"},  // an escaped backslash, no escape after it
      {R"("\\\ud800")", "\\" + fffd},
  };
  for (const auto& c : cases) {
    std::string text;
    ASSERT_FALSE(json::Unmarshal(c.in, text)) << c.in;
    EXPECT_EQ(text, c.out) << c.in;
  }

  // In a request body, among other members and in a key.
  Sample s;
  ASSERT_FALSE(json::UnmarshalFirst(R"({"text":"a\udc00","count":2,"map":{"\ud800":"\ude00"}})", s));
  EXPECT_EQ(s.Text, "a" + fffd);
  EXPECT_EQ(s.Count, 2);
  EXPECT_EQ(s.Map, (std::map<std::string, std::string>{{fffd, fffd}}));
  // A broken escape is still refused.
  std::string text;
  // Too few hex digits make the escape itself malformed, which is an error and not a case for
  // replacement, even after a lone half.
  EXPECT_TRUE(json::Unmarshal(R"("\ud80")", text));
  EXPECT_TRUE(json::Unmarshal(R"("\ud800\u12")", text));
}

// The whole text is one value: neither a NUL byte nor a byte-order mark
// lets anything through.
TEST(JSONRead, NulAndByteOrderMarkAreNotJSON) {
  using namespace std::string_literals;
  // The s suffix keeps the whole literal, NUL bytes included. As plain C strings these inputs
  // would end at the first NUL, and some would then be valid JSON.
  const std::string strict[] = {
      "{\"text\":\"x\"}\0{\"count\":9}"s,
      "{\"text\":\"x\"}\0"s,
      "\0{}"s,
      "{\"count\":\0 1}"s,
      "{\"text\":\"a\0b\"}"s,
      "12\0"s,
      "\xef\xbb\xbf{\"count\":1}"s,
      " \xef\xbb\xbf{}"s,
  };
  for (const auto& in : strict) {
    // Raw takes a JSON value of any type, so an error here can only come from the text itself and
    // not from a mismatch with the target.
    json::Raw raw;
    EXPECT_TRUE(json::Unmarshal(in, raw)) << json::Marshal(in);
    EXPECT_TRUE(json::Compact(in).err) << json::Marshal(in);
  }

  // Reading only the first value leaves what follows it alone, as before.
  Sample s;
  // A NUL after the first value belongs to the ignored rest. Before or inside the value it is
  // refused, as the last two checks show for a byte-order mark and a NUL.
  EXPECT_FALSE(json::UnmarshalFirst("{\"count\":3}\0tail"s, s));
  EXPECT_EQ(s.Count, 3);
  int64_t n = 0;
  EXPECT_FALSE(json::UnmarshalFirst("7\0"s, n));
  EXPECT_EQ(n, 7);
  EXPECT_TRUE(json::UnmarshalFirst("\xef\xbb\xbf{}"s, s));
  EXPECT_TRUE(json::UnmarshalFirst("{\"text\":\0}"s, s));
}

TEST(JSONRead, TimesAndRawRoundTrip) {
  Sample s;
  ASSERT_FALSE(json::Unmarshal(R"({"when":"2026-12-15T10:20:30.5+01:00"})", s));
  // 10:20:30.5 at +01:00 is 09:20:30.5 UTC; Unix() gives whole seconds, so the half is dropped.
  // Written back, the time still has its fraction and its own offset.
  EXPECT_EQ(s.When.Unix(), 1797326430);
  EXPECT_EQ(json::Marshal(s.When), R"("2026-12-15T10:20:30.5+01:00")");

  json::Raw raw;
  ASSERT_FALSE(json::Unmarshal(R"( { "b" : [1, 2.5, "<"], "a" : null } )", raw));
  // Reading into Raw does not keep the input's bytes: white space goes, keys are sorted and "<" is
  // escaped. MemberText, tested below, is the one that leaves them alone.
  EXPECT_EQ(raw.text, R"({"a":null,"b":[1,2.5,"\u003c"]})");
}

TEST(JSONRead, DeepNestingIsRefusedNotACrash) {
  // The brackets are balanced, so the text is well formed and only its depth can be the reason for
  // refusal. A parser that calls itself for each level without a limit could run out of stack
  // here.
  std::string deep(200000, '[');
  deep += std::string(200000, ']');
  json::Raw raw;
  EXPECT_TRUE(json::Unmarshal(deep, raw));
}

}  // namespace

namespace {

TEST(JSONMemberText, TheMembersBytesAsTheyStand) {
  // Spaces, escapes and number forms come back untouched, and a quote, comma or brace inside a
  // string does not end the value. Of two members with the same name the last one counts. Only
  // members of the outermost object are found: one in a nested object, inside an array or in a
  // text that breaks off gives no result.
  struct Case {
    std::string text, key;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"ok":true,"data":{"z":1,  "a" : "\u00e4\"}" },"error":"x"})", "data", R"({"z":1,  "a" : "\u00e4\"}" })"},
      {R"( { "data" :[3, 1 ,2] } )", "data", "[3, 1 ,2]"},
      {R"({"data":-1.50e3})", "data", "-1.50e3"},
      {R"({"data":"a,}b","data":null})", "data", "null"},
      {R"({"datas":1,"x":{"data":2}})", "data", std::nullopt},
      {R"({"ok":true})", "data", std::nullopt},
      {R"([{"data":1}])", "data", std::nullopt},
      {R"({"data":)", "data", std::nullopt},
      {"", "data", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = base::json::MemberText(c.text, c.key);
    // Has to hold before the texts are compared: it ends the test if only one side has a value, so
    // the expected value below is there to be read.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(std::string(*got), *c.want) << c.text;
    }
  }
}

}  // namespace
