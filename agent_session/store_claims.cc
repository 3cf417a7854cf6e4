/*
 * Reserves a session folder for one run and hands it over by a token, of which the disk holds the
 * SHA-256 digest and not the token itself. claim() makes the folder and returns the token,
 * accept_claim() checks the token and renames the claim file, and settle_claim() removes the
 * renamed file. They are meant to run in that order. File work runs in jobs whose lambdas borrow
 * the awaiting coroutine's locals, so each coroutine awaits its job before it uses the result or
 * returns.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "agent_session/internal/file_jobs.h"
#include "agent_session/store.h"
#include "async/fs.h"
#include "async/os_error.h"
#include "async/os_path.h"
#include "platform/entropy.h"
#include "platform/rename.h"
#include "x/crypto.h"
#include "x/json.h"
#include "x/utf.h"

namespace agent_session::store {

using async::Async;
using async::os_error::OSError;
using namespace internal;

// ---- claims ----

namespace {

// A claim file holds one small JSON object; anything longer is no claim of the store's.
constexpr int64_t max_claim_bytes = int64_t{64} << 10;

}  // namespace

std::string token_digest(std::string_view token) {
  return x::crypto::bytes_to_hex_string(x::crypto::sha256(token));
}

Async<SessionClaim> SessionStore::claim(SessionId id) const {
  const std::string dir = session_dir(id);
  const std::string sessions = sessions_dir();
  SessionClaim outcome;
  auto job = [&] {
    ensure_session_root_now(root);
    bool taken = false;
    giving_back_rights([&] {
      ensure_dir_exists_now(sessions, 4);
      // mkdir tests and takes the id in one step: of two racing callers one gets 0 and the other
      // EEXIST, which becomes Taken and not an error.
      if (::mkdir(async::os_path::encode(dir).c_str(), 0755) == 0) return;
      if (errno != EEXIST) raise_errno(errno, "@fs.mkdir()", dir);
      taken = true;
    });
    if (taken) {
      outcome.value = SessionClaim::Taken{};
      return;
    }
    keep_session_dir_out_of_git_now(dir);
    uint8_t bytes[16];
    if (platform::secure_random(bytes, sizeof bytes) != 0) {
      throw SessionStoreError("claiming session " + id.value + ": no secure randomness available");
    }
    std::string token = x::crypto::bytes_to_hex_string(std::span<const uint8_t>(bytes, 16));
    std::string text = R"({"sha256":")" + token_digest(token) + "\"}";
    const std::string path = dir + "/" + std::string(claim_file_name);
    {
      // O_EXCL refuses a claim file that is already there, and O_DSYNC holds each write until its
      // data is on disk.
      Fd file = open_or_raise(path, O_WRONLY | O_CREAT | O_EXCL | O_DSYNC, 0600);
      write_all(file.fd, text, path);
    }
    // Syncs the folders so that the new names outlast a crash before the caller gets the token.
    for (const std::string& sync : session_dir_chain(id))
      sync_dir_now(sync);
    outcome.value = SessionClaim::Claimed{std::move(token)};
  };
  co_await run_job(std::move(job), "@fs.mkdir()");
  co_return outcome;
}

Async<void> SessionStore::accept_claim(SessionId id, std::string token) const {
  const std::string dir = session_dir(id);
  auto job = [&] {
    std::vector<std::string> names;
    try {
      names = names_in(dir);
    } catch (const OSError& error) {
      if (error.is_ENOENT()) {
        throw SessionStoreError("session " + id.value + " was not claimed: it does not exist");
      }
      throw;
    }
    const std::string no_claim = "session " + id.value + " holds no claim; it was accepted already";
    if (std::find(names.begin(), names.end(), claim_file_name) == names.end()) {
      throw SessionStoreError(no_claim);
    }
    // An accepted claim file counts as a record here, so a folder holding both claim files is
    // refused before the rename.
    for (const std::string& name : names) {
      if (name != claim_file_name && name != lock_file_name && name != ignore_file_name) {
        throw SessionStoreError("session " + id.value + " already has records of its own");
      }
    }
    const std::string path = dir + "/" + std::string(claim_file_name);
    Json value;
    try {
      std::string text = read_file_now(path, max_claim_bytes);
      if (const x::utf::Result check = x::utf::validate_utf8(text); !check.ok) {
        throw x::utf::InvalidUtf8(check.position);
      }
      value = x::json::parse(text, 1024);
    } catch (const std::exception& error) {
      throw SessionStoreError("session " + id.value + ": unreadable claim file: " + error.what());
    }
    const Json* digest = value.find("sha256");
    // A wrong token changes nothing on disk, so the right one can still be accepted afterwards.
    if (!digest || !digest->is_string() || digest->as_string() != token_digest(token)) {
      throw SessionStoreError("session " + id.value + " was claimed for another run");
    }
    const std::string accepted = dir + "/" + std::string(accepted_claim_file_name);
    if (platform::rename_path(async::os_path::encode(path).c_str(),
                              async::os_path::encode(accepted).c_str(), false) != 0) {
      // errno is saved before other calls can change it. ENOENT or EEXIST means another acceptance
      // came between the listing above and this rename.
      const int err = errno;
      if (err == ENOENT || err == EEXIST) throw SessionStoreError(no_claim);
      throw OSError(err, async::os_path::rename_context("@fs.rename()", path, accepted));
    }
    sync_dir_now(dir);
  };
  co_await run_job(std::move(job), "@fs.rename()");
}

Async<void> SessionStore::settle_claim(SessionId id) const {
  std::string path = session_dir(id) + "/" + std::string(accepted_claim_file_name);
  try {
    co_await async::fs::remove(std::move(path));
  } catch (const OSError& error) {
    // A missing file counts as settled, so settling twice, or settling a session with no claim,
    // succeeds.
    if (!error.is_ENOENT()) throw;
  }
}
}  // namespace agent_session::store
