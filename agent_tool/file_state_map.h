// What the file tools of one tool set share: which files and directories the agent itself
// created or last wrote (with the digest of what it wrote), and the one access permit that
// keeps two file-tool calls from interleaving their reads, checks and writes.
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "agent_tool/agent_tool.h"
#include "async/async.h"
#include "async/coroutine.h"
#include "async/semaphore.h"

namespace agent_tool {

enum class FileState { Created, Modified };

struct Entry {
  FileState state = FileState::Modified;
  std::string digest;
};

// SHA-256 of the text's UTF-8 bytes, 64 lower-case hexadecimal digits.
std::string content_digest(std::string_view text);

class FileStateMap;

// Proof that the holder runs inside with_access: only with_access makes one, and
// without_access asks for it, so giving the permit up outside with_access does not compile.
class AccessPermit {
 public:
  AccessPermit(const AccessPermit&) = delete;
  AccessPermit& operator=(const AccessPermit&) = delete;

 private:
  friend class FileStateMap;
  explicit AccessPermit(FileStateMap* map) : map_(map) {}
  FileStateMap* map_;
};

class FileStateMap {
 public:
  FileStateMap() = default;
  FileStateMap(const FileStateMap&) = delete;
  FileStateMap& operator=(const FileStateMap&) = delete;

  std::optional<FileState> get(std::string_view path) const;
  void record_created(std::string_view path, std::string digest);
  // Keeps the state of an existing entry; a new entry is Modified.
  void record_modified(std::string_view path, std::string digest);
  // Created only when the entry was Created with exactly `digest_before`.
  void record_edited(std::string_view path, std::string_view digest_before,
                     std::string digest_after);
  bool created_and_unchanged(std::string_view path, std::string_view digest) const;
  void forget(std::string_view path);

  void record_created_directory(std::string_view path);
  bool created_directory(std::string_view path) const;
  void forget_directory(std::string_view path);

  const std::map<std::string, Entry, std::less<>>& entries() const noexcept { return entries_; }
  const std::set<std::string, std::less<>>& created_directories() const noexcept {
    return created_directories_;
  }

  // Creates the missing parents of a file path, outermost first, and records each one made.
  // A parent that appears meanwhile is skipped; other failures are raised.
  async::Async<void> create_parent_directories(std::string path);

  // Runs body(permit) holding the permit, released on every exit. A caller cancelled by the
  // time the permit is handed over never runs the body.
  template <class F>
  auto with_access(F body)
      -> async::Async<async::AwaitResult<std::invoke_result_t<F&, AccessPermit&>>>;

  // From inside with_access: runs body() with the permit given up, and takes it back,
  // shielded from cancellation, before returning or raising.
  template <class F>
  auto without_access(AccessPermit& permit, F body)
      -> async::Async<async::AwaitResult<std::invoke_result_t<F&>>>;

  // The definition unchanged when self_serialized; else a copy whose executor runs under the
  // map's permit (the copy keeps the map alive).
  static AgentToolDefinition serialize(const std::shared_ptr<FileStateMap>& map,
                                       const AgentToolDefinition& definition);

  int32_t free_permits() const noexcept { return access_.count(); }

 private:
  struct Release {
    async::semaphore::Semaphore* access;
    ~Release() { access->release(); }
  };
  static async::Async<void> reacquire(async::semaphore::Semaphore* access);

  std::map<std::string, Entry, std::less<>> entries_;
  std::set<std::string, std::less<>> created_directories_;
  async::semaphore::Semaphore access_{1};
};

template <class F>
auto FileStateMap::with_access(F body)
    -> async::Async<async::AwaitResult<std::invoke_result_t<F&, AccessPermit&>>> {
  using R = async::AwaitResult<std::invoke_result_t<F&, AccessPermit&>>;
  co_await access_.acquire();
  Release release{&access_};
  if (async::is_being_cancelled()) throw async::Cancelled{};
  AccessPermit permit(this);
  auto running = body(permit);
  if constexpr (std::is_void_v<R>) {
    co_await std::move(running);
  } else {
    co_return co_await std::move(running);
  }
}

template <class F>
auto FileStateMap::without_access(AccessPermit& permit, F body)
    -> async::Async<async::AwaitResult<std::invoke_result_t<F&>>> {
  using R = async::AwaitResult<std::invoke_result_t<F&>>;
  (void)permit;
  access_.release();
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> result;
  try {
    auto running = body();
    if constexpr (std::is_void_v<R>) {
      co_await std::move(running);
      result.emplace();
    } else {
      result.emplace(co_await std::move(running));
    }
  } catch (...) {
    // Cancellation included: the permit comes back first, then the error goes on unchanged.
    error = std::current_exception();
  }
  co_await reacquire(&access_);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace agent_tool
