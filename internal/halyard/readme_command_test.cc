// The README's first hour, as a newcomer follows it on a fresh clone: its examples, read from
// README.md as it stands, run in order against the scripted fake and give what it shows. A
// changed command in the README is a changed test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/process_run.h"
#include "testing/run_program.h"
#include "testing/serve_program.h"
#include "tests/fake_chat/fake_chat_server.h"
#include "x/json.h"

namespace readme_command_test {

namespace {

namespace fs = std::filesystem;
using run_test_support::base_options;
using testing_support::ProgramOptions;
using testing_support::ProgramRun;
using testing_support::TempDir;
using x::json::Json;

// The README writes the program as it lies in a Release build and the user's home as /home/you.
const std::string readme_program = "build/release/halyard";
const std::string readme_home = "/home/you";

struct Block {
  std::vector<std::string> lines;
};

// The fenced code blocks of a Markdown text, indented ones (inside a list item) included.
std::vector<Block> code_blocks(const std::string& text) {
  std::vector<Block> blocks;
  std::istringstream in(text);
  std::optional<Block> open;
  size_t indent = 0;
  for (std::string line; std::getline(in, line);) {
    size_t start = line.find_first_not_of(' ');
    bool fence = start != std::string::npos && line.compare(start, 3, "```") == 0;
    if (fence && !open) {
      open = Block{};
      indent = start;
    } else if (fence) {
      blocks.push_back(std::move(*open));
      open.reset();
    } else if (open) {
      open->lines.push_back(line.substr(std::min(indent, line.size())));
    }
  }
  return blocks;
}

// The first block with a line holding `needle`, its continued lines joined.
std::vector<std::string> block_with(const std::vector<Block>& blocks, const std::string& needle) {
  for (const Block& block : blocks) {
    std::vector<std::string> joined;
    bool continued = false;
    bool found = false;
    for (const std::string& line : block.lines) {
      std::string piece = line;
      bool continues = piece.ends_with("\\");
      if (continues) piece.pop_back();
      if (continued) {
        joined.back().append(" ").append(piece, piece.find_first_not_of(' '));
      } else {
        joined.push_back(piece);
      }
      continued = continues;
      found = found || line.find(needle) != std::string::npos;
    }
    if (found) return joined;
  }
  ADD_FAILURE() << "README.md has no code block with " << needle;
  return {};
}

// The README's inline code span that begins with `start`.
std::string inline_code(const std::string& text, const std::string& start) {
  size_t at = text.find("`" + start);
  if (at == std::string::npos) {
    ADD_FAILURE() << "README.md has no inline example beginning " << start;
    return "";
  }
  size_t end = text.find('`', at + 1);
  return text.substr(at + 1, end - at - 1);
}

std::vector<std::string> lines_starting(const std::vector<std::string>& lines,
                                        const std::string& start) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.starts_with(start)) found.push_back(line);
  }
  return found;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// What follows "# prints: " on a README line: the output it promises.
std::optional<std::string> promised_output(const std::string& line) {
  size_t at = line.find("# prints: ");
  if (at == std::string::npos) return std::nullopt;
  return line.substr(at + std::string("# prints: ").size());
}

// A newcomer's machine: a home of their own, a fresh clone as the current folder, no key.
struct Newcomer {
  TempDir dir;
  std::string home;
  std::string clone;
  std::string tmp;

  Newcomer() {
    fs::create_directories(dir / "home/you");
    fs::create_directories(dir / "clone");
    fs::create_directories(dir / "tmp");
    home = fs::canonical(dir / "home/you").string();
    clone = fs::canonical(dir / "clone").string();
    tmp = fs::canonical(dir / "tmp").string();
  }

  // A README command as this machine reads it: its own program, its own /tmp, the fake's port.
  std::string command(const std::string& line, int port = 0) const {
    // The README's /tmp first: the program itself may be built below /tmp.
    std::string text = replaced(line, "/tmp/", tmp + "/");
    text = replaced(text, readme_program, HALYARD_EXE);
    return replaced(text, "<port>", std::to_string(port));
  }

  ProgramOptions options() const {
    ProgramOptions options = base_options(clone);
    options.set_env["HOME"] = home;
    return options;
  }

  // Runs a README command line in the shell, from the clone.
  ProgramRun shell(const std::string& line, int port = 0) const {
    return testing_support::run_program("/bin/bash", {"-c", command(line, port)}, options());
  }

