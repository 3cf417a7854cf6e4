/*
 * Checks the web search tool at two levels. The parse, exchange and output tests hand literal text
 * to the pure functions and compare whole strings. The service tests start a Python peer on
 * loopback, run execute against it to completion, and read back the requests from the peer's
 * record file. The base URL's path names the scenario the peer plays, so one peer can serve a
 * whole table of cases.
 */
#include "agent_tool/web_search/web_search.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "async/tests/peers.h"
#include "testing/loop.h"
#include "testing/python_peer.h"
#include "x/json.h"

namespace agent_tool::web_search {
namespace {

using x::json::Json;

// The default limit equals the one in SearchSettings, so a test that leaves it out sees the cut
// that default settings give.
SearchOutcome parse(const std::string& text, int64_t max_results = 8) {
  return parse_search_response(x::json::parse(text), max_results);
}

// Only SearchFailure is caught, so another exception type escapes and fails the test by itself. A
// reply that parses gives the marker, which equals none of the expected messages.
std::string parse_failure(const std::string& text) {
  try {
    parse(text);
  } catch (const SearchFailure& failure) {
    return failure.what();
  }
  return "<no failure>";
}

// `extra` is pasted in unescaped right after the url's closing quote, so it must start with a
// comma and hold complete members, as in `,"title":"One"`.
std::string result(const std::string& url, const std::string& extra = "") {
  return R"({"type":"web_search_result","url":")" + url + "\"" + extra + "}";
}

// The results must already be JSON text; an empty list gives "content":[], which is a valid block.
std::string block(const std::vector<std::string>& results) {
  std::string text = R"({"type":"web_search_tool_result","content":[)";
  for (size_t i = 0; i < results.size(); ++i)
    text += (i ? "," : "") + results[i];
  return text + "]}";
}

TEST(WebSearchParse, KeepsDistinctSourcesUpToTheLimit) {
  std::vector<std::string> ten;
  for (int i = 1; i <= 10; ++i)
    ten.push_back(result("https://a/" + std::to_string(i)));
  // Ten distinct URLs meet a limit of eight: the ninth is a new source that no longer fits, and
  // that sets `truncated`.
  SearchOutcome cut = parse(R"({"content":[)" + block(ten) + "]}");
  EXPECT_EQ(cut.sources.size(), 8u);
  EXPECT_TRUE(cut.truncated);

  std::vector<std::string> repeats;
  for (int i = 1; i <= 8; ++i)
    repeats.push_back(result("https://a/" + std::to_string(i)));
  // The list is full when these two arrive, but both URLs are already kept. Ten results were sent,
  // yet nothing was lost, so `truncated` has to stay false.
  repeats.push_back(result("https://a/1"));
  repeats.push_back(result("https://a/8"));
  SearchOutcome exact = parse(R"({"content":[)" + block(repeats) + "]}");
  EXPECT_EQ(exact.sources.size(), 8u);
  EXPECT_FALSE(exact.truncated) << "a repeat after the limit is not a further result";
}

// The citations stand before the result block here, so snippets have to be matched to sources by
// URL and cannot depend on the order of blocks.
TEST(WebSearchParse, FieldsAndCitations) {
  SearchOutcome outcome =
      parse(R"({"content":[
    {"type":"text","citations":[
      {"url":"https://a/1","cited_text":"first"},
      {"url":"https://a/1","cited_text":"second"},
      {"url":"https://nowhere/","cited_text":"unused"},
      {"url":"https://a/2","cited_text":""}]},
    )" +
            block({result("https://a/1", R"(,"title":"One","page_age":"May 1")"),
                   result("https://a/2", R"(,"title":"","page_age":"")"),
                   result("", R"(,"title":"no url")"), R"({"type":"web_search_result"})",
                   R"({"type":"other","url":"https://a/3"})"}) +
            "]}");
  ASSERT_EQ(outcome.sources.size(), 2u);
  // Comparing the serialized text pins the key order and the omission of unset fields. The first
  // citation of a URL wins, so "second" is gone; the second source had only empty strings for its
  // title, date and cited text, so just its url remains.
  EXPECT_EQ(x::json::to_string(outcome.to_data()),
            R"({"sources":[{"url":"https://a/1","title":"One","snippet":"first",)"
            R"("published_at":"May 1"},{"url":"https://a/2"}],"truncated":false})");
}

TEST(WebSearchParse, Failures) {
  struct Case {
    const char* name;
    std::string reply;
    std::string message;
  };
  const std::string no_blocks =
      "DeepSeek returned no web_search_tool_result blocks; the request may not have triggered "
      "native web search";
  // The cases go from the outer shape inward. A block whose content is an object instead of an
  // array is an error report; several reports are joined in reply order, and one without an
  // error_code reads "unknown error".
  const Case cases[] = {
      {"not an object", "[]", "DeepSeek search response has no content blocks"},
      {"no content", "{}", "DeepSeek search response has no content blocks"},
      {"content not an array", R"({"content":"x"})",
       "DeepSeek search response has no content blocks"},
      {"only text blocks", R"({"content":[{"type":"text","text":"hi"}]})", no_blocks},
      {"error report",
       R"({"content":[{"type":"web_search_tool_result","content":)"
       R"({"error_code":"quota"}}]})",
       "DeepSeek native web search failed server-side: quota"},
      {"two error reports",
       R"({"content":[{"type":"web_search_tool_result","content":{}},)"
       R"({"type":"web_search_tool_result","content":{"error_code":"x"}}]})",
       "DeepSeek native web search failed server-side: unknown error, x"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_failure(c.reply), c.message) << c.name;

  // A block without results or errors is an empty outcome; errors vanish when a source was kept.
  EXPECT_TRUE(
      parse(R"({"content":[{"type":"web_search_tool_result","content":[]}]})").sources.empty());
  EXPECT_EQ(parse(R"({"content":[{"type":"web_search_tool_result","content":{"error_code":"q"}},)" +
                  block({result("https://a/1")}) + "]}")
                .sources.size(),
            1u);
}

TEST(WebSearchExchange, ErrorDetail) {
  // These lines fix the order of preference: a string `error`, then `error.message`, then the
  // top-level `message`, and last the body text itself.
  EXPECT_EQ(error_detail(R"({"error":"plain"})"), "plain");
  EXPECT_EQ(error_detail(R"({"error":{"message":"slow down"}})"), "slow down");
  EXPECT_EQ(error_detail(R"({"error":{},"message":"top"})"), "top");
  EXPECT_EQ(error_detail(R"({"other":1})"), R"({"other":1})");
  // A body that is not JSON is used as text, with its line break turned into a space so that the
  // error stays on one line.
  EXPECT_EQ(error_detail("line one\nline two"), "line one line two");
  // 250 characters are cut to 200, and the ellipsis comes on top of that.
  std::string long_text(250, 'x');
  EXPECT_EQ(error_detail(long_text), std::string(200, 'x') + "\u2026");
}

TEST(WebSearchExchange, RequestBodyInKeyOrder) {
  SearchSettings settings;
  // Built, not assigned from the literal: g++ 12 at -O3 warns (-Wrestrict) on that assignment.
  settings.api_key = std::string("k");
  // The two spaces before "two words" are intended: one ends the fixed prompt, the other is the
  // query's own leading space, which is sent unchanged.
  EXPECT_EQ(
      request_body(settings, " two words"),
      R"({"model":"deepseek-flash","max_tokens":4096,"messages":[{"role":"user",)"
      R"("content":[{"type":"text","text":"Perform a web search for the query:  two words"}]}],)"
      R"("tools":[{"type":"web_search_20250305","name":"web_search","max_uses":5}]})");
}

TEST(WebSearchOutput, Labels) {
  struct Case {
    const char* url;
    const char* label;
  };
  // User info, port, path, query and fragment are cut off, while letter case and IPv6 brackets
  // stay. Where no host can be read, as with an unclosed bracket, an empty host, no scheme or a
  // scheme that starts with a digit, the whole URL is the label.
  const Case cases[] = {
      {"https://user:pw@example.com:8443/path?q", "example.com"},
      {"http://[::1]:8080/x", "[::1]"},
      {"http://[::1/x", "http://[::1/x"},
      {"example.com/path", "example.com/path"},
      {"https://Example.COM#frag", "Example.COM"},
      {"https://:80/", "https://:80/"},
      {"1http://a/", "1http://a/"},
      {"git+ssh://host/repo", "host"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(host_label(c.url), c.label) << c.url;
  // Unescaped brackets would end the label early inside a markdown link.
  EXPECT_EQ(markdown_label("Release notes [beta]"), "Release notes \\[beta\\]");
}

TEST(WebSearchOutput, FormatAndBriefs) {
  EXPECT_EQ(format_output({}),
            "No results found.\n\nCite the relevant URLs above as markdown links in your answer.");

  SearchOutcome outcome;
  outcome.sources.push_back({"https://a/1", "Notes [beta]", "said\nthis", "2 days"});
  // Without a title the label falls back to the host, and without a snippet the dash is followed
  // directly by the date. The next source has neither snippet nor date, so its line has no dash.
  outcome.sources.push_back({"https://u@host:1/x", std::nullopt, std::nullopt, "May"});
  outcome.sources.push_back({"https://b/", "B", std::nullopt, std::nullopt});
  outcome.truncated = true;
  EXPECT_EQ(format_output(outcome),
            "Sources:\n"
            "- [Notes \\[beta\\]](https://a/1) \u2014 said this (2 days)\n"
            "- [host](https://u@host:1/x) \u2014 (May)\n"
            "- [B](https://b/)\n\n"
            "(Showing the first 3 sources. Refine the query for more.)\n\n"
            "Cite the relevant URLs above as markdown links in your answer.");

  // The brief keeps 40 of the 100 characters and marks the cut with an ellipsis.
  std::string query(100, 'q');
  EXPECT_EQ(success_brief(query, 8),
            "web_search " + std::string(40, 'q') + "\u2026 \u00b7 8 source(s)");
  EXPECT_EQ(failure_brief("  spaced  "), "web_search spaced (failed)");
}

// The tool against a loopback stand-in of the search service.
class WebSearchService : public ::testing::Test {
 protected:
  // Must stay above `record`, whose initializer uses it: members are initialized in declaration
  // order.
  peers::TempDir dir;
  std::string record = (dir / "requests.jsonl").string();

  std::string script() const {
    return std::string(HALYARD_SOURCE_DIR) + "/tests/fake_search/fake_search.py";
  }
  SearchSettings settings(int port, const std::string& scenario, const char* scheme = "http") {
    SearchSettings s;
    s.api_key = "sk-secret-key";
    s.base_url = std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/" + scenario;
    return s;
  }
  ToolOutput call(const SearchSettings& s, const Json& arguments) {
    std::optional<ToolAction> action;
    // The captures by reference, and the read of `action` below, rely on run_in_loop returning
    // only once the coroutine has finished.
    testing_support::run_in_loop(
        [&]() -> async::Async<void> { action = co_await execute(s, arguments); });
    const ToolOutput* output = action ? action->if_output() : nullptr;
    if (output == nullptr) throw std::runtime_error("web_search gave no output");
    // Returned as a copy, because `output` points into the local `action`.
    return *output;
  }
  // The record holds one JSON value per line. A file that was never created reads as no requests.
  std::vector<Json> requests() const {
    std::vector<Json> lines;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);)
      lines.push_back(x::json::parse(line));
    return lines;
  }
};

TEST_F(WebSearchService, ArgumentChecksSendNothing) {
  testing_support::PythonPeer peer(script(), {record});
  SearchSettings s = settings(peer.port(), "results");
  const std::string refusal = "error: web_search requires a non-empty string `query`";
  // Blank text, a wrong type, a missing key and arguments that are not an object share one
  // refusal.
  for (const char* arguments : {R"({"query":"   "})", R"({"query":5})", "{}", "[]"}) {
    ToolOutput output = call(s, x::json::parse(arguments));
    EXPECT_EQ(output.text, refusal) << arguments;
    EXPECT_TRUE(output.is_error);
    // A refused argument carries no brief, unlike a search that was tried and failed.
    EXPECT_FALSE(output.brief.has_value());
  }
  // 2,000 UTF-16 units pass (a surrogate pair counts two); 2,001 do not.
  std::string at_limit;
  // 1,000 emoji of two units each make exactly 2,000. In UTF-8 they take 4,000 bytes, so a limit
  // counted in bytes would wrongly refuse them.
  for (int i = 0; i < 1000; ++i)
    at_limit += "\U0001F600";
  EXPECT_FALSE(call(s, Json::object({{"query", at_limit}})).is_error);
  ToolOutput over = call(s, Json::object({{"query", at_limit + "x"}}));
  EXPECT_EQ(over.text,
            "error: web_search query exceeds 2000 chars \u2014 ask one focused question");
  // Only the query at the limit reached the peer; the four bad arguments and the overlong query
  // were turned away before a request was made.
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(WebSearchService, SuccessfulSearchSendsTheExactRequest) {
  testing_support::PythonPeer peer(script(), {record});
  ToolOutput output =
      call(settings(peer.port(), "results"), Json::object({{"query", " rust 2.0"}}));
  EXPECT_FALSE(output.is_error);
  EXPECT_EQ(output.brief, "web_search rust 2.0 \u00b7 8 source(s)");
  // The match stops at the opening parenthesis, so the date the peer supplies is not pinned.
  EXPECT_NE(output.text.find("- [Result \\[1\\]](https://example.com/1) \u2014 first citation ("),
            std::string::npos)
      << output.text;
  EXPECT_NE(output.text.find("- [example.com](https://example.com/2) \u2014 ("), std::string::npos);
  EXPECT_NE(output.text.find("(Showing the first 8 sources. Refine the query for more.)"),
            std::string::npos);
  ASSERT_TRUE(output.data.has_value());
  EXPECT_EQ(output.data->at("truncated"), Json(true));

  std::vector<Json> sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  // The first entry is the request line and the header lines follow it.
  const x::json::Array& head = sent[0].at("head").as_array();
  EXPECT_EQ(head[0].as_string(), "POST /results/messages HTTP/1.1");
  std::vector<std::string> ours;
  for (const Json& line : head) {
    const std::string& text = line.as_string();
    // rfind with position 0 is a prefix test. Headers added by the transport are skipped, but the
    // order of these four still counts.
    for (const char* name : {"Content-Type:", "X-Api-Key:", "Authorization:", "Anthropic-Version:"})
      if (text.rfind(name, 0) == 0) ours.push_back(text);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{
                      "Content-Type: application/json", "X-Api-Key: sk-secret-key",
                      "Authorization: Bearer sk-secret-key", "Anthropic-Version: 2023-06-01"}));
  // Port and scenario can be dummies here, since the body contains neither the base URL nor the
  // key.
  EXPECT_EQ(sent[0].at("body").as_string(), request_body(settings(0, ""), " rust 2.0"))
      << x::json::to_string(sent[0]);
}

TEST_F(WebSearchService, FailureTable) {
  testing_support::PythonPeer peer(script(), {record});
  struct Case {
    const char* scenario;
    std::string text;
  };
  // Long enough to pass the 200-character cut, and free of line breaks, so the expected detail is
  // simply its first 200 characters.
  std::string page =
      "<html> <head><title>502 Bad Gateway</title></head> <body> " + std::string(300, 'x');
  const Case cases[] = {
      {"server_error",
       "error: web_search failed: DeepSeek native web search failed server-side: quota"},
      {"rate_limited", "error: web_search failed: DeepSeek search API error 429: slow down"},
      {"bad_gateway", "error: web_search failed: DeepSeek search API error 502: " +
                          page.substr(0, 200) + "\u2026"},
      {"not_json", "error: web_search failed: DeepSeek search response is not JSON"},
      {"echo_key", "error: web_search failed: DeepSeek search API error 401: bad key [redacted]"},
  };
  for (const Case& c : cases) {
    ToolOutput output = call(settings(peer.port(), c.scenario), Json::object({{"query", "q"}}));
    EXPECT_EQ(output.text, c.text) << c.scenario;
    EXPECT_TRUE(output.is_error);
    EXPECT_EQ(output.brief, "web_search q (failed)");
    EXPECT_FALSE(output.data.has_value());
  }
  ToolOutput bad_bytes = call(settings(peer.port(), "bad_utf8"), Json::object({{"query", "q"}}));
  EXPECT_TRUE(bad_bytes.is_error);
  // Only the prefix is compared, because the rest is the wording of the UTF-8 failure.
  EXPECT_EQ(bad_bytes.text.rfind("error: web_search failed: ", 0), 0u);

  SearchSettings hanging = settings(peer.port(), "hang");
  // Replaces the default of 120,000 ms to keep the test short; the message has to quote the
  // configured value.
  hanging.timeout_ms = 200;
  EXPECT_EQ(call(hanging, Json::object({{"query", "q"}})).text,
            "error: web_search failed: web search timed out after 200ms");
}

TEST_F(WebSearchService, HttpsWithATrustedAuthority) {
  // SSL_CERT_FILE, set next, tells OpenSSL which authorities to trust. It applies to the whole
  // process, so it is unset at the end to keep it from later tests.
  peers::Certificates certificates = peers::make_certificates(dir.path());
  ::setenv("SSL_CERT_FILE", certificates.ca_cert.c_str(), 1);
  {
    testing_support::PythonPeer peer(
        script(), {record, certificates.leaf_cert.string(), certificates.leaf_key.string()});
    ToolOutput output =
        call(settings(peer.port(), "results", "https"), Json::object({{"query", "q"}}));
    EXPECT_FALSE(output.is_error) << output.text;
  }
  {
    // The same search against a peer with the other certificate has to fail, which shows that the
    // success above came from verification and not from its absence.
    testing_support::PythonPeer peer(
        script(), {record, certificates.other_cert.string(), certificates.other_key.string()});
    ToolOutput output =
        call(settings(peer.port(), "results", "https"), Json::object({{"query", "q"}}));
    EXPECT_TRUE(output.is_error);
    EXPECT_EQ(output.text.rfind("error: web_search failed: ", 0), 0u) << output.text;
  }
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace agent_tool::web_search
