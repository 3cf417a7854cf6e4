// The session store against SQLite and the raw write + fdatasync floor (durable appends), the
// log reader against RapidJSON DOM parsing of the same lines, the model-message rebuild, and the
// listing of many sessions.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <rapidjson/document.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent_session/log.h"
#include "agent_session/store.h"
#include "async/event_loop.h"
#include "bench/temp_dir.h"

namespace {

using agent_session::Session;
using agent_session::SessionId;
using agent_session::SessionItem;
using agent_session::store::SessionStore;
using halyard_protocol::Content;

// Callers capture their locals by reference and read results or delete directories right after
// this call, so they rely on the coroutine having finished by the time it returns.
void in_loop(std::function<async::Async<void>()> body) {
  async::with_event_loop([&body]() -> async::Async<void> { co_await body(); }, 64);
}

// A directory on the disk (not tmpfs) for the benchmark's files, removed at exit.
std::string scratch_dir(const std::string& name) {
  return bench_support::temp_dir("halyard_bench_" + name);
}

// The path is placed between single quotes in a shell command, so it must not contain one itself.
// A failed removal aborts the program.
void remove_tree(const std::string& path) {
  const std::string command = "rm -rf '" + path + "'";
  if (std::system(command.c_str()) != 0) std::abort();
}

// Removes the directory when the program exits (after the static values are gone).
void remove_at_exit(const std::string& path) {
  // The list is allocated with new and never freed, so it is still there when the exit handler
  // walks it. The initializer runs once, so the handler is registered once and later calls only
  // add a path.
  static std::vector<std::string>* paths = [] {
    auto* list = new std::vector<std::string>();
    std::atexit([] {
      for (const std::string& each : *paths)
        remove_tree(each);
    });
    return list;
  }();
  // A copy is stored because the caller's string may belong to a static value that is destroyed
  // before the handler runs.
  paths->push_back(path);
}

const std::string kKilobyte(1024 - 80, 'x');  // one event line is about 1 KiB

// The leading number makes each text different: notice(7) is "7 " followed by 944 filler
// characters. The rest of the 1 KiB is left for the event's other fields.
SessionItem notice(int i) {
  return agent_session::RuntimeNotice(std::to_string(i) + " " + kKilobyte);
}

// ---- durable appends ----

// Reports one 1 KiB event per iteration and removes the benchmark's directory.
void finish_appends(benchmark::State& state, const std::string& dir) {
  // Bytes are counted as a nominal 1024 per event, not measured. Call this once the loop is over,
  // as it deletes the files that were written.
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 1024);
  remove_tree(dir);
}

void BM_SessionAppend_Ours(benchmark::State& state) {
  const std::string dir = scratch_dir("append");
  in_loop([&]() -> async::Async<void> {
    SessionStore store(dir);
    Session session(SessionId("bench"), "system prompt");
    int i = 0;
    for (auto _ : state) {
      auto appending = store.append(session, notice(i++));
      // The returned session replaces the old one, so each append starts from the state the last
      // one left.
      session = co_await std::move(appending);
    }
  });
  finish_appends(state, dir);
}
// Waiting for the disk uses little CPU time, so rates are taken from the wall clock.
BENCHMARK(BM_SessionAppend_Ours)->UseRealTime()->MinTime(2.0);

