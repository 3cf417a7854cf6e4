/*
 * Turns one path argument into an image reply in a single coroutine. The argument is checked
 * first, then resolved against the workspace, then read, and the media type and byte count of the
 * image feed both the text and the JSON data. Argument errors become error replies here, while an
 * exception from the read leaves the coroutine for its caller. The definition binds the workspace
 * into the executor, which passes a copy to each call.
 */
#include "agent_tool/read_image/read_image.h"

#include "agent_tool/internal/error.h"
#include "agent_tool/internal/image_file/image_file.h"
#include "internal/workspace_path/workspace_path.h"
#include "x/text.h"

namespace agent_tool::read_image {
namespace {

using x::json::Json;

async::Async<ToolAction> execute(std::string workspace, Json arguments) {
  // A non-object such as [1] skips the lookup, and a missing or non-string path leaves the pointer
  // null, so they share the refusal given to a blank path.
  const Json* path_value = arguments.is_object() ? arguments.find("path") : nullptr;
  const std::string* path = path_value ? path_value->if_string() : nullptr;
  if (path == nullptr || x::text::is_blank(*path)) {
    co_return respond("error: read_image requires a non-blank path", {}, true);
  }
  std::string named;
  try {
    named = path_argument(*path, "arguments.path");
  } catch (const std::exception& error) {
    co_return respond("error: read_image requires " +
                          agent_tool::internal::error::failure_message(one_line(error)),
                      {}, true);
  }
  std::string resolved = ::internal::workspace_path::resolve(workspace, named);
  halyard_protocol::Image image = co_await internal::image_file::read(resolved);
  std::string media_type = image.media_type();
  // Type and size are taken here because the image is moved into the reply below.
  int64_t size = static_cast<int64_t>(image.bytes().size());
  std::string text =
      "Image: " + resolved + "\n" + media_type + ", " + std::to_string(size) + " bytes";
  Json data = Json::object({{"path", resolved}, {"media_type", media_type}, {"bytes", size}});
  std::vector<halyard_protocol::Image> images;
  images.push_back(std::move(image));
  co_return respond(std::move(text), std::move(images), false,
                    "read_image " + brief_basename(*path), std::move(data));
}

}  // namespace

AgentToolDefinition definition(std::string workspace) {
  AgentToolDefinition tool;
  tool.name = "read_image";
  tool.description =
      "Read a local PNG, JPEG, GIF, or WebP image (at most 5 MiB) and return the image itself. "
      "Paths are relative to the workspace unless absolute. Format is detected from bytes, "
      "including extension-less files. Requires an image-capable model route. PTC calls attach "
      "images automatically; do not print base64.";
  tool.parameters = Json::object({
      {"type", "object"},
      {"properties", Json::object({{"path", Json::object({{"type", "string"}})}})},
      {"required", Json::array({"path"})},
      {"additionalProperties", false},
  });
  tool.executor = ToolExecutor::async([workspace = std::move(workspace)](Json arguments) {
    return execute(workspace, std::move(arguments));
  });
  tool.program_callable = true;
  tool.needs_image_input = true;
  return tool;
}

}  // namespace agent_tool::read_image
