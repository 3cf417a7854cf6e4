// Parsing and writing JSON Lines like the session logs and the model streams carry: chat
// messages with long strings (escapes, non-ASCII), tool-call arguments as JSON-in-strings, and
// numbers. Ours against RapidJSON over the same deterministic ~50 MB corpus.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "x/json.h"
#include "x/utf.h"

namespace {

using x::json::Json;

// A linear congruential generator on a 64-bit state that wraps by unsigned arithmetic. The low
// bits of such a state repeat soonest, so next() drops 33 and returns the upper 31: 0 to
// 2,147,483,647.
class Random {
 public:
  std::uint64_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return state_ >> 33;
  }
  // `n` must not be 0, as the remainder would be undefined. The result runs from 0 to n - 1.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

 private:
  // A fixed seed: a new Random repeats the same sequence, which makes the corpus the same in each
  // run.
  std::uint64_t state_ = 0x853c49e6748fea9bull;
};

// Besides plain words there are entries the writer must escape (quote, backslash, tab, newline)
// and UTF-8 sequences of two, three and four bytes. None holds a NUL, which the RapidJSON UTF-16
// loop below would take for the end of the text.
constexpr std::string_view kWords[] = {"the",
                                       "agent",
                                       "reads",
                                       "file",
                                       "function",
                                       "returns",
                                       "error",
                                       "value",
                                       "session",
                                       "build",
                                       "passes",
                                       "check",
                                       "module",
                                       "import",
                                       "struct",
                                       "match",
                                       "let",
                                       "fn",
                                       "{",
                                       "}",
                                       "=>",
                                       "\"quoted\"",
                                       "path/to/src",
                                       "\\",
                                       "\t",
                                       "\n",
                                       "caf\xC3\xA9",
                                       "na\xC3\xAFve",
                                       "\xE4\xB8\xAD\xE6\x96\x87",
                                       "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
                                       "\xF0\x9F\x9A\x80",
                                       "\xE2\x80\x94",
                                       "\xD0\x9F\xD1\x80"};

std::string sentence(Random& random, std::size_t words) {
  std::string text;
  for (std::size_t i = 0; i < words; ++i) {
    if (i != 0) text.push_back(' ');
    text.append(kWords[random.below(std::size(kWords))]);
  }
  return text;
}

// The draws inside each braced list happen from left to right, as the language guarantees, so the
// generator is consumed in a fixed order. Adding, removing or moving a draw changes the rest of
// the corpus.
Json message(Random& random, std::int64_t sequence) {
  Json line = Json::object({{"seq", sequence},
                            {"time", std::int64_t{1734000000000} + sequence * 37},
                            {"type", "message"}});
  // Content has 10 to 409 words.
  Json body = Json::object({{"role", random.below(2) ? "assistant" : "user"},
                            {"content", sentence(random, 10 + random.below(400))}});
  if (random.below(3) == 0) {
    Json arguments = Json::object({{"path", "src/" + sentence(random, 1) + ".tarn"},
                                   {"old_text", sentence(random, 5 + random.below(60))},
                                   {"new_text", sentence(random, 5 + random.below(60))},
                                   {"replace_all", random.below(2) == 0}});
    // The arguments are serialized first and then stored as a string, so they are escaped twice: a
    // newline in old_text becomes \n in the arguments and \\n in the finished line.
    body["tool_calls"] = Json::array({Json::object(
        {{"id", "call_" + std::to_string(random.next())},
         {"type", "function"},
         {"function",
          Json::object({{"name", "edit"}, {"arguments", x::json::to_string(arguments)}})}})});
  }
  line["message"] = std::move(body);
  // Two integers and two fractions. Dividing by 7e6 and 999 mostly gives doubles with long decimal
  // expansions, the costly case for number code; ratio runs from -0.5 to 0.5.
  line["usage"] =
      Json::object({{"prompt_tokens", static_cast<std::int64_t>(random.below(200000))},
                    {"completion_tokens", static_cast<std::int64_t>(random.below(4000))},
                    {"cost_usd", static_cast<double>(random.below(100000)) / 7e6},
                    {"ratio", -0.5 + static_cast<double>(random.below(1000)) / 999}});
  return line;
}

// `lines` are views into `text`, so the text must not change once they are taken, and a copy's
// views would still point into the source object.
struct Corpus {
  std::string text;
  std::vector<std::string_view> lines;
};

