/*
 * Decodes the JSON arguments of a plan call into a PlanInput and stops at the first rule they
 * break. decode checks the outer object and the step count, then passes each element to
 * decode_step, which has normalize_title clean and check the title. The checks rely on fail not
 * returning: the lines after them use pointers that were just tested for null. Messages name the
 * faulty place, such as arguments.steps[1].title.
 */
#include "agent_tool/plan/steps.h"

#include "x/text.h"
#include "x/utf.h"

namespace agent_tool::plan::steps {
namespace {

// Empty text counts as blank, so a title that trims to nothing is refused as well.
bool is_unicode_blank(std::string_view text) {
  std::u16string units = x::utf::to_utf16(text);
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    // A high surrogate with a unit after it starts a character beyond U+FFFF, and none of those is
    // white space, so the pair need not be decoded.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size()) return false;  // astral: not space
    if (!x::text::is_unicode_white_space(c)) return false;
  }
  return true;
}

std::string element(int64_t index) {
  return "arguments.steps[" + std::to_string(index) + "]";
}

}  // namespace

std::string_view label(PlanStatus status) noexcept {
  switch (status) {
    case PlanStatus::Pending:
      return "pending";
    case PlanStatus::InProgress:
      return "in_progress";
    case PlanStatus::Completed:
      return "completed";
  }
  // Reached only by a value outside the enum, for instance one made by a cast.
  return "pending";
}

// Trimming comes first, so spaces and line breaks at the ends neither fail the title nor count
// towards its length.
std::string normalize_title(int64_t index, std::string_view title) {
  title = x::text::trim(title);
  if (title.find_first_of("\n\r") != std::string_view::npos) {
    fail(element(index) + ".title to be a single line");
  }
  if (is_unicode_blank(title)) fail(element(index) + ".title to be non-blank");
  // The limit is in code points, not bytes, so a title in a non-Latin script gets the same room as
  // an ASCII one.
  size_t count = x::utf::code_point_count(title);
  if (count > 120) {
    fail(element(index) + ".title to be at most 120 chars, got " + std::to_string(count));
  }
  return std::string(title);
}

PlanStep decode_step(int64_t index, const Json& value) {
  const x::json::Object* object = value.if_object();
  if (object == nullptr) fail(element(index) + " to be an object");
  // Unknown fields are reported before missing ones.
  for (const auto& member : object->members()) {
    if (member.key != "title" && member.key != "status") {
      fail(element(index) + " to have only title and status fields");
    }
  }
  const Json* title = object->find("title");
  if (title == nullptr) fail(element(index) + ".title to be present");
  if (!title->is_string()) fail(element(index) + ".title to be a string");
  PlanStep step;
  step.title = normalize_title(index, title->as_string());
  const Json* status = object->find("status");
  if (status == nullptr) fail(element(index) + ".status to be present");
  if (!status->is_string()) fail(element(index) + ".status to be a string");
  const std::string& word = status->as_string();
  if (word == "pending") {
    step.status = PlanStatus::Pending;
  } else if (word == "in_progress") {
    step.status = PlanStatus::InProgress;
  } else if (word == "completed") {
    step.status = PlanStatus::Completed;
  } else {
    fail(element(index) + ".status to be one of pending|in_progress|completed");
  }
  return step;
}

PlanInput decode(const Json& arguments) {
  const x::json::Object* object = arguments.if_object();
  if (object == nullptr) fail("arguments to be an object with a steps array");
  for (const auto& member : object->members()) {
    if (member.key != "steps") fail("arguments to have only the steps field");
  }
  const Json* steps = object->find("steps");
  if (steps == nullptr || !steps->is_array()) fail("arguments.steps to be an array of steps");
  const x::json::Array& elements = steps->as_array();
  // Checked before any step is decoded, so an oversized list is refused whatever its elements
  // hold.
  if (elements.size() > 20) {
    fail("arguments.steps to have at most 20 steps, got " + std::to_string(elements.size()));
  }
  PlanInput plan;
  bool in_progress_seen = false;
  for (size_t i = 0; i < elements.size(); ++i) {
    PlanStep step = decode_step(static_cast<int64_t>(i), elements[i]);
    if (step.status == PlanStatus::InProgress) {
      // Raised when the second such step is reached, so a fault in an earlier step is reported
      // first.
      if (in_progress_seen) fail("arguments.steps to contain at most one in_progress step");
      in_progress_seen = true;
    }
    plan.steps.push_back(std::move(step));
  }
  return plan;
}

}  // namespace agent_tool::plan::steps
