// The chat models the agent can talk to and the user's reasoning setting.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "x/json.h"

namespace deepseek {

using x::json::Json;

enum class DsVariant { Flash, V4Pro };
enum class KimiVariant { K27Code, K27CodeHighspeed };
enum class GlmVariant { Glm53, Glm53Flash };

enum class ModelFamily { DeepSeek, Kimi, Glm };

// Parsed command-line options: long name (without dashes) to its values in order.
using ParsedOptions = std::map<std::string, std::vector<std::string>, std::less<>>;

class Model {
 public:
  static Model DeepSeek(DsVariant variant) { return Model(ModelFamily::DeepSeek, int(variant)); }
  static Model Kimi(KimiVariant variant) { return Model(ModelFamily::Kimi, int(variant)); }
  static Model Glm(GlmVariant variant) { return Model(ModelFamily::Glm, int(variant)); }

  // Exact, case-sensitive; raises x::Failure "unknown model: <text>".
  static Model parse(std::string_view text);

  ModelFamily family() const noexcept { return family_; }
  // Valid only for the matching family.
  DsVariant ds_variant() const noexcept { return DsVariant(variant_); }
  KimiVariant kimi_variant() const noexcept { return KimiVariant(variant_); }
  GlmVariant glm_variant() const noexcept { return GlmVariant(variant_); }

  // The model id sent in requests ("deepseek-v4-pro").
  std::string_view to_string() const noexcept;
  int64_t context_window() const noexcept;
  // The trimmed "api-key" option, else the family's own key option, else nothing.
  std::optional<std::string> api_key(const ParsedOptions& options) const;
  // The name of the option api_key takes the key from ("api-key", "deepseek-api-key", ...).
  std::optional<std::string_view> api_key_option(const ParsedOptions& options) const;

  bool operator==(const Model&) const = default;

 private:
  Model(ModelFamily family, int variant) : family_(family), variant_(variant) {}
  ModelFamily family_;
  int variant_;
};

std::string_view to_string(DsVariant variant) noexcept;
std::string_view to_string(KimiVariant variant) noexcept;
std::string_view to_string(GlmVariant variant) noexcept;

enum class ThinkingMode { No, High, Max };

// "no"/"disabled", "high", "max"/"enabled"; raises x::Failure otherwise.
ThinkingMode parse_thinking_mode(std::string_view text);

// The reasoning keys of a plain request body for the model and setting, in order.
std::vector<std::pair<std::string, Json>> thinking_json_fields(const Model& model,
                                                               std::optional<ThinkingMode> mode);

}  // namespace deepseek
