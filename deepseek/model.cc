/*
 * Maps between model ids, Model values and the settings that depend on the model's family.
 * Model::parse searches one table, and to_string goes back to a single id per model. Key lookup
 * goes through api_key_option, so the option reported and the key used agree. thinking_json_fields
 * turns the reasoning setting into the request keys each family takes.
 */
#include "deepseek/model.h"

#include "x/failure.h"

namespace deepseek {
namespace {

constexpr std::string_view kBlank = " \t\n\r";

struct Entry {
  std::string_view text;
  Model model;
};

// Two ids may share a model: "deepseek-v4-flash" parses to the same value as "deepseek-flash", and
// to_string then gives "deepseek-flash" for both.
const Entry kModels[] = {
    {"deepseek-flash", Model::DeepSeek(DsVariant::Flash)},
    {"deepseek-v4-flash", Model::DeepSeek(DsVariant::Flash)},
    {"deepseek-v4-pro", Model::DeepSeek(DsVariant::V4Pro)},
    {"kimi-k2.7-code", Model::Kimi(KimiVariant::K27Code)},
    {"kimi-k2.7-code-highspeed", Model::Kimi(KimiVariant::K27CodeHighspeed)},
    {"glm-5.3", Model::Glm(GlmVariant::Glm53)},
    {"glm-5.3-flash", Model::Glm(GlmVariant::Glm53Flash)},
};

// The first value of the option, trimmed, when it is present and not blank.
std::optional<std::string> first_nonblank(const ParsedOptions& options, std::string_view name) {
  auto it = options.find(name);
  if (it == options.end() || it->second.empty()) return std::nullopt;
  // Only the first value counts; a blank first value gives nothing even when a later one is
  // filled.
  std::string_view value = it->second.front();
  size_t begin = value.find_first_not_of(kBlank);
  if (begin == std::string_view::npos) return std::nullopt;
  size_t end = value.find_last_not_of(kBlank);
  // For "  k1 " begin is 2 and end is 3, so two characters are copied.
  return std::string(value.substr(begin, end - begin + 1));
}

}  // namespace

Model Model::parse(std::string_view text) {
  for (const Entry& entry : kModels) {
    if (entry.text == text) return entry.model;
  }
  throw x::Failure("unknown model: " + std::string(text));
}

std::string_view to_string(DsVariant variant) noexcept {
  return variant == DsVariant::Flash ? "deepseek-flash" : "deepseek-v4-pro";
}
std::string_view to_string(KimiVariant variant) noexcept {
  return variant == KimiVariant::K27Code ? "kimi-k2.7-code" : "kimi-k2.7-code-highspeed";
}
std::string_view to_string(GlmVariant variant) noexcept {
  return variant == GlmVariant::Glm53 ? "glm-5.3" : "glm-5.3-flash";
}

std::string_view Model::to_string() const noexcept {
  // variant_ is a bare int whose meaning depends on the family, so the family must pick the
  // accessor.
  switch (family_) {
    case ModelFamily::DeepSeek:
      return deepseek::to_string(ds_variant());
    case ModelFamily::Kimi:
      return deepseek::to_string(kimi_variant());
    case ModelFamily::Glm:
      return deepseek::to_string(glm_variant());
  }
  // Reached only if family_ holds none of the listed values.
  return {};
}

int64_t Model::context_window() const noexcept {
  return family_ == ModelFamily::Kimi ? 262'144 : 1'000'000;
}

std::optional<std::string> Model::api_key(const ParsedOptions& options) const {
  std::optional<std::string_view> option = api_key_option(options);
  if (!option) return std::nullopt;
  return first_nonblank(options, *option);
}

// A blank option counts as absent, so a blank "api-key" falls through to the family's option. The
// returned name views a string literal and stays valid after the options are gone.
std::optional<std::string_view> Model::api_key_option(const ParsedOptions& options) const {
  // Indexed by ModelFamily, so the order must follow that enum.
  static constexpr std::string_view kFamilyOption[] = {"deepseek-api-key", "kimi-api-key",
                                                       "glm-api-key"};
  for (std::string_view name : {std::string_view("api-key"), kFamilyOption[int(family_)]}) {
    if (first_nonblank(options, name)) return name;
  }
  return std::nullopt;
}

ThinkingMode parse_thinking_mode(std::string_view text) {
  if (text == "no" || text == "disabled") return ThinkingMode::No;
  if (text == "high") return ThinkingMode::High;
  if (text == "max" || text == "enabled") return ThinkingMode::Max;
  throw x::Failure("unknown thinking mode: " + std::string(text) + " (use no, high, or max)");
}

std::vector<std::pair<std::string, Json>> thinking_json_fields(const Model& model,
                                                               std::optional<ThinkingMode> mode) {
  std::vector<std::pair<std::string, Json>> fields;
  // No mode means no keys at all, and Kimi gets none whatever the mode.
  if (!mode || model.family() == ModelFamily::Kimi) return fields;
  if (model.family() == ModelFamily::DeepSeek) {
    if (*mode == ThinkingMode::No) {
      fields.emplace_back("thinking", Json::object({{"type", "disabled"}}));
    } else {
      fields.emplace_back("thinking", Json::object({{"type", "enabled"}}));
      // The effort is sent only when thinking is enabled; for No the "thinking" key stands alone.
      fields.emplace_back("reasoning_effort", *mode == ThinkingMode::High ? "high" : "max");
    }
    return fields;
  }
  // Indexed by ThinkingMode in the order No, High, Max. For this family No does not disable
  // thinking: it stays enabled with effort "low".
  static constexpr std::string_view kGlmEffort[] = {"low", "high", "max"};
  fields.emplace_back("thinking", Json::object({{"type", "enabled"}, {"clear_thinking", false}}));
  fields.emplace_back("reasoning_effort", Json(kGlmEffort[int(*mode)]));
  return fields;
}

}  // namespace deepseek