  // The words of a README command (one without quotes or comments), `~/` expanded.
  std::vector<std::string> words(const std::string& line, int port = 0) const {
    std::istringstream in(command(line, port));
    std::vector<std::string> words;
    for (std::string word; in >> word;)
      words.push_back(word.starts_with("~/") ? home + word.substr(1) : word);
    return words;
  }

  // Nothing a refused run could have made: the README's project folder, or a session store in
  // the clone or the home.
  void expect_nothing_made(const std::string& what) const {
    EXPECT_FALSE(fs::exists(home + "/my-project")) << what;
    EXPECT_FALSE(fs::exists(clone + "/.halyard")) << what;
    EXPECT_FALSE(fs::exists(home + "/.halyard")) << what;
  }
};

std::string read_readme() {
  return testing_support::read_whole(std::string(HALYARD_SOURCE_DIR) + "/README.md");
}

std::string missing_key_line(const std::string& model, const std::string& variable) {
  return "error: an API key is required for " + model + ": pass --api-key or set " + variable +
         "\n";
}

// Without a key, the README's keyed examples and the other models' are refused with one line
// that names both ways to give one, before anything is made.
TEST(ReadmeCommand, AMissingKeyNamesBothWaysAndMakesNothing) {
  const std::string readme = read_readme();
  const std::vector<Block> blocks = code_blocks(readme);
  const std::vector<std::string> keyed = block_with(blocks, "export ");
  const std::vector<std::string> exports = lines_starting(keyed, "export ");
  ASSERT_EQ(exports.size(), 1u);
  // The variable the README tells the user to set is the one the refusal names.
  const std::string variable = exports[0].substr(7, exports[0].find('=') - 7);
  EXPECT_EQ(variable, "DEEPSEEK");
  std::vector<std::string> runs = lines_starting(keyed, readme_program + " run ");
  ASSERT_FALSE(runs.empty());
  // The kind example pipes its request over two lines.
  std::string kind_example;
  for (const std::string& line : block_with(blocks, "--kind explore"))
    kind_example += line + "\n";
  runs.push_back(kind_example);

  // The refusal as the README shows it.
  const std::string shown = inline_code(readme, "error: an API key is required");
  EXPECT_EQ(shown + "\n", missing_key_line("deepseek-flash", variable));

  Newcomer newcomer;
  for (const std::string& line : runs) {
    ProgramRun run = newcomer.shell(line);
    EXPECT_EQ(run.status, 1) << line;
    EXPECT_EQ(run.err, shown + "\n") << line;
    EXPECT_EQ(run.out, "") << line;
    newcomer.expect_nothing_made(line);
  }

  const std::string serve_line = block_with(blocks, readme_program + " serve ")[0];
  struct Row {
    std::vector<std::string> extra;
    std::string model;
    std::string variable;
  };
  const Row rows[] = {
      {{}, "deepseek-flash", "DEEPSEEK"},
      {{"--api-key", "  "}, "deepseek-flash", "DEEPSEEK"},
      {{"--model", "kimi-k2.7-code"}, "kimi-k2.7-code", "KIMI"},
      {{"--model", "glm-5.3"}, "glm-5.3", "GLM"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> run = newcomer.words(runs[0]);
    run.erase(run.begin());
    run.insert(run.begin() + 1, row.extra.begin(), row.extra.end());
    ProgramRun refused = run_test_support::halyard(run, newcomer.options());
    EXPECT_EQ(refused.status, 1) << row.model;
    EXPECT_EQ(refused.err, missing_key_line(row.model, row.variable));
    newcomer.expect_nothing_made("run " + row.model);

    // The serve's own key stands out of the README's line: it is the one the row leaves out.
    // No request is made: any port will do.
    std::vector<std::string> serve = newcomer.words(serve_line, 1);
    auto key = std::find(serve.begin(), serve.end(), "--api-key");
    ASSERT_NE(key, serve.end());
    serve.erase(key, key + 2);
    serve.insert(serve.end(), row.extra.begin(), row.extra.end());
    serve_test_support::Serve served({serve.begin() + 2, serve.end()}, newcomer.tmp,
                                     {{"HOME", newcomer.home}});
    EXPECT_EQ(served.finish(), 1) << row.model;
    EXPECT_EQ(served.err(), missing_key_line(row.model, row.variable));
    EXPECT_TRUE(served.events.empty()) << served.raw_lines.front();
    newcomer.expect_nothing_made("serve " + row.model);
  }
}

// The events the README's transcript leaves out.
const std::set<std::string> left_out = {"assistant_delta", "reasoning_delta", "agent_step",
                                        "usage"};

// The next event the transcript would show, or none when the output ended.
std::optional<Json> next_shown(serve_test_support::Serve& serve) {
  while (std::optional<Json> event = serve.next_event()) {
    if (!left_out.count(event->at("event").as_string())) return event;
  }
  return std::nullopt;
}

// With the fake the README starts, its examples run in order and answer as it shows.
TEST(ReadmeCommand, TheFirstHourRunsInOrderAsShown) {
  const std::string readme = read_readme();
  const std::vector<Block> blocks = code_blocks(readme);
  Newcomer newcomer;

  // The echo kind, which needs neither a key nor the fake.
  std::string echo = inline_code(readme, "echo '{\"version\":1,\"kind\":\"echo\"");
  ProgramRun echoed = newcomer.shell(echo);
  EXPECT_EQ(echoed.status, 0) << echoed.err;
  Json result = x::json::parse(echoed.out);
  EXPECT_EQ(result.at("status").as_string(), "completed") << echoed.out;
  EXPECT_EQ(x::json::to_string(result.at("output")), R"({"hello":1})") << echoed.out;

  // The fake, started as the README starts it (what comes before it in the shell), with the
  // README's script.
  const std::vector<std::string> fake_block = block_with(blocks, "fake_chat.py");
  auto start_line = std::find_if(fake_block.begin(), fake_block.end(), [](const std::string& line) {
    return line.starts_with("python3 ");
  });
  ASSERT_NE(start_line, fake_block.end());
  for (auto line = fake_block.begin(); line != start_line; ++line)
    EXPECT_EQ(newcomer.shell(*line).status, 0) << *line;
  std::vector<std::string> start = newcomer.words(*start_line);
  ASSERT_GE(start.size(), 5u) << *start_line;
  ASSERT_EQ(start[1], "tests/fake_chat/fake_chat.py") << *start_line;
  ASSERT_EQ(start[2], "--script") << *start_line;
  ASSERT_EQ(start[4], "&") << *start_line;
  std::string script_path =
      start[3].starts_with("/") ? start[3] : std::string(HALYARD_SOURCE_DIR) + "/" + start[3];
  ASSERT_TRUE(fs::exists(script_path)) << *start_line;
  fake_chat::Server server(testing_support::read_whole(script_path), newcomer.dir.path);

  const std::vector<std::string> runs = lines_starting(fake_block, readme_program + " run ");
  ASSERT_EQ(runs.size(), 1u);
  std::optional<std::string> answer = promised_output(runs[0]);
  EXPECT_TRUE(answer) << "the README says what the run prints: " << runs[0];
  ProgramRun ran = newcomer.shell(runs[0], server.port());
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, answer.value_or("") + "\n") << ran.err;

  // The serve against the same fake, driven as the transcript drives it: each command once the
  // events the README shows before the next one have come.
  std::vector<std::string> serve =
      newcomer.words(block_with(blocks, readme_program + " serve ")[0], server.port());
  ASSERT_EQ(serve[1], "serve");
  serve_test_support::Serve served({serve.begin() + 2, serve.end()}, newcomer.tmp,
                                   {{"HOME", newcomer.home}});
  const std::vector<std::string> transcript = block_with(blocks, "> {\"command\":\"prompt\"");
  ASSERT_FALSE(transcript.empty());
  for (const std::string& line : transcript) {
    if (line.starts_with("> ")) {
      served.send(line.substr(2));
      continue;
    }
    ASSERT_TRUE(line.starts_with("< ")) << line;
    Json shown = x::json::parse(replaced(line.substr(2), readme_home, newcomer.home));
    std::optional<Json> event = next_shown(served);
    ASSERT_TRUE(event) << "the serve ended before " << line << "\n" << served.err();
    EXPECT_EQ(x::json::to_string(*event), x::json::to_string(shown)) << line;
  }
  EXPECT_EQ(served.finish(), 0) << served.err();
  // Nothing came after the transcript's last event but what it leaves out.
  size_t shown_count = 0;
  for (const Json& event : served.events)
    shown_count += left_out.count(event.at("event").as_string()) ? 0 : 1;
  EXPECT_EQ(shown_count, lines_starting(transcript, "< ").size());
}

}  // namespace

}  // namespace readme_command_test