const Corpus& corpus() {
  // Built once, on the first call. The benchmarks call corpus() before their timed loop, so the
  // building is not measured.
  static const Corpus instance = [] {
    Corpus c;
    Random random;
    std::int64_t sequence = 1;
    // Stops after the message that reaches 52,428,800 bytes, so the text ends slightly above that
    // size.
    while (c.text.size() < 50u * 1024 * 1024) {
      x::json::write(message(random, sequence++), c.text);
      c.text.push_back('\n');
    }
    // Split only now, because growing the text could move its buffer and leave earlier views
    // dangling.
    std::string_view rest = c.text;
    while (!rest.empty()) {
      // Always found, as each message was followed by a newline. A missing one would give npos,
      // and end + 1 would wrap to 0 and never shorten `rest`.
      const std::size_t end = rest.find('\n');
      c.lines.push_back(rest.substr(0, end));
      rest.remove_prefix(end + 1);
    }
    return c;
  }();
  return instance;
}

void BM_JsonParse_Ours(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (std::string_view line : c.lines) {
      // The value is destroyed at the end of each pass, so freeing the tree is timed as well as
      // building it.
      Json value = x::json::parse(line);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
}
BENCHMARK(BM_JsonParse_Ours)->Unit(benchmark::kMillisecond);

void BM_JsonParse_RapidJSON(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (std::string_view line : c.lines) {
      // A new document for each line, so its allocator is set up and released in the timed part,
      // like the Json value above.
      rapidjson::Document document;
      // The length is needed: a line is a view into the corpus with no NUL after it.
      document.Parse(line.data(), line.size());
      if (document.HasParseError()) state.SkipWithError("RapidJSON parse error");
      benchmark::DoNotOptimize(document);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
}
BENCHMARK(BM_JsonParse_RapidJSON)->Unit(benchmark::kMillisecond);

void BM_JsonWrite_Ours(benchmark::State& state) {
  const Corpus& c = corpus();
  std::vector<Json> values;
  values.reserve(c.lines.size());
  for (std::string_view line : c.lines)
    values.push_back(x::json::parse(line));
  std::string out;
  for (const Json& value : values)
    x::json::write(value, out);  // grow the buffer once, untimed
  for (auto _ : state) {
    // The string is reused, so the timed passes measure writing more than memory growth.
    out.clear();
    for (const Json& value : values) {
      x::json::write(value, out);
      out.push_back('\n');
    }
    benchmark::DoNotOptimize(out.data());
  }
  // `out` was cleared at the start of each pass, so its size is that of one pass, newlines
  // included.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_JsonWrite_Ours)->Unit(benchmark::kMillisecond);

void BM_JsonWrite_RapidJSON(benchmark::State& state) {
  const Corpus& c = corpus();
  std::vector<rapidjson::Document> documents(c.lines.size());
  for (std::size_t i = 0; i < c.lines.size(); ++i) {
    documents[i].Parse(c.lines[i].data(), c.lines[i].size());
  }
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  for (const rapidjson::Document& document : documents) {  // grow the buffer once, untimed
    // A Writer accepts one root value; without the reset the next document would be a second root
    // and trip RapidJSON's assertion.
    writer.Reset(buffer);
    document.Accept(writer);
  }
  for (auto _ : state) {
    // Empties the buffer but keeps its memory.
    buffer.Clear();
    for (const rapidjson::Document& document : documents) {
      writer.Reset(buffer);
      document.Accept(writer);
      buffer.Put('\n');
    }
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.GetSize()));
}
BENCHMARK(BM_JsonWrite_RapidJSON)->Unit(benchmark::kMillisecond);

void BM_Utf16Length_Ours(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state)
    benchmark::DoNotOptimize(x::utf::utf16_length(c.text));
  // Counted in UTF-8 bytes read, not in the UTF-16 units found, so both length benchmarks share
  // one scale.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
}
BENCHMARK(BM_Utf16Length_Ours)->Unit(benchmark::kMillisecond);

// RapidJSON's transcoder is the peer that counts UTF-16 units while decoding UTF-8.
void BM_Utf16Length_RapidJSON(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    // The stream takes no length and relies on the NUL that c_str() provides.
    rapidjson::GenericStringStream<rapidjson::UTF8<>> input(c.text.c_str());
    std::size_t units = 0;
    unsigned code_point = 0;
    while (input.Peek() != '\0') {
      if (!rapidjson::UTF8<>::Decode(input, &code_point)) break;
      // Code points from 0x10000 up take a surrogate pair: the four bytes \xF0\x9F\x9A\x80 count
      // 2, the two bytes \xC3\xA9 count 1.
      units += code_point >= 0x10000 ? 2 : 1;
    }
    benchmark::DoNotOptimize(units);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.text.size()));
}
BENCHMARK(BM_Utf16Length_RapidJSON)->Unit(benchmark::kMillisecond);

}  // namespace
