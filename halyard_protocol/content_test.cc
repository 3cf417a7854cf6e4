/*
 * Tests image validation and the JSON forms of content. Images are made from bytes and from data
 * URLs and reduced to one string, so that successes and errors fit the same tables; content is
 * then encoded, decoded back and fed malformed JSON to check the reported paths.
 */
#include "halyard_protocol/content.h"

#include <gtest/gtest.h>

#include "halyard_protocol/internal/base64.h"
#include "halyard_protocol/json_decode.h"

namespace halyard_protocol {
namespace {

using Kind = ImageError::Kind;
// A bare signature is the shortest input accepted as PNG, and its eight bytes are what the size
// cases below subtract from the limit.
const std::string kPng("\x89PNG\r\n\x1a\n", 8);

// The error text, or the media type of the image made.
std::string outcome(const std::variant<Image, ImageError>& made) {
  // Media types and error texts can't be confused with each other, so a single expected string
  // covers both alternatives of the variant.
  if (auto* error = std::get_if<ImageError>(&made)) return error->text();
  return std::get<Image>(made).media_type();
}

// Each format is probed near its edge: a signature one byte short, a GIF version between the two
// valid ones, and a RIFF file that isn't WebP. The size cases add zeros to the signature, so 8 +
// (5,242,880 - 8) bytes just fit and one more is refused although the format is right.
TEST(Image, FromBytesSniffsFormatAndLimitsSize) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"jpeg of three bytes", "\xFF\xD8\xFF", "image/jpeg"},
      {"two bytes", "\xFF\xD8", "expected PNG, JPEG, GIF, or WebP image bytes"},
      {"gif87a", "GIF87a", "image/gif"},
      {"gif89a", "GIF89a", "image/gif"},
      {"gif88a", "GIF88a", "expected PNG, JPEG, GIF, or WebP image bytes"},
      {"png", kPng, "image/png"},
      {"webp", "RIFF\x01\x02\x03\x04WEBPVP8 ", "image/webp"},
      {"wave", "RIFF\x01\x02\x03\x04WAVE", "expected PNG, JPEG, GIF, or WebP image bytes"},
      {"empty", "", "expected PNG, JPEG, GIF, or WebP image bytes"},
      {"at the limit", kPng + std::string(kMaxImageBytes - 8, '\0'), "image/png"},
      {"one byte over", kPng + std::string(kMaxImageBytes - 7, '\0'),
       "image exceeds the 5 MiB limit"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(Image::from_bytes(c.bytes)), c.expected) << c.name;
}

TEST(Image, FromBase64AndDataUrl) {
  // Eleven bytes are three full groups and two bytes over, giving 16 characters with a single "="
  // at the end.
  const std::string png64 = internal::base64::encode(kPng + "xyz");  // 11 bytes: one "=" of padding
  // Fatal on purpose: the missing padding case cuts off the last character and would remove data
  // instead if it weren't "=".
  ASSERT_EQ(png64.back(), '=');
  struct Case {
    const char* name;
    std::string url;
    std::string expected;
  } cases[] = {
      {"canonical", "data:image/png;base64," + png64, "image/png"},
      {"missing padding", "data:image/png;base64," + png64.substr(0, png64.size() - 1),
       "image data must be canonical padded base64"},
      {"line break", "data:image/png;base64," + png64.substr(0, 4) + "\n" + png64.substr(4),
       "image data must be canonical padded base64"},
      {"declared as jpeg", "data:image/jpeg;base64," + png64,
       "image declares image/jpeg but bytes identify image/png"},
      {"parameters before marker", "data:image/png;charset=x;base64," + png64,
       "image declares image/png;charset=x but bytes identify image/png"},
      {"no marker", "data:image/png," + png64, "image data must be canonical padded base64"},
      {"no scheme", "DATA:image/png;base64," + png64, "image data must be canonical padded base64"},
      {"not an image",
       "data:image/png;base64,aGVsbG8=", "expected PNG, JPEG, GIF, or WebP image bytes"},
      {"too long", "data:image/png;base64," + std::string(kMaxImageBase64Chars + 1, 'A'),
       "image exceeds the 5 MiB limit"},
  };
  // The overlong case has 6,990,509 characters, which isn't a multiple of four, yet must report
  // the size: the length check comes before the base64 check.
  for (const Case& c : cases)
    EXPECT_EQ(outcome(Image::from_data_url(c.url)), c.expected) << c.name;
  // std::get throws if validation failed, so the checks after it run on a real image.
  auto image = std::get<Image>(Image::from_data_url("data:image/png;base64," + png64));
  // The URL comes back unchanged because just the canonical encoding is accepted on the way in.
  EXPECT_EQ(image.data_url(), "data:image/png;base64," + png64);
  EXPECT_EQ(image.bytes(), kPng + "xyz");
}