void BM_SessionAppend_Sqlite(benchmark::State& state) {
  const std::string dir = scratch_dir("sqlite");
  sqlite3* db = nullptr;
  if (sqlite3_open((dir + "/events.db").c_str(), &db) != SQLITE_OK) std::abort();
  // In WAL mode, synchronous=FULL syncs the log at each commit. With NORMAL a commit could return
  // before its row was durable, and the comparison with fdatasync would not hold.
  const char* setup =
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
      "CREATE TABLE events(sequence INTEGER PRIMARY KEY, ts REAL, item TEXT);";
  if (sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO events VALUES (?, ?, ?)", -1, &insert, nullptr);
  int i = 0;
  for (auto _ : state) {
    std::string item;
    agent_session::SessionEvent(i + 1, notice(i), 1).write_json(item);
    // An explicit transaction around the single insert makes each row pay for its own commit.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_int(insert, 1, i + 1);
    sqlite3_bind_double(insert, 2, 1.0);
    // SQLITE_TRANSIENT makes SQLite copy the text, since the binding outlives item, which is
    // destroyed at the end of the iteration.
    sqlite3_bind_text(insert, 3, item.data(), static_cast<int>(item.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    // Without the reset, the binds of the next iteration would be refused as misuse.
    sqlite3_reset(insert);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    ++i;
  }
  // The statement goes first, because sqlite3_close refuses to close a connection that still has
  // unfinalized statements.
  sqlite3_finalize(insert);
  sqlite3_close(db);
  finish_appends(state, dir);
}
BENCHMARK(BM_SessionAppend_Sqlite)->UseRealTime()->MinTime(2.0);

// The floor: one write and one fdatasync per line, nothing else.
void BM_SessionAppend_Fdatasync(benchmark::State& state) {
  const std::string dir = scratch_dir("floor");
  const int fd = ::open((dir + "/log.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  int i = 0;
  for (auto _ : state) {
    std::string line;
    agent_session::SessionEvent(i + 1, notice(i), 1).write_json(line);
    line += '\n';
    // A short write counts as a failure, so each sync covers one whole line.
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    if (::fdatasync(fd) != 0) std::abort();
    ++i;
  }
  ::close(fd);
  finish_appends(state, dir);
}
BENCHMARK(BM_SessionAppend_Fdatasync)->UseRealTime()->MinTime(2.0);

// ---- a big log: 100k events, about 100 MB ----

// Tool calls and results, prompts, answers, and a few images.
Session big_session(int events, int summaries) {
  Session session(SessionId("big"), "You are a coding agent.\nWork carefully.");
  const std::string result_text(3600, 'r');
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png += std::string(200000, 'i');
  // The bytes are the eight-byte PNG signature plus filler. std::get throws if the variant holds
  // anything other than an Image.
  const auto image = std::get<halyard_protocol::Image>(halyard_protocol::Image::from_bytes(png));
  // Zero means no summaries, and the test below checks it before using it as a divisor. For
  // 100,000 events and 20 summaries it is 5,000.
  const int summary_every = summaries > 0 ? events / summaries : 0;
  // The loop is bounded by the session's sequence, not by i, which only picks the kind of event
  // and its text.
  for (int i = 0; session.last_sequence() < events; ++i) {
    const int64_t ts = 1700000000000 + i;
    // The check for a sequence above zero keeps an empty session from being compacted, as 0 is a
    // multiple of everything. compact must advance the sequence, or this condition would hold
    // again on each pass and the loop would not end.
    if (summary_every && session.last_sequence() > 0 &&
        session.last_sequence() % summary_every == 0) {
      session = session.compact("summary of the work so far", 1, session.last_sequence(), ts);
      continue;
    }
    switch (i % 4) {
      case 0: {
        Content content = Content::text_only("Please look at file " + std::to_string(i));
        // Without summaries, 100,000 events give five images, at i = 0, 20000, 40000, 60000 and
        // 80000.
        if (i % 20000 == 0) content.parts.push_back(halyard_protocol::ContentPart::image(image));
        session = session.append(agent_session::UserMessage(content), ts);
        break;
      }
      case 1:
        session = session.append(
            agent_session::AssistantMessage(
                "Reading it.", {{"call_" + std::to_string(i), "read_file",
                                 R"({"path":"src/module_)" + std::to_string(i) + R"(.bdl"})"}}),
            ts);
        break;
      case 2:
        // The result answers the call made one step earlier, so the id uses i - 1: the call at i =
        // 1 and the result at i = 2 both carry "call_1".
        session = session.append(
            agent_session::ToolResult("call_" + std::to_string(i - 1), "read_file",
                                      Content::text_only(result_text), false, "read 40 lines"),
            ts);
        break;
      default:
        session =
            session.append(agent_session::TurnTerminal::finished("done " + std::to_string(i)), ts);
        break;
    }
  }
  return session;
}

// The store opens root and finds the session by its id, while the RapidJSON side reads path
// directly. Both report throughput from bytes.
struct BigLog {
  std::string root;
  std::string path;
  int64_t bytes = 0;
};

// Built on first use and then shared, so both load benchmarks read the same file and the set-up
// stays outside their timed loops.
const BigLog& big_log() {
  static const BigLog log = [] {
    BigLog made;
    made.root = scratch_dir("load");
    const Session session = big_session(100000, 0);
    ::mkdir((made.root + "/sessions").c_str(), 0755);
    ::mkdir((made.root + "/sessions/big").c_str(), 0755);
    made.path = made.root + "/sessions/big/halyard_session-big.jsonl";
    const std::string text = agent_session::log::session_file_text(session);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a benchmark reads it.
    std::ofstream(made.path, std::ios::binary) << text;
    made.bytes = static_cast<int64_t>(text.size());
    remove_at_exit(made.root);
    return made;
  }();
  return log;
}

void BM_SessionLoad_Ours(benchmark::State& state) {
  const BigLog& log = big_log();
  in_loop([&]() -> async::Async<void> {
    for (auto _ : state) {
      // A new store for each pass keeps anything held in the store object from carrying over to
      // the next load.
      SessionStore store(log.root);
      auto loading = store.load(SessionId("big"));
      Session session = co_await std::move(loading);
      if (session.last_sequence() != 100000) std::abort();
    }
  });
  state.SetBytesProcessed(state.iterations() * log.bytes);
}
BENCHMARK(BM_SessionLoad_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same file read, split at line feeds, and each line parsed into a RapidJSON DOM.
void BM_SessionLoad_RapidJSON(benchmark::State& state) {
  const BigLog& log = big_log();
  for (auto _ : state) {
    std::ifstream in(log.path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t lines = 0;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      // A last line without a line feed ends at the end of the text. After a final line feed,
      // start equals the size and the loop stops without parsing an empty line.
      if (end == std::string::npos) end = text.size();
      rapidjson::Document document;
      document.Parse(text.data() + start, end - start);
      if (document.HasParseError()) std::abort();
      benchmark::DoNotOptimize(document);
      ++lines;
      start = end + 1;
    }
    // One header line plus 100,000 events.
    if (lines != 100001) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * log.bytes);
}
BENCHMARK(BM_SessionLoad_RapidJSON)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- model messages ----

void BM_ChatMessages_Ours(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count, and the session is costly to build.
  static const Session session = big_session(100000, 20);
  for (auto _ : state) {
    auto messages = session.chat_messages();
    benchmark::DoNotOptimize(messages);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChatMessages_Ours)->Unit(benchmark::kMillisecond);

// ---- listings: 5,000 sessions with 60 KB headers ----

void BM_SessionListings_Ours(benchmark::State& state) {
  static const std::string root = [] {
    std::string made = scratch_dir("listings");
    ::mkdir((made + "/sessions").c_str(), 0755);
    const std::string prompt(60 * 1024, 'p');
    for (int i = 0; i < 5000; ++i) {
      std::string id = "s";
      id += std::to_string(i);
      const std::string dir = made + "/sessions/" + id;
      ::mkdir(dir.c_str(), 0755);
      Session session(SessionId(id), prompt);
      // The notice comes before the user message, so the first prompt is not the first event in
      // the file.
      session = session.append(agent_session::RuntimeNotice("started"), 1);
      session = session.append(agent_session::UserMessage(Content::text_only("task " + id)), 2);
      std::ofstream(dir + "/halyard_session-" + id + ".jsonl", std::ios::binary)
          << agent_session::log::session_file_text(session);
    }
    remove_at_exit(made);
    return made;
  }();
  in_loop([&]() -> async::Async<void> {
    SessionStore store(root);
    for (auto _ : state) {
      auto listing = store.listings();
      auto found = co_await std::move(listing);
      const auto& rows = found.rows;
      // Each session's prompt starts with "task ", so the check holds whichever row comes first.
      if (rows.size() != 5000 || rows.front().first_prompt.rfind("task ", 0) != 0) std::abort();
    }
  });
  state.SetItemsProcessed(state.iterations() * 5000);
  state.counters["rows_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * 5000), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SessionListings_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
