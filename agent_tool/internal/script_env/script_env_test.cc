/*
 * Checks the provider-key test by name, then the environment built for scripts, against the real
 * environment of the test process. The second test changes that environment with setenv; it ends
 * by removing the provider keys and unsetting its other variables.
 */
#include "agent_tool/internal/script_env/script_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>

namespace agent_tool::internal::script_env {
namespace {

std::map<std::string, std::string> as_map(const async::process::Env& env) {
  std::map<std::string, std::string> map;
  for (const auto& [name, value] : env) {
    // A name that occurs twice would vanish in the map, so uniqueness is checked before the entry
    // is stored.
    EXPECT_EQ(map.count(name), 0u) << name;
    map[name] = value;
  }
  return map;
}

TEST(ScriptEnv, ProviderKeys) {
  for (const char* name : {"DEEPSEEK", "KIMI", "GLM", "HALYARD_API_URL", "OPENAI_API_KEY",
                           "HALYARD_API_KEY", "_API_KEY"})
    EXPECT_TRUE(is_provider_key(name)) << name;
  // Near misses: the suffix has to stand at the very end with its leading underscore, so "API_KEY"
  // and "OPENAI_API_KEY_FILE" are no keys, and case counts.
  for (const char* name : {"PATH", "HOME", "DEEPSEEK_MODEL", "HALYARD_API_URLS", "API_KEY",
                           "OPENAI_API_KEY_FILE", "deepseek", "TMPDIR"})
    EXPECT_FALSE(is_provider_key(name)) << name;
}

TEST(ScriptEnv, TheEnvironmentWithoutKeysAndWithTheOverrides) {
  ::setenv("DEEPSEEK", "sk-1", 1);
  ::setenv("OPENAI_API_KEY", "sk-2", 1);
  ::setenv("HALYARD_API_URL", "http://127.0.0.1:1/x", 1);
  ::setenv("HALYARD_SCRIPT_ENV_KEPT", "kept", 1);
  ::setenv("HALYARD_SCRIPT_ENV_REPLACED", "old", 1);
  ::setenv("HALYARD_SCRIPT_ENV_REMOVED", "old", 1);
  // The overrides replace, add, remove, remove a variable that is absent, and pass in a provider
  // key, which has to be dropped as well.
  const std::map<std::string, std::string> env =
      as_map(script_environment({{"HALYARD_SCRIPT_ENV_REPLACED", "new"},
                                 {"HALYARD_SCRIPT_ENV_ADDED", "added"},
                                 {"HALYARD_SCRIPT_ENV_REMOVED", unset_value},
                                 {"HALYARD_SCRIPT_ENV_NEVER_SET", unset_value},
                                 {"GLM", "sk-3"}}));
  EXPECT_EQ(env.count("DEEPSEEK"), 0u);
  EXPECT_EQ(env.count("OPENAI_API_KEY"), 0u);
  EXPECT_EQ(env.count("HALYARD_API_URL"), 0u);
  EXPECT_EQ(env.count("GLM"), 0u);
  EXPECT_EQ(env.at("HALYARD_SCRIPT_ENV_KEPT"), "kept");
  EXPECT_EQ(env.at("HALYARD_SCRIPT_ENV_REPLACED"), "new");
  EXPECT_EQ(env.at("HALYARD_SCRIPT_ENV_ADDED"), "added");
  EXPECT_EQ(env.count("HALYARD_SCRIPT_ENV_REMOVED"), 0u);
  EXPECT_EQ(env.count("HALYARD_SCRIPT_ENV_NEVER_SET"), 0u);
  // PATH is not touched by the test and has to pass through unchanged; it must be set in the
  // process.
  EXPECT_EQ(env.at("PATH"), ::getenv("PATH"));

  remove_provider_keys();
  EXPECT_EQ(::getenv("DEEPSEEK"), nullptr);
  EXPECT_EQ(::getenv("OPENAI_API_KEY"), nullptr);
  EXPECT_EQ(::getenv("HALYARD_API_URL"), nullptr);
  EXPECT_STREQ(::getenv("HALYARD_SCRIPT_ENV_KEPT"), "kept");
  for (const char* name :
       {"HALYARD_SCRIPT_ENV_KEPT", "HALYARD_SCRIPT_ENV_REPLACED", "HALYARD_SCRIPT_ENV_REMOVED"})
    ::unsetenv(name);
}

}  // namespace
}  // namespace agent_tool::internal::script_env
