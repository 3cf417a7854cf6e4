/*
 * Turns one JSON object into a typed Command or into the error text to report. Command::parse
 * picks a parser by the "command" word, and that parser checks its own fields. Prompt and steer
 * share parse_command_content, which accepts either structured content or text with images.
 * Failures travel as the string side of the variant, and the decoding error that content may raise
 * is caught and turned into such a string.
 */
#include "halyard_protocol/command.h"

#include "halyard_protocol/json_decode.h"
#include "x/utf.h"

namespace halyard_protocol {
namespace {

using Parsed = std::variant<Command, std::string>;

constexpr std::string_view kInvalidJobCommand = "invalid background job command";
constexpr std::string_view kSubmissionIdError = "expected a string \"submission_id\" field";

// Null stands for both a missing key and a value that is not a string, so callers report the two
// alike.
const std::string* string_member(const Json& object, std::string_view key) {
  const Json* value = object.find(key);
  return value ? value->if_string() : nullptr;
}

// Absent gives none; a non-string sets `error`.
std::optional<std::string> submission_id(const Json& object, bool& error) {
  const Json* value = object.find("submission_id");
  if (!value) return std::nullopt;
  if (!value->is_string()) {
    error = true;
    return std::nullopt;
  }
  return value->as_string();
}

Parsed parse_prompt(const Json& object) {
  // Content is checked before the id here, while parse_steer does the reverse. With no text and a
  // numeric submission_id, a prompt reports the text and a steer the id.
  auto content = parse_command_content(object);
  if (auto* error = std::get_if<std::string>(&content)) return std::move(*error);
  bool bad_id = false;
  auto id = submission_id(object, bad_id);
  if (bad_id) return std::string(kSubmissionIdError);
  return Command{Command::Prompt{std::get<Content>(std::move(content)), std::move(id)}};
}

Parsed parse_jobs_snapshot(const Json& object) {
  const std::string* request_id = string_member(object, "request_id");
  if (!request_id || request_id->empty()) return std::string(kInvalidJobCommand);
  return Command{Command::JobsSnapshot{*request_id}};
}

Parsed parse_job_stop(const Json& object) {
  const std::string* request_id = string_member(object, "request_id");
  const std::string* generation = string_member(object, "generation");
  const std::string* job_id = string_member(object, "job_id");
  // The request id only has to be nonempty; the generation and job id must also pass
  // valid_job_component. All failures share one message, so the reply does not tell which field
  // was wrong.
  if (!request_id || !generation || !job_id || request_id->empty() ||
      !valid_job_component(*generation) || !valid_job_component(*job_id)) {
    return std::string(kInvalidJobCommand);
  }
  return Command{Command::JobStop{*request_id, *generation, *job_id}};
}

Parsed parse_goal(const Json& object) {
  const std::string* action = string_member(object, "action");
  if (action && *action == "set") {
    if (const std::string* text = string_member(object, "text")) {
      const Json* auto_value = object.find("auto");
      // A missing "auto", or one that is not a boolean, counts as false rather than as an error.
      bool auto_continue = auto_value && auto_value->is_bool() && auto_value->as_bool();
      return Command{Command::GoalSet{*text, auto_continue}};
    }
  } else if (action && *action == "clear") {
    return Command{Command::GoalClear{}};
  }
  // Reached by a missing or unknown action and also by "set" without a string text.
  return std::string(R"(expected {"action": "set", "text": ...} or {"action": "clear"})");
}

Parsed parse_approval(const Json& object) {
  const std::string* id = string_member(object, "id");
  if (!id) return std::string(R"(expected a string "id" field)");
  const Json* allow = object.find("allow");
  // There is no default for the decision: a missing or non-boolean "allow" is refused rather than
  // read as false.
  if (!allow || !allow->is_bool()) return std::string(R"(expected a boolean "allow" field)");
  return Command{Command::Approval{*id, allow->as_bool()}};
}

}  // namespace

Parsed Command::parse(const Json& value) {
  const std::string* word = value.is_object() ? string_member(value, "command") : nullptr;
  if (!word) return std::string(R"(expected a {"command": ...} object)");
  if (*word == "prompt") return parse_prompt(value);
  if (*word == "steer") return parse_steer(value);
  if (*word == "compact") return Command{Compact{}};
  if (*word == "cancel") return Command{Cancel{}};
  if (*word == "jobs_snapshot") return parse_jobs_snapshot(value);
  if (*word == "job_stop") return parse_job_stop(value);
  if (*word == "goal") return parse_goal(value);
  if (*word == "approval") return parse_approval(value);
  return "unknown command: " + *word;
}

Parsed parse_steer(const Json& object) {
  bool bad_id = false;
  auto id = submission_id(object, bad_id);
  if (bad_id) return std::string(kSubmissionIdError);
  auto content = parse_command_content(object);
  if (auto* error = std::get_if<std::string>(&content)) return std::move(*error);
  // The kind may be left out; when present, "prompt" is the only value accepted.
  if (const Json* kind = object.find("kind")) {
    if (!kind->is_string()) return std::string(R"(expected a string "kind" field)");
    if (kind->as_string() != "prompt") return "unknown steer kind: " + kind->as_string();
  }
  return Command{Command::Steer{std::get<Content>(std::move(content)), std::move(id)}};
}

std::variant<Content, std::string> parse_command_content(const Json& object) {
  // A "content" key takes over completely: "text" and "images" beside it are ignored, and bad
  // content is an error rather than a reason to fall back to them.
  if (const Json* content = object.find("content")) {
    try {
      return Content::from_json(*content, "");
    } catch (const JsonDecodeError& error) {
      return std::string("invalid content: ") + error.what();
    }
  }
  const std::string* text = string_member(object, "text");
  if (!text) return std::string(R"(expected a string "text" field)");
  Content content = Content::text_only(*text);
  if (const Json* images = object.find("images")) {
    const x::json::Array* urls = images->if_array();
    if (!urls) return std::string("expected an array of image URLs");
    // All entries are checked for type before the first is decoded, so a list with a bad image URL
    // followed by a number reports the array error, not the image one.
    for (const Json& url : *urls) {
      if (!url.is_string()) return std::string("expected an array of image URLs");
    }
    for (const Json& url : *urls) {
      auto image = Image::from_data_url(url.as_string());
      if (auto* error = std::get_if<ImageError>(&image)) return error->text();
      content.parts.push_back(ContentPart::image(std::get<Image>(std::move(image))));
    }
  }
  return content;
}

bool valid_job_component(std::string_view text) {
  size_t units = x::utf::utf16_length(text);
  // The names "." and ".." consist of allowed characters, so they have to be refused here; "..."
  // passes. The loop below admits only ASCII, so for accepted text the limit of 200 UTF-16 units
  // is also 200 bytes.
  if (units < 1 || units > 200 || text == "." || text == "..") return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace halyard_protocol
