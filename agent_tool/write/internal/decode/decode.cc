/*
 * Turns the JSON arguments of a write call into a WriteInput and raises at the first one that is
 * missing or wrong, so a returned value is complete.
 */
#include "agent_tool/write/internal/decode/decode.h"

#include "agent_tool/agent_tool.h"

namespace agent_tool::write::internal::decode {

WriteInput decode(const x::json::Json& arguments) {
  const auto* object = arguments.if_object();
  if (object == nullptr) agent_tool::fail("object arguments");
  const x::json::Json* path = object->find("path");
  const x::json::Json* filename = object->find("filename");
  WriteInput input;
  // `filename` is accepted as another name for `path`.
  if (path != nullptr) {
    if (!path->is_string()) agent_tool::fail("arguments.path");
    if (filename != nullptr && !filename->is_string())
      agent_tool::fail("arguments.filename to be a string");
    // Given both, they must be equal: "a.txt" with "b.txt" is refused, since choosing one could
    // write the wrong file.
    if (filename != nullptr && *filename->if_string() != *path->if_string())
      agent_tool::fail("arguments.path and arguments.filename to match");
    input.path = *path->if_string();
  } else {
    if (filename == nullptr) agent_tool::fail("arguments.path");
    if (!filename->is_string()) agent_tool::fail("arguments.filename to be a string");
    input.path = *filename->if_string();
  }
  input.path = agent_tool::path_argument(std::move(input.path), "arguments.path");
  const x::json::Json* content = object->find("content");
  // An empty string is valid content, but null is not.
  if (content == nullptr || !content->is_string()) agent_tool::fail("arguments.content");
  input.content = *content->if_string();
  const x::json::Json* revert = object->find("revert_on_parse_errors");
  // Null counts as absent and leaves the default of true.
  if (revert != nullptr && !revert->is_null()) {
    if (!revert->is_bool()) agent_tool::fail("arguments.revert_on_parse_errors to be a boolean");
    input.revert_on_parse_errors = *revert->if_bool();
  }
  return input;
}

}  // namespace agent_tool::write::internal::decode
