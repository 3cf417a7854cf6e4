/*
 * Tests model parsing, the thinking setting, key lookup and the request fields per family. Most
 * tests run a table of cases through one call and label a mismatch with the case's input or name.
 * Failures of the parsers are checked by their exact message text.
 */
#include "deepseek/model.h"

#include <gtest/gtest.h>

#include "x/failure.h"

namespace deepseek {
namespace {

// Folds both outcomes into one string, the shown id or the failure's message, so good and bad
// inputs can share a table.
std::string parse_outcome(const std::string& text) {
  try {
    return std::string(Model::parse(text).to_string());
  } catch (const x::Failure& failure) {
    return failure.what();
  }
}

// The second case covers the id that is shown under another name. The last two show that case
// matters and that spaces are not trimmed but kept in the message.
TEST(Model, ParseAndShow) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"deepseek-flash", "deepseek-flash"},
      {"deepseek-v4-flash", "deepseek-flash"},
      {"deepseek-v4-pro", "deepseek-v4-pro"},
      {"kimi-k2.7-code", "kimi-k2.7-code"},
      {"kimi-k2.7-code-highspeed", "kimi-k2.7-code-highspeed"},
      {"glm-5.3", "glm-5.3"},
      {"glm-5.3-flash", "glm-5.3-flash"},
      {"DEEPSEEK-FLASH", "unknown model: DEEPSEEK-FLASH"},
      {" glm-5.3 ", "unknown model:  glm-5.3 "},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_outcome(c.text), c.expected) << c.text;
  EXPECT_EQ(Model::parse("kimi-k2.7-code-highspeed").context_window(), 262'144);
  EXPECT_EQ(Model::parse("glm-5.3-flash").context_window(), 1'000'000);
  EXPECT_EQ(Model::parse("deepseek-flash").context_window(), 1'000'000);
  EXPECT_EQ(to_string(KimiVariant::K27Code), "kimi-k2.7-code");
}

TEST(Model, ThinkingModes) {
  EXPECT_EQ(parse_thinking_mode("enabled"), ThinkingMode::Max);
  EXPECT_EQ(parse_thinking_mode("disabled"), ThinkingMode::No);
  EXPECT_EQ(parse_thinking_mode("high"), ThinkingMode::High);
  // "High" checks that case matters, and "none" that a word close to "no" is not taken for it.
  for (const char* bad : {"High", "none"}) {
    try {
      parse_thinking_mode(bad);
      // Without this line, a call that returned normally would let the test pass. ADD_FAILURE does
      // not throw or return, so the loop goes on to the next word.
      ADD_FAILURE() << bad;
    } catch (const x::Failure& failure) {
      EXPECT_EQ(failure.what(),
                "unknown thinking mode: " + std::string(bad) + " (use no, high, or max)");
    }
  }
}

// Covers the order of the options, trimming, and the ways an option can count as absent: a blank
// value, an empty list, or no entry. A key given for another family must not be used, so the GLM
// model finds nothing under "deepseek-api-key".
TEST(Model, ApiKeyLookup) {
  Model ds = Model::parse("deepseek-v4-pro"), kimi = Model::parse("kimi-k2.7-code"),
        glm = Model::parse("glm-5.3");
  struct Case {
    const char* name;
    Model model;
    ParsedOptions options;
    std::optional<std::string> expected;
  } cases[] = {
      {"api-key trimmed and preferred",
       ds,
       {{"api-key", {"  k1 "}}, {"deepseek-api-key", {"k2"}}},
       "k1"},
      {"blank api-key falls through",
       kimi,
       {{"api-key", {" \t"}}, {"kimi-api-key", {"\tk3\n"}}},
       "k3"},
      {"first of two values", ds, {{"api-key", {"a", "b"}}}, "a"},
      {"empty list falls through", ds, {{"api-key", {}}, {"deepseek-api-key", {"d"}}}, "d"},
      {"other family's key", glm, {{"deepseek-api-key", {"d"}}}, std::nullopt},
      {"nothing", glm, {}, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.model.api_key(c.options), c.expected) << c.name;
}

TEST(Model, ThinkingFieldsPerFamily) {
  // Puts the pairs into one object and compares its text, which checks names, values and nesting
  // together. The expected strings also fix the order, with "thinking" ahead of
  // "reasoning_effort".
  auto fields = [](const char* model, std::optional<ThinkingMode> mode) {
    Json object = Json::object();
    for (auto& [key, value] : thinking_json_fields(Model::parse(model), mode))
      object[key] = value;
    return x::json::to_string(object);
  };
  // An unset mode and the Kimi family both give "{}". The No cases differ by family: DeepSeek
  // sends "disabled" with no effort, while GLM stays "enabled" with effort "low".
  struct Case {
    const char* model;
    std::optional<ThinkingMode> mode;
    std::string expected;
  } cases[] = {
      {"deepseek-flash", std::nullopt, "{}"},
      {"kimi-k2.7-code", ThinkingMode::Max, "{}"},
      {"deepseek-v4-pro", ThinkingMode::No, R"({"thinking":{"type":"disabled"}})"},
      {"deepseek-v4-pro", ThinkingMode::High,
       R"({"thinking":{"type":"enabled"},"reasoning_effort":"high"})"},
      {"deepseek-flash", ThinkingMode::Max,
       R"({"thinking":{"type":"enabled"},"reasoning_effort":"max"})"},
      {"glm-5.3", ThinkingMode::No,
       R"({"thinking":{"type":"enabled","clear_thinking":false},"reasoning_effort":"low"})"},
      {"glm-5.3-flash", ThinkingMode::Max,
       R"({"thinking":{"type":"enabled","clear_thinking":false},"reasoning_effort":"max"})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fields(c.model, c.mode), c.expected) << c.model;
}

}  // namespace
}  // namespace deepseek
