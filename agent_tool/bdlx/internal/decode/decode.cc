/*
 * Turns the JSON arguments of one call into a BdlxInput, or raises a Failure for the first problem
 * met. decode rejects the removed field and non-objects, lets decode_program choose between
 * inline, existing and save-and-run, and then reads the remaining fields in a fixed order.
 * Optional fields go through given, which makes null the same as absent, while source, filename
 * and args are looked up directly, so null is an error for them. Files are not looked up here.
 */
#include "agent_tool/bdlx/internal/decode/decode.h"

#include "agent_tool/agent_tool.h"
#include "x/text.h"

namespace agent_tool::bdlx::internal::decode {

namespace {

using x::json::Json;

// These messages complete a sentence that begins elsewhere, so each starts with what is required
// and not with a capital. They quote a working call, which lets the model correct its next
// attempt.
constexpr std::string_view kSourceMessage =
    "arguments.source to be a string containing a complete .bdlx program. To run a saved "
    "script, omit source entirely and use {\"filename\":\"./check.bdlx\"}; do not send source: "
    "null";
constexpr std::string_view kSaveAndRunMessage =
    "source and filename to both be strings for save-and-run. Omit unused fields entirely "
    "instead of sending null";
constexpr std::string_view kSaveBlankMessage =
    "arguments.filename to be a nonblank filesystem path when saving source";
constexpr std::string_view kSaveNamespacedMessage =
    "a filesystem path when source is supplied. Namespaced scripts are read-only: call "
    "{\"filename\":\"@builtin/check.bdlx\"} without source, or save your custom source as "
    "{\"source\":\"...\",\"filename\":\"check.bdlx\"}";
constexpr std::string_view kFilenameMessage =
    "arguments.filename to be a string naming an existing script, for example "
    "{\"filename\":\"./check.bdlx\"}. For inline code, omit filename entirely and pass source; "
    "do not send filename: null";
constexpr std::string_view kFilenameBlankMessage =
    "arguments.filename to be a nonblank path to an existing script, for example "
    "{\"filename\":\"./check.bdlx\"}. Omit source entirely";
constexpr std::string_view kNeitherMessage =
    "source or filename. Use {\"source\":\"fn main { println(42) }\"} for inline code, "
    "{\"filename\":\"./check.bdlx\"} for an existing script, or both strings to save and run. "
    "Omit unused fields entirely; do not send null";

// The system reads a file name, a directory or a program argument only up to a NUL character,
// so each is refused with one when it holds one.
constexpr std::string_view kFilename = "arguments.filename";

// Absent and null both count as "not given".
const Json* given(const x::json::Object& object, std::string_view key) {
  // The pointer refers into the object, so it is valid only while the arguments live.
  const Json* value = object.find(key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

Program decode_program(const x::json::Object& object) {
  // Looked up with find, not given: a null must be told from a missing key, because it selects a
  // different message or mode.
  const Json* source = object.find("source");
  const Json* filename = object.find("filename");
  if (source != nullptr) {
    // The message depends on whether a filename key is there at all: {"source":1} gets the source
    // message, {"source":1,"filename":"a"} the one for save-and-run.
    if (!source->is_string()) fail(filename == nullptr ? kSourceMessage : kSaveAndRunMessage);
    // The content of the source is not checked, so an empty string or one with a NUL character
    // passes.
    if (filename == nullptr) return Inline{source->as_string()};
    if (!filename->is_string()) fail(kSaveAndRunMessage);
    const std::string& name = filename->as_string();
    if (x::text::is_blank(name)) fail(kSaveBlankMessage);
    // Any leading @ is refused when saving, not just @builtin/, since a namespaced name is no
    // place to write to. A name such as ./@x passes.
    if (name.starts_with("@")) fail(kSaveNamespacedMessage);
    return SaveAndRun{source->as_string(), path_argument(name, kFilename)};
  }
  if (filename == nullptr) fail(kNeitherMessage);
  if (!filename->is_string()) fail(kFilenameMessage);
  if (x::text::is_blank(filename->as_string())) fail(kFilenameBlankMessage);
  // A @builtin/ name is kept as given; telling it from a workspace path is left to whoever reads
  // the Existing value.
  return Existing{path_argument(filename->as_string(), kFilename)};
}

}  // namespace

// An exact match: no trimming and no change of letter case, so "WASM" is refused.
bool valid_target(std::string_view target) noexcept {
  return target == "wasm" || target == "wasm-gc" || target == "js" || target == "llvm";
}

BdlxInput decode(const Json& arguments) {
  const x::json::Object* object = arguments.if_object();
  // Tests for the key and not its value, so even null or false is refused. It comes before the
  // other fields are read, so this message wins over any other mistake in the same call.
  if (object != nullptr && object->contains("run_in_background")) {
    fail(
        "arguments without run_in_background; that field was removed and background handoff is "
        "automatic when a job runtime is available");
  }
  // fail does not return, so object can be dereferenced from here on.
  if (object == nullptr) fail("object arguments");
  BdlxInput input;
  input.program = decode_program(*object);

  // An absent args leaves the list empty, but null is no array and fails.
  if (const Json* args = object->find("args")) {
    const x::json::Array* items = args->if_array();
    if (items == nullptr) fail("arguments.args to be an array of strings");
    for (const Json& item : *items) {
      if (!item.is_string()) fail("arguments.args to be an array of strings");
      // Each argument is checked for NUL characters on its own; one bad item rejects the whole
      // call.
      input.args.push_back(path_argument(item.as_string(), "arguments.args"));
    }
  }
  if (const Json* description = given(*object, "description")) {
    if (!description->is_string()) fail("arguments.description to be a string");
    input.description = description->as_string();
  }
  // When target is absent or null, the "wasm" set in BdlxInput stays.
  if (const Json* target = given(*object, "target")) {
    if (!target->is_string()) fail("arguments.target to be a string");
    if (!valid_target(target->as_string())) {
      fail("arguments.target to be one of wasm, wasm-gc, js, llvm");
    }
    input.target = target->as_string();
  }
  if (const Json* cwd = given(*object, "cwd")) {
    if (!cwd->is_string()) fail("arguments.cwd to be a string");
    input.cwd = path_argument(cwd->as_string(), "arguments.cwd");
  }
  if (const Json* warning = given(*object, "warning")) {
    // The setting arrives as the string "on" or "off"; a JSON true has no string value and is
    // refused like any other word.
    const std::string* text = warning->if_string();
    if (text == nullptr || (*text != "on" && *text != "off")) {
      fail("arguments.warning to be \"on\" or \"off\"");
    }
    input.warning = *text == "on";
  }
  if (const Json* escalated = given(*object, "escalated")) {
    if (!escalated->is_bool()) fail("arguments.escalated to be a boolean");
    input.escalated = escalated->as_bool();
  }
  // Stays unset when not given, so a reader can tell an explicit false from no choice.
  if (const Json* ptc = given(*object, "ptc")) {
    if (!ptc->is_bool()) fail("arguments.ptc to be a boolean");
    input.ptc = ptc->as_bool();
  }
  return input;
}

}  // namespace agent_tool::bdlx::internal::decode
