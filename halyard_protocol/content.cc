/*
 * Validates images and converts message content to and from JSON. An image can enter as raw bytes,
 * base64 or a data URL; the data URL path hands over to the base64 path, which hands over to the
 * byte path, so the size and format checks sit at the end of each route. Image problems are
 * returned as ImageError values, while JSON problems are thrown as JsonDecodeError with the path
 * of the offending value, and an image error met during JSON decoding is turned into such an
 * exception.
 */
#include "halyard_protocol/content.h"

#include "halyard_protocol/internal/base64.h"
#include "halyard_protocol/json_decode.h"

namespace halyard_protocol {
namespace {

// A negative entry in the signature matches any byte. The cast to unsigned char matters where char
// is signed: a 0xFF byte would otherwise compare as -1 and never equal 255.
bool has_prefix(std::string_view bytes, std::initializer_list<int> signature) {
  if (bytes.size() < signature.size()) return false;
  size_t i = 0;
  for (int expected : signature) {
    if (expected >= 0 && static_cast<unsigned char>(bytes[i]) != expected) return false;
    ++i;
  }
  return true;
}

// The media type the leading bytes identify, or empty.
std::string_view sniff_media_type(std::string_view b) {
  if (has_prefix(b, {0xFF, 0xD8, 0xFF})) return "image/jpeg";
  // Index 4 is a wildcard in the signature and is checked afterwards, so "GIF87a" and "GIF89a"
  // pass and "GIF88a" doesn't. Reading b[4] is within bounds because has_prefix has already
  // required six bytes.
  if (has_prefix(b, {'G', 'I', 'F', '8', -1, 'a'}) && (b[4] == '9' || b[4] == '7')) {
    return "image/gif";
  }
  if (has_prefix(b, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return "image/png";
  // The four wildcards skip the length field of the RIFF header; the name after it tells WebP from
  // other RIFF files such as WAVE.
  if (has_prefix(b, {'R', 'I', 'F', 'F', -1, -1, -1, -1, 'W', 'E', 'B', 'P'})) return "image/webp";
  return {};
}

}  // namespace

std::string ImageError::text() const {
  switch (kind) {
    case Kind::MediaTypeMismatch:
      return "image declares " + expected + " but bytes identify " + actual;
    case Kind::UnsupportedFormat:
      return "expected PNG, JPEG, GIF, or WebP image bytes";
    case Kind::InvalidBase64:
      return "image data must be canonical padded base64";
    case Kind::TooLarge:
      return "image exceeds the 5 MiB limit";
  }
  return {};
}

std::string_view ImageError::name() const {
  switch (kind) {
    case Kind::MediaTypeMismatch:
      return "MediaTypeMismatch";
    case Kind::UnsupportedFormat:
      return "UnsupportedFormat";
    case Kind::InvalidBase64:
      return "InvalidBase64";
    case Kind::TooLarge:
      return "TooLarge";
  }
  return {};
}

std::variant<Image, ImageError> Image::from_bytes(std::string bytes) {
  // The limit is inclusive: exactly 5,242,880 bytes pass.
  if (bytes.size() > kMaxImageBytes) return ImageError{ImageError::Kind::TooLarge, {}, {}};
  std::string_view media_type = sniff_media_type(bytes);
  if (media_type.empty()) return ImageError{ImageError::Kind::UnsupportedFormat, {}, {}};
  return Image(std::string(media_type), std::move(bytes));
}

std::variant<Image, ImageError> Image::from_base64(std::string_view media_type,
                                                   std::string_view base64) {
  // Tested before decoding, so an oversized string costs no decoding work. It can't replace the
  // byte limit: 6,990,508 characters without padding hold 5,242,881 bytes, one too many, and
  // from_bytes refuses them.
  if (base64.size() > kMaxImageBase64Chars) return ImageError{ImageError::Kind::TooLarge, {}, {}};
  std::optional<std::string> bytes = internal::base64::decode(base64);
  // Only the canonical encoding is accepted: it must read back exactly as given.
  if (!bytes || internal::base64::encode(*bytes) != base64) {
    return ImageError{ImageError::Kind::InvalidBase64, {}, {}};
  }
  auto image = from_bytes(std::move(*bytes));
  // The types are compared only if an image was made; otherwise the size or format error from
  // from_bytes is returned unchanged.
  if (auto* made = std::get_if<Image>(&image); made && made->media_type_ != media_type) {
    return ImageError{ImageError::Kind::MediaTypeMismatch, std::string(media_type),
                      made->media_type_};
  }
  return image;
}

std::variant<Image, ImageError> Image::from_data_url(std::string_view url) {
  constexpr std::string_view kScheme = "data:", kMarker = ";base64,";
  if (url.substr(0, kScheme.size()) != kScheme) {
    return ImageError{ImageError::Kind::InvalidBase64, {}, {}};
  }
  url.remove_prefix(kScheme.size());
  // Everything before the first marker counts as the media type, parameters included. For
  // "image/png;base64,..." the marker is at 9 and the type is "image/png", but
  // "image/png;charset=x" would be kept whole and fail as a mismatch.
  size_t marker = url.find(kMarker);
  if (marker == std::string_view::npos) return ImageError{ImageError::Kind::InvalidBase64, {}, {}};
  return from_base64(url.substr(0, marker), url.substr(marker + kMarker.size()));
}

std::string Image::data_url() const {
  return "data:" + media_type_ + ";base64," + internal::base64::encode(bytes_);
}

Json ContentPart::to_json() const {
  if (const std::string* text = if_text()) {
    return Json::object({{"type", "text"}, {"text", *text}});
  }
  const Image& image = std::get<Image>(value);
  return Json::object({{"type", "image"},
                       {"media_type", image.media_type()},
                       {"data", internal::base64::encode(image.bytes())}});
}

ContentPart ContentPart::from_json(const Json& value, const std::string& path) {
  if (!value.is_object()) throw JsonDecodeError(path, "expected content part object");
  const Json* type = value.find("type");
  const std::string* type_text = type ? type->if_string() : nullptr;
  // A missing or non-string type leaves type_text null, skips both branches and ends in the same
  // error as an unknown type.
  if (type_text && *type_text == "text") {
    const Json* text = value.find("text");
    if (!text || !text->is_string()) {
      throw JsonDecodeError(json_path_key(path, "text"), "String::from_json: expected string");
    }
    return ContentPart::text(text->as_string());
  }
  if (type_text && *type_text == "image") {
    const Json* media_type = value.find("media_type");
    if (!media_type || !media_type->is_string()) {
      throw JsonDecodeError(json_path_key(path, "media_type"),
                            "String::from_json: expected string");
    }
    const Json* data = value.find("data");
    if (!data || !data->is_string()) {
      throw JsonDecodeError(json_path_key(path, "data"), "String::from_json: expected string");
    }
    auto image = Image::from_base64(media_type->as_string(), data->as_string());
    if (auto* error = std::get_if<ImageError>(&image)) {
      // Reported at the part's own path rather than at its "data" key, since the fault may lie in
      // the declared type as well.
      throw JsonDecodeError(path, "invalid image: " + error->text());
    }
    return ContentPart::image(std::get<Image>(std::move(image)));
  }
  throw JsonDecodeError(json_path_key(path, "type"), "unknown content part type");
}

Json Content::to_json() const {
  // A lone image and empty content still become arrays, so from_json can read back what is written
  // here. An array with one text part decodes to the same Content as a bare string and is written
  // as the string.
  if (parts.size() == 1) {
    if (const std::string* text = parts[0].if_text()) return Json(*text);
  }
  x::json::Array array;
  array.reserve(parts.size());
  for (const ContentPart& part : parts)
    array.push_back(part.to_json());
  return Json(std::move(array));
}

Content Content::from_json(const Json& value, const std::string& path) {
  if (const std::string* text = value.if_string()) return text_only(*text);
  const x::json::Array* array = value.if_array();
  if (!array) throw JsonDecodeError(path, "expected content string or array");
  Content content;
  content.parts.reserve(array->size());
  for (size_t i = 0; i < array->size(); ++i) {
    content.parts.push_back(ContentPart::from_json((*array)[i], json_path_index(path, i)));
  }
  return content;
}

std::string Content::text() const {
  std::string out;
  for (const ContentPart& part : parts) {
    if (const std::string* text = part.if_text()) out += *text;
  }
  return out;
}

// True for content without parts.
bool Content::is_text_only() const {
  for (const ContentPart& part : parts) {
    if (!part.if_text()) return false;
  }
  return true;
}

}  // namespace halyard_protocol
