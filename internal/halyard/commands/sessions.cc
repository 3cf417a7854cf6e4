/*
 * Carries out the list, show, compact and fork commands on a session store. The dispatcher at the
 * end checks the subcommand, settles the workspace root, opens the store that belongs to it and
 * passes both to one handler. Each handler returns its whole output as text, which is written to
 * standard output only after the handler has finished, so a command that fails prints no partial
 * result there. Warnings about unreadable sessions are the exception: listing sends them to
 * standard error before its rows go out.
 */
#include "internal/halyard/commands/sessions.h"

#include <exception>
#include <utility>
#include <vector>

#include "async/fs.h"
#include "async/stdio.h"
#include "cli/cli.h"
#include "halyard_protocol/command_context.h"
#include "internal/halyard/options/values.h"
#include "internal/halyard/setup/session.h"
#include "internal/halyard/setup/system_prompt.h"
#include "internal/halyard/setup/workspace_root.h"
#include "internal/workspace_path/workspace_path.h"
#include "x/failure.h"
#include "x/text.h"
#include "x/time.h"
#include "x/utf.h"

namespace internal::halyard::commands {

namespace store = agent_session::store;
using agent_session::SessionId;

namespace {

constexpr int32_t title_limit = 60;

// Keeps the last two decimal digits, padded with a zero: 7 gives "07" and 123 gives "23". The
// value must not be negative, or the characters would not be digits.
std::string two_digits(int32_t value) {
  char digits[2] = {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
  return std::string(digits, 2);
}

std::optional<std::string> first_value(const cli::Matches& matches, std::string_view name) {
  return matches.first(name);
}

}  // namespace

// A blank id is refused here, and surrounding blanks are trimmed, so the store is asked for the
// bare id.
SessionId sessions_target_id(const cli::Matches& matches) {
  std::optional<std::string> id = first_value(matches, "id");
  if (!id || cli::is_blank(*id)) {
    throw x::Failure("a session id is required (e.g. `halyard sessions show <id>`)");
  }
  return SessionId(std::string(cli::trim(*id)));
}

// The comparison is exact, so "JSON" is refused. An absent value is an error too: no default is
// chosen here.
SessionListFormat session_list_format(const cli::Matches& matches) {
  std::optional<std::string> format = first_value(matches, "format");
  if (!format) throw x::Failure("missing parsed argument: format");
  if (*format == "text") return SessionListFormat::Text;
  if (*format == "json") return SessionListFormat::Json;
  throw x::Failure("--format must be text or json, got: " + *format);
}

// Drops the seconds instead of rounding, so 59 still reads "1970-01-01 00:00". A time the
// conversion rejects gives "-", the same mark the listing uses for a row without a time.
std::string format_utc_minute(int64_t seconds) {
  x::time::ZonedDateTime time;
  try {
    time = x::time::unix(seconds);
  } catch (const std::exception&) {
    return "-";
  }
  std::string text = std::to_string(time.year());
  text += '-';
  text += two_digits(time.month());
  text += '-';
  text += two_digits(time.day());
  text += ' ';
  text += two_digits(time.hour());
  text += ':';
  text += two_digits(time.minute());
  return text;
}

// Builds three columns separated by tabs: id, time and title. A missing time or title becomes "-",
// so that the columns keep their places for whoever splits the row.
std::string format_session_listing(const store::SessionListing& listing) {
  // A session folder's name is whatever a repository committed: escaped, it can neither move the
  // terminal's cursor nor forge a row.
  std::string row = x::text::for_terminal(listing.id.str());
  row += '\t';
  row += listing.updated_at ? format_utc_minute(*listing.updated_at) : std::string(1, '-');
  row += '\t';
  // The first prompt stands in for a missing title. Emptiness is tested after terminal_safe_line,
  // so a title of which nothing printable remains also becomes "-".
  std::string title =
      cli::terminal_safe_line(listing.title ? *listing.title : listing.first_prompt, title_limit);
  if (title.empty()) {
    row += '-';
  } else {
    row += title;
  }
  return row;
}

// Takes the first line with text in it: "\n fix tests \nmore" is trimmed, cut at the line feed and
// trimmed again to "fix tests". A prompt that parses as a shell command context is shown as "$ "
// and its command instead.
std::string session_title(std::string_view first_prompt) {
  std::string text;
  if (auto shell = halyard_protocol::command_context::parse(first_prompt)) {
    text = "$ " + shell->command;
  } else {
    text = std::string(first_prompt);
  }
  // Trimming comes before the search for a line feed; otherwise a prompt that opens with an empty
  // line would get an empty title. The view points into text, hence the copy on return.
  std::string_view trimmed = cli::trim(text);
  std::size_t line_end = trimmed.find('\n');
  if (line_end != std::string_view::npos) trimmed = cli::trim(trimmed.substr(0, line_end));
  return std::string(trimmed);
}

async::Async<std::optional<int64_t>> session_listing_updated_at_ms(
    const store::SessionStore& store, const store::SessionListing& listing) {
  std::optional<int64_t> result;
  // A row without a log time has no log the listing could read; a link is not followed to one.
  if (!listing.updated_at) co_return result;
  try {
    std::string path = store.session_file_path(listing.id);
    async::fs::FileTime time = co_await async::fs::mtime(std::move(path), false);
    // Whole milliseconds, with the rest cut off: 12 seconds and 345,678,901 nanoseconds give
    // 12,345.
    result = time.seconds * 1000 + time.nanoseconds / 1'000'000;
  } catch (const std::exception&) {
    // No time for this row.
  }
  co_return result;
}

namespace {

// Keeps the order of the rows and looks up the log times one after another. A row without a time
// still appears, with updated_at_ms set to null.
async::Async<x::json::Json> session_rows_json(const store::SessionStore& store,
                                              const std::vector<store::SessionListing>& rows) {
  x::json::Json array = x::json::Json::array();
  for (const store::SessionListing& row : rows) {
    std::optional<int64_t> updated = co_await session_listing_updated_at_ms(store, row);
    x::json::Object object;
    object.set("id", row.id.to_json());
    // Unlike the text listing, this title is not cut at title_limit.
    object.set("title", x::json::Json(row.title ? *row.title : session_title(row.first_prompt)));
    object.set("updated_at_ms", updated ? x::json::Json(*updated) : x::json::Json());
    array.push_back(x::json::Json(std::move(object)));
  }
  co_return array;
}

// Names on standard error, one line each, the entries the listing passed over and the sessions it
// could not read whole; their rows hold what could be read. Each line is escaped, so a name cannot
// forge another. A standard error that cannot be written leaves the rows alone.
async::Async<void> warn_of_unreadable(const store::SessionListings& listings) {
  std::string text;
  for (const std::string& skipped : listings.skipped)
    text += "warning: " + x::text::for_terminal(skipped) + "\n";
  for (const store::SessionListing& row : listings.rows) {
    if (!row.unreadable.empty()) text += "warning: " + x::text::for_terminal(row.unreadable) + "\n";
  }
  if (text.empty()) co_return;
  try {
    // Cancellation is caught ahead of the general handler and passed on, so that it ends the
    // command and is not taken for a failed write.
    co_await async::stdio::stderr.write(std::string_view(text));
  } catch (const async::Cancelled&) {
    throw;
  } catch (const std::exception&) {
    // The rows still go out.
  }
}

}  // namespace

// Gives the same rows as the list command with the json format, but as a value, and without
// writing the warnings about unreadable sessions.
async::Async<x::json::Json> session_list_json(const store::SessionStore& store) {
  store::SessionListings listings = co_await store.listings();
  x::json::Json array = co_await session_rows_json(store, listings.rows);
  co_return array;
}

// Treats a blank value apart, so that the message says the option is required rather than calling
// an empty string a bad number.
int32_t required_positive_int(std::string_view text, std::string_view label) {
  std::string_view trimmed = cli::trim(text);
  if (trimmed.empty()) throw x::Failure(std::string(label) + " is required");
  return cli::parse_positive_int(trimmed, label);
}

async::Async<std::string> sessions_list_in(store::SessionStore& store,
                                           const cli::Matches& matches) {
  // Comes before the store is read, so a bad format fails without warnings or file access.
  SessionListFormat format = session_list_format(matches);
  store::SessionListings listings = co_await store.listings();
  co_await warn_of_unreadable(listings);
  if (format == SessionListFormat::Json) {
    x::json::Json array = co_await session_rows_json(store, listings.rows);
    co_return x::json::to_string(array) + "\n";
  }
  // With no sessions this text stays empty and nothing is printed, whereas the JSON form still
  // gives an array.
  std::string text;
  for (const store::SessionListing& row : listings.rows) {
    text += format_session_listing(row);
    text += '\n';
  }
  co_return text;
}

namespace {

// Names a session that is not in the store the way the user asked for it, instead of the open
// that failed on its log.
async::Async<void> require_session(const store::SessionStore& store, const SessionId& id) {
  const bool present = co_await agent_session::store::session_log_exists(store, id);
  if (!present) throw x::Failure("no session " + id.str() + " in " + store.root);
}

// The store's load takes the session's lock only when its directory exists, so a missing
// session is not created by looking at it.
async::Async<agent_session::Session> load_existing(store::SessionStore& store, SessionId id) {
  co_await require_session(store, id);
  agent_session::Session session = co_await store.load(std::move(id));
  co_return session;
}

}  // namespace

async::Async<std::string> sessions_show_in(store::SessionStore& store,
                                           const cli::Matches& matches) {
  SessionId id = sessions_target_id(matches);
  agent_session::Session session = co_await load_existing(store, std::move(id));
  co_return x::json::to_string(session.to_json()) + "\n";
}

// Checks the arguments, then reads the summary file, and only then loads the session, so a wrong
// option or an unreadable file ends the command before the session is touched.
async::Async<std::string> sessions_compact_in(store::SessionStore& store,
                                              std::string workspace_root,
                                              const cli::Matches& matches) {
  SessionId id = sessions_target_id(matches);
  std::optional<std::string> file = first_value(matches, "file");
  std::optional<std::string> from_text = first_value(matches, "from");
  std::optional<std::string> to_text = first_value(matches, "to");
  if (!file || !from_text || !to_text) {
    throw x::Failure("missing parsed session compaction arguments");
  }
  // The path is trimmed and then resolved against the workspace root, not against the folder the
  // command was started in.
  std::string_view file_path = cli::trim(*file);
  if (file_path.empty()) throw x::Failure("`halyard sessions compact` requires --file");
  int32_t from = required_positive_int(*from_text, "--from");
  int32_t to = required_positive_int(*to_text, "--to");
  std::string resolved = internal::workspace_path::resolve(workspace_root, file_path);
  std::string summary = co_await async::fs::read_file(std::move(resolved));
  // Bytes that are not UTF-8 must stop here, before the text is handed to the store as the
  // summary.
  x::utf::Result checked = x::utf::validate_utf8(summary);
  if (!checked.ok) throw x::utf::InvalidUtf8(checked.position);
  // load_existing consumes its id, so it gets a copy; the original is needed for the closing
  // message.
  SessionId loaded_id = id;
  agent_session::Session loaded = co_await load_existing(store, std::move(loaded_id));
  agent_session::Session compacted =
      co_await store.compact(std::move(loaded), std::move(summary), from, to);
  // The range is echoed as it was asked for, so 3 and 8 read "events 3..8", while last_sequence
  // comes from the session that compact returned.
  co_return "compacted session " + id.str() + " events " + std::to_string(from) + ".." +
      std::to_string(to) + "; last_sequence=" + std::to_string(compacted.last_sequence()) + "\n";
}

// Checks the source before anything else, so a mistyped id fails before a new id is generated or a
// scratch folder is asked for. The target is the trimmed --as value, or a generated id when the
// option is absent.
async::Async<std::string> sessions_fork_in(store::SessionStore& store, const cli::Matches& matches,
                                           PromptForScratch prompt, NewSessionId new_id) {
  SessionId source = sessions_target_id(matches);
  co_await require_session(store, source);
  SessionId target;
  if (std::optional<std::string> as = first_value(matches, "as")) {
    if (cli::is_blank(*as)) throw x::Failure("--as needs a session id");
    target = SessionId(std::string(cli::trim(*as)));
  } else {
    target = co_await new_id();
  }
  // Stays empty without --through, and the store's fork then receives no cut-off point.
  std::optional<int32_t> through;
  if (std::optional<std::string> cut = first_value(matches, "through")) {
    through = cli::parse_positive_int(cli::trim(*cut), "--through");
  }
  // The result is dropped, but the place matters: if this call throws, the fork ends before the
  // scratch folder, the prompt and the store's fork are reached.
  options::agent_settings(matches);
  // The prompt is built for the scratch folder of the target, not of the source. That fixes the
  // order: the target id, its folder, the prompt text, then the fork that takes the finished text.
  SessionId scratch_of = target;
  std::string scratch = co_await store.scratch_dir(std::move(scratch_of));
  std::string system_prompt = co_await prompt(std::move(scratch));
  SessionId fork_source = source;
  SessionId fork_target = target;
  agent_session::Session forked = co_await store.fork(
      std::move(fork_source), std::move(fork_target), through, std::move(system_prompt));
  co_return forked.id().str() + "\n";
}

}  // namespace internal::halyard::commands

namespace internal::halyard::commands {

async::Async<void> run_sessions_command(const cli::Matches& matches) {
  const std::string& name = matches.subcommand_name;
  // Tests for a subcommand before it is dereferenced below. The names here must match the branches
  // further down: a name added only here would fall into the last branch and run a fork.
  if (!matches.subcommand ||
      (name != "list" && name != "show" && name != "compact" && name != "fork")) {
    throw x::Failure("usage: halyard sessions <list|show|compact|fork>");
  }
  const cli::Matches& sub = *matches.subcommand;
  std::optional<std::string> dir = sub.first("dir");
  std::string workspace_root = co_await setup::prepare_workspace_root(std::move(dir), false);
  store::SessionStore sessions(setup::session_root(sub.first("session-root"), workspace_root));
  std::string output;
  if (name == "list") {
    output = co_await sessions_list_in(sessions, sub);
  } else if (name == "show") {
    output = co_await sessions_show_in(sessions, sub);
  } else if (name == "compact") {
    std::string root = workspace_root;
    output = co_await sessions_compact_in(sessions, std::move(root), sub);
  } else {
    setup::SystemPromptOptions prompt_options{sub.first("system-prompt-file"),
                                              sub.first("system-prompt-addendum-file"),
                                              sub.first("global-skills-dir")};
    // The captures are copied on each call instead of moved out, so the callable can be used
    // again. Its coroutine reads them from the closure, which must therefore outlive it;
    // sessions_fork_in holds the callable as its own parameter while it awaits the call.
    PromptForScratch prompt = [prompt_options,
                               workspace_root](std::string scratch) -> async::Async<std::string> {
      setup::SystemPromptOptions options = prompt_options;
      std::string root = workspace_root;
      std::optional<std::string> scratch_dir = std::move(scratch);
      std::string text = co_await setup::configured_system_prompt(
          std::move(options), std::move(root), std::move(scratch_dir));
      co_return text;
    };
    NewSessionId new_id = []() { return setup::generated_session_id(); };
    output = co_await sessions_fork_in(sessions, sub, std::move(prompt), std::move(new_id));
  }
  // The output is empty when a text listing has no rows; the write is then skipped.
  if (!output.empty()) co_await async::stdio::stdout.write(std::string_view(output));
}

}  // namespace internal::halyard::commands
