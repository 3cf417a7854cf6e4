#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "agent_tool/agent_tool.h"
#include "agent_tool/bgjobs/bg_job_runtime.h"
#include "async/coroutine.h"
#include "async/fs.h"
#include "x/text.h"

namespace agent_tool::bgjobs {

namespace {

// The end of the regular file at `path`, at most last_line_bytes of it; none where it is not
// one, or cannot be read.
async::Async<std::optional<std::string>> end_of_file(std::string path) {
  std::optional<std::string> read;
  try {
    std::optional<async::fs::File> file = co_await async::fs::open_regular(
        std::move(path), async::fs::Mode::ReadOnly, false, async::fs::CreateMode::OpenExisting);
    if (!file) co_return std::nullopt;
    struct Closer {
      async::fs::File& file;
      ~Closer() { file.close(); }
    } closer{*file};
    const int64_t size = co_await file->size();
    const int64_t start = size > last_line_bytes ? size - last_line_bytes : 0;
    read = co_await file->read_exactly_at(static_cast<int32_t>(size - start), start);
  } catch (const async::Cancelled&) {
    throw;
  } catch (const std::exception&) {
    // An output that cannot be read gives no line; the job's end is told without one.
  }
  co_return read;
}

// The last line of `text` with words in it, without its escape sequences and controls (a line
// of colour codes or cursor moves alone is blank), or an empty text.
std::string last_filled_line(std::string_view text) {
  while (!text.empty()) {
    const size_t cut = text.find_last_of('\n');
    std::string line =
        x::text::without_controls(cut == std::string_view::npos ? text : text.substr(cut + 1));
    if (!x::text::is_blank(line)) return line;
    if (cut == std::string_view::npos) break;
    text = text.substr(0, cut);
  }
  return {};
}

}  // namespace

async::Async<std::string> last_line_of(const shell_exec::ShellOutputSink& sink) {
  std::optional<std::string> end;
  if (sink.spilled() && sink.spill_path()) {
    end = co_await end_of_file(*sink.spill_path());
  } else {
    const std::string& head = sink.head();
    end = head.size() > static_cast<size_t>(last_line_bytes)
              ? head.substr(head.size() - static_cast<size_t>(last_line_bytes))
              : head;
  }
  if (!end) co_return std::string();
  co_return brief_line(last_filled_line(*end), last_line_chars);
}

}  // namespace agent_tool::bgjobs
