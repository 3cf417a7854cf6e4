// Test support: scripts of the chat fake for a parent that starts subagents, each child answered
// by a route of its own (matched by its system prompt). Test-only code.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/fake_chat/fake_chat_server.h"
#include "tests/fake_chat/replies.h"
#include "x/json.h"

namespace testing_support::subagent_replies {

using x::json::Json;

constexpr const char* worker_prompt = "You are Skerry in worker mode";
// The job id in the subagent tool's answer, for the parent's later calls.
constexpr const char* started_job = "Started subagent job ([A-Za-z0-9_-]+) ";

// A script whose top-level replies are the parent's and whose routes answer children.
inline std::string routed(
    const std::vector<std::string>& parent,
    const std::vector<std::pair<std::string, std::vector<std::string>>>& routes) {
  Json document = Json::object({{"replies", x::json::parse(fake_chat::script(parent))}});
  Json list = Json::array({});
  for (const auto& [match, replies] : routes) {
    list.push_back(
        Json::object({{"match", match}, {"replies", x::json::parse(fake_chat::script(replies))}}));
  }
  document["routes"] = std::move(list);
  return x::json::to_string(document);
}

// A reply calling `name` with arguments whose "{{JOB}}" is the job id the conversation holds.
inline std::string job_call(const std::string& id, const std::string& name, const Json& arguments) {
  Json reply = x::json::parse(fake_chat::tool_reply(id, name, arguments));
  reply["captures"] = Json::object({{"JOB", started_job}});
  return x::json::to_string(reply);
}

// The parent's wait for the child the subagent tool answered with "(kind: label)".
inline std::string wait_for_child(const std::string& id, const std::string& kind,
                                  const std::string& label) {
  Json wait = x::json::parse(
      fake_chat::tool_reply(id, "job_wait", Json::object({{"job_ids", Json::array({"{{JOB}}"})}})));
  wait["captures"] = Json::object(
      {{"JOB", "Started subagent job ([A-Za-z0-9_-]+) \\(" + kind + ": " + label + "\\)"}});
  return x::json::to_string(wait);
}

// The parent's call `id` that starts a worker on src/ in a worktree "notes".
inline std::string start_worker(const std::string& id) {
  return fake_chat::tool_reply(
      id, "subagent",
      Json::object({{"kind", "worker"},
                    {"input", Json::object({{"task", "add notes"}})},
                    {"label", "notes"},
                    {"worktree", Json::object({{"name", "notes"},
                                               {"allowed_paths", Json::array({"src/"})}})}}));
}

// The parent's call `id` that starts a child of `kind` labelled `label`: a worker tidies src/ in a
// worktree "tidy", any other kind is asked where main is.
inline std::string start_child(const std::string& id, const std::string& kind,
                               const std::string& label) {
  Json arguments = Json::object({{"kind", kind}, {"label", label}});
  if (kind == "worker") {
    arguments["input"] = Json::object({{"task", "tidy src"}});
    arguments["worktree"] =
        Json::object({{"name", "tidy"}, {"allowed_paths", Json::array({"src/"})}});
  } else {
    arguments["input"] = Json::object({{"query", "where is main?"}});
  }
  return fake_chat::tool_reply(id, "subagent", arguments);
}

// The parent's replies: it starts a worker (call "c1"), waits for it ("c2"), reads its output
// ("c3") and answers `answer`.
inline std::vector<std::string> worker_parent(const std::string& answer) {
  return {
      start_worker("c1"),
      job_call("c2", "job_wait", Json::object({{"job_ids", Json::array({"{{JOB}}"})}})),
      job_call("c3", "job_output", Json::object({{"job_id", "{{JOB}}"}})),
      fake_chat::text_reply(answer),
  };
}

// A child as its parent's model starts it, and the report it submits.
struct ChildOfKind {
  std::string kind;
  std::string prompt;  // the start of its system prompt, which its route matches
  Json input;
  std::string report_tool;
  Json report;
};

// An explore child asked where main is, a review child of `base`, and a worker tidying src/ in a
// worktree "tidy", in that order, each with a report it may submit.
inline std::vector<ChildOfKind> children_of_each_kind(const std::string& base) {
  return {
      {"explore", "You are Skerry in explore mode", Json::object({{"query", "where is main?"}}),
       "submit_answer",
       x::json::parse(R"({"schema_version":1,"answer":"in main","citations":[]})")},
      {"review", "You are Skerry in code-review mode", Json::object({{"base", base}}),
       "submit_review",
       x::json::parse(
           R"({"schema_version":1,"scope":{"base":"b","head":"HEAD","files":[]},"findings":[],)"
           R"("summary":"fine","stats":{"files_reviewed":0,"findings":0,"build":"ok",)"
           R"("tests":"ok"}})")},
      {"worker", worker_prompt, Json::object({{"task", "tidy src"}}), "submit_result",
       x::json::parse(R"({"schema_version":1,"status":"done","summary":"tidied",)"
                      R"("verification":"none"})")},
  };
}

// The same children with the worker first, so that the worktree registry is there for the others.
inline std::vector<ChildOfKind> children_worker_first(const std::string& base) {
  std::vector<ChildOfKind> kids = children_of_each_kind(base);
  std::rotate(kids.begin(), kids.end() - 1, kids.end());
  return kids;
}

// The parent's replies: it starts each child in turn (call "s-<kind>") and waits for it
// ("w-<kind>"), then answers `answer`.
inline std::vector<std::string> start_each_and_wait(const std::vector<ChildOfKind>& kids,
                                                    const std::string& answer) {
  std::vector<std::string> parent;
  for (const ChildOfKind& child : kids) {
    Json arguments = Json::object({{"kind", child.kind}, {"input", child.input}});
    if (child.kind == "worker") {
      arguments["worktree"] =
          Json::object({{"name", "tidy"}, {"allowed_paths", Json::array({"src/"})}});
    }
    parent.push_back(fake_chat::tool_reply("s-" + child.kind, "subagent", arguments));
    Json wait = x::json::parse(fake_chat::tool_reply(
        "w-" + child.kind, "job_wait", Json::object({{"job_ids", Json::array({"{{JOB}}"})}})));
    wait["captures"] =
        Json::object({{"JOB", "Started subagent job ([A-Za-z0-9_-]+) \\(" + child.kind + ": "}});
    parent.push_back(x::json::to_string(wait));
  }
  parent.push_back(fake_chat::text_reply(answer));
  return parent;
}

// A bdlx call whose script (the js target, which runs under no script policy, so the operating
// system's sandbox is all that confines it) runs `command` through sh and prints "spawn exit=N".
inline std::string shell_script_call(const std::string& id, const std::string& command) {
  const Json argv = Json::array({"sh", "-c", command});
  return fake_chat::tool_reply(
      id, "bdlx",
      Json::object({{"description", "run a command"},
                    {"source", "//@ spawn " + x::json::to_string(argv) + "\nfn main {}\n"},
                    {"target", "js"}}));
}

// The parent starts the explore child "look" ("c1") and waits for it ("c3"), then the worker
// "notes" ("c2") and waits for it ("c4"), and answers; each child runs `command` as its one script
// ("k1", "k2") and reports. One after the other: an explore child's search of the whole workspace
// would otherwise meet the files the worker's git makes and removes in the repository's git
// folder as it sets up (an index lock gone between the listing and the read).
inline std::string explore_then_worker(const std::string& command) {
  const std::vector<std::string> parent = {start_child("c1", "explore", "look"),
                                           wait_for_child("c3", "explore", "look"),
                                           start_worker("c2"),
                                           wait_for_child("c4", "worker", "notes"),
                                           fake_chat::text_reply("done"),
                                           fake_chat::text_reply("done"),
                                           fake_chat::text_reply("done")};
  return routed(
      parent,
      {{std::string(worker_prompt),
        {shell_script_call("k2", command),
         fake_chat::tool_reply(
             "k2s", "submit_result",
             x::json::parse(R"({"schema_version":1,"status":"done","summary":"built",)"
                            R"("verification":"none"})"))}},
       {"You are Skerry in explore mode",
        {shell_script_call("k1", command),
         fake_chat::tool_reply(
             "k1s", "submit_answer",
             x::json::parse(R"({"schema_version":1,"answer":"in main","citations":[]})"))}}});
}

// How many times `part` occurs in `text` (a program's standard error, a tool's answer).
inline size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// The line of `text` (a program's standard error) that starts with `start`, or an empty text.
inline std::string line_starting(const std::string& text, const std::string& start) {
  const size_t at = text.starts_with(start) ? 0 : text.find("\n" + start);
  if (at == std::string::npos) return "";
  const size_t from = at == 0 ? 0 : at + 1;
  return text.substr(from, text.find('\n', from) - from);
}

// The content of the tool message answering `call_id` in any request the fake received.
inline std::string tool_answer(const fake_chat::Server& server, const std::string& call_id) {
  return fake_chat::tool_answer(server.requests(), call_id).value_or("");
}

}  // namespace testing_support::subagent_replies
