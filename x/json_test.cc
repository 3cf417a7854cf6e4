/*
 * Exercises the JSON value, parser and writer through their public interface with GoogleTest. The
 * parsing, number and error tests walk tables of cases and put the case's name or text into most
 * failure messages, so one bad row is easy to find. The remaining tests build values in code and
 * check member order, indexed lookup, copies and moves, typed access, equality and appending to a
 * buffer. The tests share no state, so they can run in any order.
 */
#include "x/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace x::json {
namespace {

// Parses and writes back: the compact form of the input.
std::string round_trip(std::string_view text) {
  return to_string(parse(text));
}

struct RoundTripCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(JsonRoundTrip, WritesCompactForm) {
  // Some expected strings are split into two literals because a hex escape takes in every hex
  // digit after it: "\xBD" followed directly by "b" would be read as one longer escape. For the
  // surrogate pair, d83d gives 0x3D << 10 = 0xF400 and de00 gives 0x200; added to 0x10000 that is
  // U+1F600, the bytes F0 9F 98 80. With two high surrogates in a row, the first alone becomes
  // U+FFFD and the second still pairs with the low one after it.
  const RoundTripCase cases[] = {
      {"null", "null", "null"},
      {"booleans", " [true , false] ", "[true,false]"},
      {"whitespace everywhere", "\t{ \"a\" :\r\n1 , \"b\" : [ ] , \"c\" : { } }\n",
       "{\"a\":1,\"b\":[],\"c\":{}}"},
      {"key order kept", R"({"z":1,"a":2,"m":3})", R"({"z":1,"a":2,"m":3})"},
      {"number text kept", "[1.10,1E5,-0,0.0,1e-7,100]", "[1.10,1E5,-0,0.0,1e-7,100]"},
      {"huge exponent kept", "1e400", "1e400"},
      {"big integer kept", "18446744073709551616123", "18446744073709551616123"},
      {"negative integer", "-9223372036854775808", "-9223372036854775808"},
      {"solidus unescaped", R"("a\/b")", R"("a/b")"},
      {"two-character escapes", R"("\"\\\b\f\n\r\t")", R"("\"\\\b\f\n\r\t")"},
      {"other controls as lower-case six-character escapes", R"("\u0001\u001F\u000b")",
       R"("\u0001\u001f\u000b")"},
      {"DEL unchanged", "\"\x7f\"", "\"\x7f\""},
      {"non-ASCII unchanged", "\"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80\"",
       "\"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"escaped non-ASCII decoded", R"("\u00e9\u20AC")", "\"\xC3\xA9\xE2\x82\xAC\""},
      {"surrogate pair decoded", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {"lone high surrogate", R"("a\ud83db")",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"lone low surrogate", R"("\ude00")", "\"\xEF\xBF\xBD\""},
      {"high surrogate at end", R"("\ud83d")", "\"\xEF\xBF\xBD\""},
      {"high surrogate then non-surrogate escape", R"("\ud83d\u0041")",
       "\"\xEF\xBF\xBD"
       "A\""},
      {"two high surrogates", R"("\ud83d\ud83d\ude00")", "\"\xEF\xBF\xBD\xF0\x9F\x98\x80\""},
      {"nul escape", R"("a\u0000b")", R"("a\u0000b")"},
      {"duplicate key: last value, first position", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {"long string with escapes past the vector width",
       "\"" + std::string(40, 'x') + "\\n" + std::string(40, 'y') + "\\\"\"",
       "\"" + std::string(40, 'x') + "\\n" + std::string(40, 'y') + "\\\"\""},
  };
  for (const RoundTripCase& c : cases) {
    EXPECT_EQ(round_trip(c.input), c.expected) << c.name;
    // The compact form is a fixed point.
    EXPECT_EQ(round_trip(c.expected), c.expected) << c.name;
  }
}

struct ErrorCase {
  const char* name;
  // A std::string rather than a C string, so that a case can hold a NUL byte; that one passes its
  // length of 5 explicitly.
  std::string input;
  // Zero-based byte offset that the error must report; it equals the input's length when the input
  // ends too early.
  std::size_t position;
};

TEST(JsonParse, RejectsInvalidInputNamingThePosition) {
  // The offset depends on the kind of error. A bad literal or escape is reported at its first
  // byte, ill-formed UTF-8 at the start of the bad sequence, and a missing digit where the digit
  // should stand. In the long escaped string, the quote, the two-byte escape, 40 letters and one
  // valid three-byte character come first, so the bad byte is at 1 + 2 + 40 + 3 = 46. A string
  // without its closing quote is reported as unterminated at the end of input, even if it also
  // stops inside a UTF-8 sequence.
  const ErrorCase cases[] = {
      {"empty input", "", 0},
      {"only whitespace", "  \n", 3},
      {"trailing garbage", "{} x", 3},
      {"second value", "1 2", 2},
      {"trailing comma in array", "[1,]", 3},
      {"trailing comma in object", R"({"a":1,})", 7},
      {"missing colon", R"({"a" 1})", 5},
      {"unquoted key", "{a:1}", 1},
      {"single quotes", "'a'", 0},
      {"leading zero", "01", 1},
      {"plus sign", "+1", 0},
      {"bare minus", "-", 1},
      {"fraction without digits", "1.", 2},
      {"exponent without digits", "1e+", 3},
      {"leading dot", ".5", 0},
      {"NaN", "NaN", 0},
      {"Infinity", "Infinity", 0},
      {"truncated literal", "tru", 0},
      {"wrong literal", "nul1", 0},
      {"unterminated string", "\"abc", 4},
      {"unterminated array", "[1", 2},
      {"raw line feed in string", "\"a\nb\"", 2},
      {"raw tab in string", "\"a\tb\"", 2},
      {"raw nul in string", std::string("\"a\0b\"", 5), 2},
      {"invalid escape", R"("\x")", 1},
      {"short unicode escape", R"("\u12")", 1},
      {"bad hex digit", R"("ab\u12g4")", 3},
      {"overlong two-byte", "\"\xC0\xAF\"", 1},
      {"overlong three-byte", "\"ab\xE0\x80\xAF\"", 3},
      {"overlong four-byte", "\"\xF0\x80\x80\xAF\"", 1},
      {"encoded surrogate", "\"\xED\xA0\x80\"", 1},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", 1},
      {"truncated sequence", "\"\xE2\x82\"", 1},
      {"sequence cut by input end: the string is unterminated", "\"\xE2\x82", 3},
      {"stray continuation byte", "\"a\x80\"", 2},
      {"invalid byte FF", "\"\xFF\"", 1},
      {"invalid UTF-8 after escape", "\"\\n\xC3(\"", 3},
      {"invalid UTF-8 in a long escaped string",
       "\"\\n" + std::string(40, 'a') + "\xE4\xB8\xAD\xC3(\"", 46},
      {"invalid UTF-8 after a unicode escape", "\"\\u00e9" + std::string(20, 'b') + "\xFF\"", 27},
      {"invalid UTF-8 in a long plain string", "\"" + std::string(37, 'c') + "\xED\xA0\x80\"", 38},
      {"non-ASCII outside a string", "\xC3\xA9", 0},
      {"byte order mark", "\xEF\xBB\xBF{}", 0},
  };
  for (const ErrorCase& c : cases) {
    try {
      parse(c.input);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": parsed";
    } catch (const ParseError& error) {
      EXPECT_EQ(error.position(), c.position) << c.name << ": " << error.what();
      const std::string text = error.what();
      EXPECT_NE(text.find("at byte " + std::to_string(c.position)), std::string::npos) << text;
      EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    }
  }
}

TEST(JsonParse, ErrorTextIsOneLine) {
  try {
    parse("{\"a\" 1}");
    FAIL();
  } catch (const ParseError& error) {
    // Compares the whole message, so any change to the wording of what() has to be made here too.
    EXPECT_STREQ(error.what(), "invalid JSON at byte 5: expected ':'");
  }
}

TEST(JsonParse, NestingLimit) {
  const auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  // Uses the default limit of parse(): 1024 open arrays are accepted and the 1025th is refused.
  EXPECT_NO_THROW(parse(nested(1024, '[', ']')));
  EXPECT_THROW(parse(nested(1025, '[', ']')), ParseError);
  EXPECT_NO_THROW(parse(nested(3, '[', ']'), 3));
  EXPECT_THROW(parse(nested(4, '[', ']'), 3), ParseError);
  EXPECT_NO_THROW(parse("1", 0)) << "a scalar needs no depth";

  std::string objects;
  for (int i = 0; i < 1025; ++i)
    objects += "{\"a\":";
  objects += "1" + std::string(1025, '}');
  try {
    parse(objects);
    FAIL();
  } catch (const ParseError& error) {
    // Each opening piece {"a": is five bytes long, so the 1025th brace, the first past the limit,
    // stands at byte 1024 * 5 = 5120. The error names that brace, not the end of the input.
    EXPECT_EQ(error.position(), 1024u * 5);
  }
  // Depth counts open containers, not the total: many siblings are fine.
  std::string siblings = "[";
  for (int i = 0; i < 5000; ++i)
    siblings += (i ? ",[]" : "[]");
  EXPECT_EQ(parse(siblings + "]").size(), 5000u);
}

TEST(JsonParse, Numbers) {
  struct Case {
    const char* text;
    double value;
    // What to_int64() must give; nullopt for a fraction or a value outside the int64 range.
    std::optional<std::int64_t> integer;
  };
  // The double and the integer are checked separately because they can differ. 9007199254740993 is
  // 2^53 + 1, which a double rounds to 9007199254740992, while to_int64() must still give the
  // exact digits. Exponents alone do not rule out an integer: 1e3 is 1000, and 1e-400 underflows
  // to 0 and reads as the integer 0.
  const Case cases[] = {
      {"0", 0, 0},
      {"-0", -0.0, 0},
      {"42", 42, 42},
      {"-17", -17, -17},
      {"3.0", 3, 3},
      {"3.5", 3.5, std::nullopt},
      {"1e3", 1000, 1000},
      {"9007199254740993", 9007199254740992.0, 9007199254740993},
      {"9223372036854775807", 9223372036854775807.0, INT64_MAX},
      {"-9223372036854775808", -9223372036854775808.0, INT64_MIN},
      {"9223372036854775808", 9223372036854775808.0, std::nullopt},
      {"12345678901234567890123", 1.2345678901234568e22, std::nullopt},
      {"1e400", std::numeric_limits<double>::infinity(), std::nullopt},
      {"-1e400", -std::numeric_limits<double>::infinity(), std::nullopt},
      {"1e-400", 0, 0},
      {"0.1", 0.1, std::nullopt},
      {"2.5E-3", 0.0025, std::nullopt},
  };
  for (const Case& c : cases) {
    const Json value = parse(c.text);
    // Stops the test here, since as_double() below would throw TypeError on any other kind.
    ASSERT_TRUE(value.is_number()) << c.text;
    EXPECT_EQ(value.as_double(), c.value) << c.text;
    // -0.0 and 0.0 compare equal, so only the sign bit shows that "-0" kept its sign.
    EXPECT_EQ(std::signbit(value.as_double()), std::signbit(c.value)) << c.text;
    EXPECT_EQ(value.to_int64(), c.integer) << c.text;
    EXPECT_EQ(value.as_number().text, c.text);
  }
}

TEST(JsonWrite, NumbersBuiltInCode) {
  struct Case {
    Json value;
    const char* expected;
  };
  // UINT64_MAX needs the unsigned path of the constructor, since cast to int64 it would become -1;
  // the 32-bit 4000000000 fits in int64 and takes the ordinary one. Doubles get the shortest text
  // that reads back the same, and the last case shows that a Number's own text wins over its
  // value.
  const Case cases[] = {
      {Json(0), "0"},
      {Json(-12), "-12"},
      {Json(INT64_MIN), "-9223372036854775808"},
      {Json(UINT64_MAX), "18446744073709551615"},
      {Json(std::uint32_t{4000000000}), "4000000000"},
      {Json(3.0), "3"},
      {Json(-0.0), "-0"},
      {Json(0.1), "0.1"},
      {Json(1.0 / 3), "0.3333333333333333"},
      {Json(1e21), "1e+21"},
      {Json(123456789012.0), "123456789012"},
      {Json(5e-324), "5e-324"},
      {Json(std::numeric_limits<double>::infinity()), "null"},
      {Json(-std::numeric_limits<double>::infinity()), "null"},
      {Json(std::nan("")), "null"},
      {Json(Number{1, "1.000"}), "1.000"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(to_string(c.value), c.expected);
  // The value is written exactly but lies above INT64_MAX, so there is no int64 to return.
  EXPECT_EQ(Json(UINT64_MAX).to_int64(), std::nullopt);
  EXPECT_EQ(Json(INT64_MIN).as_int64(), INT64_MIN);
}

TEST(JsonWrite, ShortestDoubleReadsBack) {
  // Includes the largest finite double and the smallest normal one. The comparison is exact, with
  // no tolerance, so a single lost digit fails.
  for (double value : {0.1, 1e-7, 123.456, 1.7976931348623157e308, 2.2250738585072014e-308,
                       -98765.4321, 1e17, 1.5e18}) {
    EXPECT_EQ(parse(to_string(Json(value))).as_double(), value) << value;
  }
}

TEST(JsonBuild, ObjectsKeepInsertionOrder) {
  Json event = Json::object({{"event", "agent_step"}, {"step", 3}});
  // The key is missing, so operator[] appends a null member and the assignment fills it. The
  // returned reference points into the member vector, and a later append may move that storage, so
  // it should not be kept across insertions.
  event["usage"] = Json::object({{"prompt_tokens", 10}, {"cost", 0.5}});
  event["flags"] = Json::array({true, nullptr, "x", 1.5});
  // Replaces the value where it stands: "step" stays second although two members were added after
  // it.
  event.as_object().set("step", 4);
  EXPECT_EQ(to_string(event),
            R"({"event":"agent_step","step":4,"usage":{"prompt_tokens":10,"cost":0.5},)"
            R"("flags":[true,null,"x",1.5]})");

  // Starts as null. The first operator[] turns it into an object, and push_back turns the fresh
  // null member "b" into an array.
  Json built;
  built["a"] = 1;
  built["b"].push_back("x");
  EXPECT_EQ(to_string(built), R"({"a":1,"b":["x"]})");
}

std::string numbered_key(int i) {
  std::string key = "k";
  key += std::to_string(i);
  return key;
}

TEST(JsonBuild, LargeObjectsUseTheIndex) {
  Object object;
  // A hundred members is well past the eight at which the hash index appears, so these lookups go
  // through it.
  for (int i = 0; i < 100; ++i)
    object.set(numbered_key(i), i);
  object.set("k5", "replaced");
  ASSERT_EQ(object.size(), 100u);
  EXPECT_EQ(object.members()[5].key, "k5");
  EXPECT_EQ(object.at("k5").as_string(), "replaced");
  for (int i = 0; i < 100; ++i) {
    // k5 now holds a string, on which as_int64() would throw.
    if (i == 5) continue;
    const Json* value = object.find(numbered_key(i));
    ASSERT_NE(value, nullptr) << i;
    EXPECT_EQ(value->as_int64(), i);
  }
  EXPECT_EQ(object.find("k100"), nullptr);
  // Erasing the first member moves every later one down a place: k1 goes to position 0 and k99
  // from 99 to 98. The index stores positions, so the lookup of k99 below fails if they are not
  // brought up to date.
  EXPECT_TRUE(object.erase("k0"));
  EXPECT_FALSE(object.erase("k0"));
  EXPECT_EQ(object.members()[0].key, "k1");
  EXPECT_EQ(object.at("k99").as_int64(), 99);

  // The copy builds an index of its own, so the change to k1 must not show in the original.
  Object copy = object;
  copy.set("k1", false);
  EXPECT_EQ(copy.at("k1").as_bool(), false);
  EXPECT_EQ(object.at("k1").as_int64(), 1);

  // A moved-from object is empty and usable again, index included.
  Object moved = std::move(copy);
  EXPECT_EQ(moved.size(), 99u);
  // Twelve insertions take the moved-from object past eight members again, so it has to build a
  // new index rather than rely on the one it gave away.
  for (int i = 0; i < 12; ++i)
    copy.set(numbered_key(i), i);
  EXPECT_EQ(copy.size(), 12u);
  EXPECT_EQ(copy.at("k11").as_int64(), 11);
  // Assigns over an object that already has members and an index; lookups must then follow the new
  // 99 members, not the old twelve.
  copy = moved;
  EXPECT_EQ(copy.at("k99").as_int64(), 99);
  EXPECT_EQ(copy.members()[0].key, "k1");

  // The parser's duplicate handling goes through the same index.
  std::string text = "{";
  for (int i = 0; i < 20; ++i) {
    const std::string number = std::to_string(i);
    text.append("\"k").append(number).append("\":").append(number).append(",");
  }
  // The loop leaves a trailing comma, which this last member needs before it. Repeating k3 must
  // keep the count at 20 and put the new value at position 3.
  text += "\"k3\":\"last\"}";
  const Json parsed = parse(text);
  EXPECT_EQ(parsed.size(), 20u);
  EXPECT_EQ(parsed.as_object().members()[3].value.as_string(), "last");
}

TEST(JsonAccess, TypedAccessors) {
  const Json value = parse(R"({"s":"text","n":7,"f":1.5,"b":true,"a":[1],"o":{},"z":null})");
  EXPECT_EQ(value.at("s").as_string(), "text");
  EXPECT_EQ(value.at("n").as_int64(), 7);
  EXPECT_EQ(value.at("f").as_double(), 1.5);
  EXPECT_TRUE(value.at("b").as_bool());
  EXPECT_EQ(value.at("a").as_array().size(), 1u);
  EXPECT_TRUE(value.at("o").as_object().empty());
  EXPECT_TRUE(value.at("z").is_null());
  EXPECT_EQ(value.find("missing"), nullptr);
  // find() on a string gives nullptr instead of throwing, whereas at() on a non-object throws, as
  // the last error case shows.
  EXPECT_EQ(value.at("s").find("x"), nullptr);
  EXPECT_NE(value.at("s").if_string(), nullptr);
  EXPECT_EQ(value.at("s").if_number(), nullptr);
  EXPECT_EQ(value.at("s").to_int64(), std::nullopt);
  EXPECT_EQ(value.at("f").to_int64(), std::nullopt);
  EXPECT_EQ(value.at("f").to_double(), 1.5);

  struct ErrorCase {
    // Runs the access later, inside the try block; the lambdas capture value by reference, so it
    // must outlive the table.
    std::function<void()> access;
    const char* message;
  };
  // The expected kind comes first and the actual one second. A fraction passes the kind check and
  // fails on its value, so that message quotes the number itself.
  const ErrorCase errors[] = {
      {[&] { (void)value.at("n").as_string(); }, "expected string, got number"},
      {[&] { (void)value.at("s").as_bool(); }, "expected boolean, got string"},
      {[&] { (void)value.at("z").as_object(); }, "expected object, got null"},
      {[&] { (void)value.at("o").as_array(); }, "expected array, got object"},
      {[&] { (void)value.at("b").as_double(); }, "expected number, got boolean"},
      {[&] { (void)value.at("f").as_int64(); },
       "expected a whole number in the 64-bit range, got 1.5"},
      {[&] { (void)value.at("missing"); }, "missing key \"missing\""},
      {[&] { (void)value.at("a").at("x"); }, "expected object, got array"},
  };
  for (const ErrorCase& e : errors) {
    try {
      e.access();
      ADD_FAILURE() << e.message;
    } catch (const TypeError& error) {
      EXPECT_STREQ(error.what(), e.message);
    }
  }
}

TEST(JsonAccess, MovesStringsOut) {
  // A hundred characters are too long for the usual in-object buffer of std::string, so the text
  // lives on the heap and a move hands over the same pointer. A short string could be copied from
  // inside the object and would show a different address.
  Json value = parse(R"({"text":")" + std::string(100, 'q') + R"("})");
  const char* data = value.at("text").as_string().data();
  // std::move selects the as_string() overload for rvalues, which moves the text out. This needs a
  // non-const value, since at() on a const one returns a const reference.
  std::string taken = std::move(value.at("text")).as_string();
  EXPECT_EQ(taken.data(), data);
}

TEST(JsonEquality, ComparesStructure) {
  // 2.0 and 2 have different texts but the same double, and numbers are compared by the double
  // alone.
  EXPECT_EQ(parse(R"({"a":[1,2.0,"x"]})"), Json::object({{"a", Json::array({1, 2, "x"})}}));
  // Members are compared in order, so the same keys and values in another order are not equal.
  EXPECT_FALSE(parse(R"({"a":1,"b":2})") == parse(R"({"b":2,"a":1})"));
  EXPECT_FALSE(parse("1") == parse("\"1\""));
  EXPECT_EQ(parse("1.0"), Json(1));
}

TEST(JsonWrite, AppendsToAReusedBuffer) {
  std::string buffer = "prefix:";
  // write() adds to the end without clearing, so the prefix stays and the string written next
  // follows directly.
  write(Json::array({1, 2}), buffer);
  write_string("a\"b", buffer);
  EXPECT_EQ(buffer, "prefix:[1,2]\"a\\\"b\"");
  std::string controls;
  for (int c = 0; c < 0x20; ++c)
    controls.push_back(static_cast<char>(c));
  std::string out;
  write_string(controls, out);
  EXPECT_EQ(out,
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
            "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019"
            "\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\"");
}

}  // namespace
}  // namespace x::json