TEST(Content, JsonForms) {
  Image image = std::get<Image>(Image::from_bytes(kPng));
  struct Case {
    const char* name;
    Content content;
    std::string json;
  } cases[] = {
      {"one text part", Content::text_only("hi\n"), R"("hi\n")"},
      {"two text parts",
       {{ContentPart::text("a"), ContentPart::text("b")}},
       R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])"},
      {"empty", {}, "[]"},
      {"image",
       {{ContentPart::image(image)}},
       R"([{"type":"image","media_type":"image/png","data":"iVBORw0KGgo="}])"},
  };
  // Each case runs in both directions, so the encoded text is fixed and decoding it must restore
  // an equal value.
  for (const Case& c : cases) {
    EXPECT_EQ(x::json::to_string(c.content.to_json()), c.json) << c.name;
    EXPECT_EQ(Content::from_json(x::json::parse(c.json), ""), c.content) << c.name;
  }
  // Content without parts counts as text only, with an empty text.
  Content empty;
  EXPECT_TRUE(empty.is_text_only());
  EXPECT_EQ(empty.text(), "");
  // The image between the two texts leaves no trace in the joined text.
  Content mixed{{ContentPart::text("a"), ContentPart::image(image), ContentPart::text("b")}};
  EXPECT_FALSE(mixed.is_text_only());
  EXPECT_EQ(mixed.text(), "ab");
}

// The decoder starts at the empty path, so an error in the value itself shows nothing before the
// comma, while one in the second part's type shows "/1/type". A missing key is reported at the
// path it would have had.
TEST(Content, DecodeErrorsCarryPaths) {
  struct Case {
    const char* json;
    std::string rendered;
  } cases[] = {
      {"42", "JsonDecodeError((, expected content string or array))"},
      {R"(["x"])", "JsonDecodeError((/0, expected content part object))"},
      {R"([{"type":"text","text":"a"},{"text":"b"}])",
       "JsonDecodeError((/1/type, unknown content part type))"},
      {R"([{"type":"text"}])", "JsonDecodeError((/0/text, String::from_json: expected string))"},
      {R"([{"type":"image","data":""}])",
       "JsonDecodeError((/0/media_type, String::from_json: expected string))"},
      {R"([{"type":"image","media_type":"image/png","data":"iVBORw0KGgo"}])",
       "JsonDecodeError((/0, invalid image: image data must be canonical padded base64))"},
  };
  for (const Case& c : cases) {
    try {
      Content::from_json(x::json::parse(c.json), "");
      // Reached only when decoding didn't throw, which would otherwise let the case pass
      // unnoticed.
      ADD_FAILURE() << c.json;
    } catch (const JsonDecodeError& error) {
      EXPECT_EQ(error.what(), c.rendered);
    }
  }
  // JSON pointers use "/" as separator and "~" as escape character, so within a key they become
  // "~1" and "~0".
  EXPECT_EQ(json_path_key("/a", "x/y~z"), "/a/x~1y~0z");
}

}  // namespace
}  // namespace halyard_protocol
