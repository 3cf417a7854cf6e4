#include "internal/halyard/setup/salt.h"

#include <cstdint>

#include "async/coroutine.h"
#include "async/fs.h"
#include "platform/entropy.h"

namespace internal::halyard::setup {
namespace {

bool is_ascii_alphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Eight hexadecimal digits of secure randomness, or nothing when the source fails.
std::string random_hex() {
  uint8_t bytes[4];
  if (platform::secure_random(bytes, sizeof bytes) != 0) return {};
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t byte : bytes) {
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}

}  // namespace

std::string salt_of_path(std::string_view path, std::string_view prefix) {
  const size_t at = path.rfind(prefix);
  if (at == std::string_view::npos) return {};
  std::string salt;
  for (char c : path.substr(at + prefix.size())) {
    if (is_ascii_alphanumeric(c)) salt += c;
  }
  return salt;
}

async::Async<std::string> random_salt() {
  constexpr std::string_view prefix = "halyard-salt-";
  std::string salt;
  std::optional<std::string> dir;
  try {
    dir = co_await async::fs::tmpdir(std::string(prefix));
  } catch (const std::exception&) {
    // No unique part from the temporary directory; the random part still keeps runs apart.
  }
  if (dir) {
    try {
      co_await async::fs::rmdir(*dir, false);
    } catch (const std::exception&) {
      // A leftover empty directory does not change the salt.
    }
    salt = salt_of_path(*dir, prefix);
  }
  salt += random_hex();
  co_return salt;
}

async::Async<std::string> new_scratch_lab(std::string prefix) {
  std::string path = co_await async::fs::tmpdir(std::move(prefix));
  try {
    co_return co_await async::fs::realpath(path);
  } catch (const std::exception&) {
    // The lab is usable under the path it was made at.
  }
  co_return path;
}

async::Async<void> remove_scratch_lab(std::string path) {
  co_await async::protect_from_cancel([&path]() -> async::Async<void> {
    try {
      co_await async::fs::rmdir(path, true);
    } catch (const std::exception&) {
      // A lab that is already gone or cannot be removed is left as it is.
    }
  });
}

}  // namespace internal::halyard::setup
