// Content of prompts, steering inputs and tool results: an ordered list of text and validated
// image parts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "x/json.h"

namespace halyard_protocol {

using x::json::Json;

inline constexpr std::size_t kMaxImageBytes = 5'242'880;
// The padded base64 length of kMaxImageBytes.
inline constexpr std::size_t kMaxImageBase64Chars = 6'990'508;

struct ImageError {
  enum class Kind { MediaTypeMismatch, UnsupportedFormat, InvalidBase64, TooLarge };
  Kind kind;
  std::string expected;  // MediaTypeMismatch: the declared media type
  std::string actual;    // MediaTypeMismatch: the media type the bytes identify

  std::string text() const;
  std::string_view name() const;
  bool operator==(const ImageError&) const = default;
};

// An image whose size and format were checked; only the constructors below make one.
class Image {
 public:
  static std::variant<Image, ImageError> from_bytes(std::string bytes);
  static std::variant<Image, ImageError> from_base64(std::string_view media_type,
                                                     std::string_view base64);
  static std::variant<Image, ImageError> from_data_url(std::string_view url);

  const std::string& media_type() const noexcept { return media_type_; }
  // The image's bytes (a std::string used as a byte array).
  const std::string& bytes() const noexcept { return bytes_; }
  // "data:<media type>;base64,<bytes in padded standard base64>".
  std::string data_url() const;

  bool operator==(const Image&) const = default;

 private:
  Image(std::string media_type, std::string bytes)
      : media_type_(std::move(media_type)), bytes_(std::move(bytes)) {}
  std::string media_type_;
  std::string bytes_;
};

struct ContentPart {
  std::variant<std::string, Image> value;  // a text or an image

  static ContentPart text(std::string text) { return ContentPart{std::move(text)}; }
  static ContentPart image(Image image) { return ContentPart{std::move(image)}; }
  const std::string* if_text() const noexcept { return std::get_if<std::string>(&value); }
  const Image* if_image() const noexcept { return std::get_if<Image>(&value); }

  Json to_json() const;
  // Raises JsonDecodeError at `path` (a JSON pointer).
  static ContentPart from_json(const Json& value, const std::string& path);
  bool operator==(const ContentPart&) const = default;
};

struct Content {
  std::vector<ContentPart> parts;

  static Content text_only(std::string text) {
    return Content{{ContentPart::text(std::move(text))}};
  }

  // A bare JSON string for exactly one text part, else an array of part objects.
  Json to_json() const;
  // Raises JsonDecodeError at `path` (a JSON pointer; "" for the value itself).
  static Content from_json(const Json& value, const std::string& path);
  // The texts of all text parts joined without separator.
  std::string text() const;
  bool is_text_only() const;
  bool operator==(const Content&) const = default;
};

}  // namespace halyard_protocol
