#include "agent_tool/internal/permission/permission.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "agent_tool/internal/error.h"
#include "async/blocking.h"
#include "async/fs.h"
#include "async/os_path.h"
#include "x/crypto.h"

namespace agent_tool::internal::permission {

namespace {

constexpr size_t kChunk = 64 * 1024;

struct DigestJob {
  std::string path;
  bool follow_links = false;
  bool regular = true;
  std::string hex;
};

// 0 with the digest, 1 for a node that is not a regular file, -1 with errno on a failure.
int64_t digest_path(DigestJob& job) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (job.follow_links ? 0 : O_NOFOLLOW);
  int fd = ::open(job.path.c_str(), flags);
  if (fd < 0) {
    if (errno == ELOOP && !job.follow_links) {
      job.regular = false;
      return 0;
    }
    return -1;
  }
  struct stat status {};
  int64_t result = 0;
  if (::fstat(fd, &status) != 0) {
    result = -1;
  } else if (!S_ISREG(status.st_mode)) {
    job.regular = false;
  } else if (stream_digest(fd, job.hex) != 0) {
    result = -1;
  }
  int saved = errno;
  ::close(fd);
  errno = saved;
  return result;
}

void write_indented(const x::json::Json& value, int depth, std::string& out) {
  const std::string inner(static_cast<size_t>(depth + 1) * 2, ' ');
  const std::string outer(static_cast<size_t>(depth) * 2, ' ');
  if (const auto* object = value.if_object()) {
    if (object->empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& member : *object) {
      if (!first) out += ",\n";
      first = false;
      out += inner;
      x::json::write_string(member.key, out);
      out += ": ";
      write_indented(member.value, depth + 1, out);
    }
    out += "\n" + outer + "}";
  } else if (const auto* array = value.if_array()) {
    if (array->empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    bool first = true;
    for (const auto& element : *array) {
      if (!first) out += ",\n";
      first = false;
      out += inner;
      write_indented(element, depth + 1, out);
    }
    out += "\n" + outer + "]";
  } else {
    x::json::write(value, out);
  }
}

}  // namespace

int stream_digest(int fd, std::string& hex) {
  x::crypto::SHA256 hash;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  for (;;) {
    ssize_t got = ::read(fd, buffer.get(), kChunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    hash.update(std::string_view(buffer.get(), static_cast<size_t>(got)));
  }
  auto digest = hash.finalize();
  hex = x::crypto::bytes_to_hex_string(std::span<const std::uint8_t>(digest.data(), digest.size()));
  return 0;
}

Async<std::optional<std::string>> regular_file_digest(std::string path, bool follow_links) {
  auto job = std::make_unique<DigestJob>();
  job->path = async::os_path::encode(path);
  job->follow_links = follow_links;
  DigestJob* borrowed = job.get();
  co_await async::run_blocking([borrowed]() -> int64_t { return digest_path(*borrowed); },
                               async::os_path::path_context("@fs.read_file()", path));
  if (!job->regular) co_return std::nullopt;
  co_return std::move(job->hex);
}

std::string indented_json(const x::json::Json& value) {
  std::string out;
  write_indented(value, 0, out);
  return out;
}

Async<Snapshot> snapshot(std::string target, std::optional<WriteScope> scope) {
  Snapshot shot;
  if (scope) {
    std::string requested = target;
    shot.real_path = co_await scope->destination(std::move(requested));
  } else {
    std::string requested = target;
    shot.real_path = co_await async::fs::realpath(std::move(requested));
  }
  std::string probe = target;
  bool exists = co_await async::fs::exists(std::move(probe));
  if (!exists) {
    shot.contents.value = Contents::Missing{};
    co_return shot;
  }
  std::string kind_probe = target;
  async::fs::FileKind kind = co_await async::fs::kind(std::move(kind_probe), true);
  if (kind == async::fs::FileKind::Regular) {
    std::string file = target;
    std::optional<std::string> digest = co_await regular_file_digest(std::move(file), true);
    if (!digest) agent_tool::fail("unsupported filesystem target: " + target);
    shot.contents.value = Contents::FileDigest{std::move(*digest)};
  } else if (kind == async::fs::FileKind::Directory) {
    std::string directory = target;
    std::vector<std::string> names =
        co_await async::fs::readdir(std::move(directory), true, false, true);
    shot.contents.value = Contents::Listing{std::move(names)};
  } else {
    agent_tool::fail("unsupported filesystem target: " + target);
  }
  co_return shot;
}

Async<std::optional<WriteScope>> authorize(std::vector<std::string> targets, std::string path,
                                           std::string operation, x::json::Json arguments,
                                           FileStateMap& files, AccessPermit& permit,
                                           std::optional<WriteScope> scope,
                                           std::optional<agent_runtime::ApprovalChannel> approval,
                                           std::optional<std::string> reason) {
  std::vector<std::string> reasons;
  if (reason) reasons.push_back(*reason);
  if (scope) {
    for (const std::string& target : targets) {
      std::string checked = target;
      write_scope::Judgement judgement = co_await scope->check(std::move(checked));
      if (judgement.kind == write_scope::Judgement::Kind::InvalidTarget)
        agent_tool::fail("invalid write target: " + judgement.text);
      if (judgement.kind == write_scope::Judgement::Kind::Refused)
        reasons.push_back("write blocked: " + target + ": " + judgement.text);
    }
  }
  if (reasons.empty()) co_return scope;
  std::string joined;
  for (const std::string& each : reasons) {
    if (!joined.empty()) joined += "; ";
    joined += each;
  }
  if (!approval)
    agent_tool::fail(joined +
                     "; operation requires approval, but this session has no approval channel");

  std::vector<Snapshot> before;
  for (const std::string& target : targets) {
    std::string taken = target;
    auto taking = snapshot(std::move(taken), scope);
    before.push_back(co_await std::move(taking));
  }

  agent_runtime::ApprovalRequest request{operation, path + " (" + joined + ")",
                                         indented_json(arguments)};
  const agent_runtime::ApprovalChannel& channel = *approval;
  auto asking = files.without_access(
      permit, [&channel, &request]() { return channel.ask(std::move(request)); });
  agent_runtime::ApprovalOutcome outcome = co_await std::move(asking);
  switch (outcome) {
    case agent_runtime::ApprovalOutcome::Rejected:
      agent_tool::fail(
          "operation approval rejected; no changes made. Do not retry without new user "
          "instructions");
    case agent_runtime::ApprovalOutcome::Cancelled:
      agent_tool::fail("operation approval cancelled; no changes made");
    case agent_runtime::ApprovalOutcome::Unavailable:
      agent_tool::fail("operation approval unavailable; no changes made");
    case agent_runtime::ApprovalOutcome::AllowedOnce:
      break;
  }

  for (size_t i = 0; i < targets.size(); ++i) {
    std::string taken = targets[i];
    auto taking = snapshot(std::move(taken), scope);
    Snapshot after = co_await std::move(taking);
    if (!(after == before[i]))
      agent_tool::fail(
          "target changed while awaiting approval; reconsider and request approval again");
  }
  if (!scope) co_return std::nullopt;
  std::vector<std::pair<std::string, std::string>> grants;
  for (size_t i = 0; i < targets.size(); ++i)
    grants.emplace_back(targets[i], before[i].real_path);
  co_return scope->with_grants(grants);
}

}  // namespace agent_tool::internal::permission
