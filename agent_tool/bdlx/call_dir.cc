#include "agent_tool/bdlx/call_dir.h"

#include <cerrno>
#include <cstdio>

#include "agent_tool/agent_tool.h"
#include "agent_tool/internal/uuid/uuid.h"
#include "async/fs.h"
#include "async/os_error.h"
#include "internal/workspace_path/workspace_path.h"
#include "x/utf.h"

namespace agent_tool::bdlx {

namespace {

// Decodes one code point of valid UTF-8 at `at`, advancing it.
std::uint32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (at + static_cast<std::size_t>(length) > text.size()) length = 1;
  std::uint32_t value = length == 4 ? lead & 0x07u : length == 3 ? lead & 0x0Fu : lead & 0x1Fu;
  for (int i = 1; i < length; ++i)
    value = (value << 6) | (byte(at + i) & 0x3Fu);
  at += static_cast<std::size_t>(length);
  return value;
}

}  // namespace

std::optional<std::string> build_cache_root(const std::optional<std::string>& job_output_dir,
                                            const std::optional<std::string>& scratch_lab) {
  if (job_output_dir) return *job_output_dir + "/bdlx-cache";
  if (scratch_lab) return *scratch_lab + "/bdlx-cache";
  return std::nullopt;
}

std::uint64_t fnv1a64(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (std::size_t at = 0; at < text.size();) {
    hash ^= next_code_point(text, at);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::string cache_key(const std::optional<std::string>& script_path) {
  if (!script_path) return "snippet";
  const std::string base = ::internal::workspace_path::path_basename(*script_path);
  std::string kept;
  std::size_t characters = 0;
  for (std::size_t at = 0; at < base.size() && characters < 12; ++characters) {
    const std::uint32_t c = next_code_point(base, at);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_';
    kept += plain ? static_cast<char>(c) : '_';
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(fnv1a64(*script_path)));
  return "named-" + kept + "-" + hex;
}

std::int64_t current_generation(const GenerationCounters& counters, const std::string& key_dir) {
  const auto found = counters.find(key_dir);
  return found == counters.end() ? 0 : found->second;
}

std::function<void()> invalidate_action(std::shared_ptr<GenerationCounters> counters,
                                        std::string key_dir) {
  return [counters = std::move(counters), key_dir = std::move(key_dir)] {
    (*counters)[key_dir] = current_generation(*counters, key_dir) + 1;
  };
}

async::Async<std::string> open_generation(std::string key_dir, std::int64_t generation) {
  const std::string name = "gen-" + std::to_string(generation);
  const std::string path = key_dir + "/" + name;
  std::string probe = path;
  const bool exists = co_await async::fs::exists(std::move(probe));
  if (!exists) {
    std::string created = path;
    co_await async::fs::mkdir(std::move(created), 0755, true, false);
  }
  std::string listed = key_dir;
  const std::vector<std::string> entries =
      co_await async::fs::readdir(std::move(listed), true, true, false);
  for (const std::string& entry : entries) {
    if (!entry.starts_with("gen-") || entry == name) continue;
    std::string old = key_dir + "/" + entry;
    try {
      co_await async::fs::rmdir(std::move(old), true);
    } catch (const async::Cancelled&) {
      throw;
    } catch (...) {
      // A generation that cannot be removed stays; it is retried on the next opening.
    }
  }
  co_return path;
}

async::Async<std::string> fresh_call_dir(std::string root, std::string prefix) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string uuid = ::agent_tool::internal::uuid::v7();
    std::string path = root + "/" + prefix + uuid.substr(uuid.size() - 8);
    bool clash = false;
    try {
      std::string created = path;
      co_await async::fs::mkdir(std::move(created), 0755, true, false);
    } catch (const async::os_error::OSError& error) {
      if (error.error_number != EEXIST) throw;
      clash = true;
    }
    if (!clash) co_return path;
  }
  fail("no free name for a call directory under " + root);
}

async::Async<void> stage_source(std::string path, std::string source) {
  std::optional<std::string> existing;
  try {
    std::string read_path = path;
    std::string bytes = co_await async::fs::read_file(std::move(read_path));
    if (x::utf::is_valid_utf8(bytes)) existing = std::move(bytes);
  } catch (const async::os_error::OSError& error) {
    if (!error.is_ENOENT()) throw;
  }
  if (existing && *existing == source) co_return;
  async::io::Data data(std::move(source));
  co_await async::fs::write_file(std::move(path), std::move(data));
}

}  // namespace agent_tool::bdlx
