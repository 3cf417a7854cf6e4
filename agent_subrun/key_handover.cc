/*
 * Packs a provider key into one string for a child run and splits it again.
 */
#include "agent_subrun/key_handover.h"

namespace agent_subrun {

async::process::Handover key_handover(const ProviderKey& key) {
  return {key_handover_env, key.variable + "=" + key.key};
}

std::optional<ProviderKey> parse_key_handover(std::string_view bytes) {
  // The first '=' splits, so "A=b=c" gives key "b=c".
  const size_t equals = bytes.find('=');
  if (equals == std::string_view::npos || equals == 0) return std::nullopt;
  return ProviderKey{std::string(bytes.substr(0, equals)), std::string(bytes.substr(equals + 1))};
}

}  // namespace agent_subrun
