// agent_subrun key handover — how a parent gives a child run its provider key: on a socket the
// child inherits (async::process::Handover), never in its environment or on its command line,
// which other processes of the same user can read in /proc while the child starts.
//
// Parent: options.handover = key_handover({"DEEPSEEK", key});   // also JobStart, contract_run
// Child:  the descriptor's number is in key_handover_env; read it at once, close it, then
//         std::optional<ProviderKey> key = parse_key_handover(bytes);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "async/process.h"

namespace agent_subrun {

// The variable that tells a child run the number of its key's descriptor; it holds no secret.
inline constexpr const char* key_handover_env = "HALYARD_KEY_FD";
// The most a handover may hold; a key is far shorter.
inline constexpr size_t max_key_handover_bytes = 65536;

struct ProviderKey {
  std::string variable;  // the provider's key variable: "DEEPSEEK", "KIMI" or "GLM"
  std::string key;
};

// The handover of a key: "<variable>=<key>".
async::process::Handover key_handover(const ProviderKey& key);
// The key a handover holds; none when the bytes name no variable.
std::optional<ProviderKey> parse_key_handover(std::string_view bytes);

}  // namespace agent_subrun
