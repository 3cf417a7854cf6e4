// The scripts' tool-call endpoint: one loopback HTTP/1.1 service per assembled tool set, through
// which a running script calls the host's tools with its program's bearer token.
//
// The endpoint listens on 127.0.0.1 with a port the system chooses. Any local user can reach a
// loopback port; what protects it is the per-program token of 256 random bits, which only the
// script's own environment carries, and the refusal of every request with an Origin header
// (a browser page cannot call it). The URL form is fixed: "http://127.0.0.1:<port>/call".
//
// Tokens are kept only as their SHA-256 digests: a presented token is hashed and looked up, so
// no comparison ever walks the secret.
//
// Calls to tools that may wait for the user's approval have no deadline (the user may take any
// time to answer); every other call, the tools of a program's own binding included, is
// cancelled at the service's call deadline (the agent passes 120 s).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent_tool/agent_tool.h"
#include "agent_tool/ptc/request.h"
#include "agent_tool/tools.h"
#include "async/async.h"
#include "async/http.h"
#include "async/semaphore.h"
#include "async/socket.h"
#include "async/task_group.h"

namespace agent_tool::ptc {

using halyard_protocol::Image;

// The script-only tools of one program and the hooks of their owner.
struct ProgramBinding {
  Tools tools;
  std::function<async::Async<void>()> close;
  std::function<bool()> pinned;
};

using BindingFactory = std::function<ProgramBinding(const std::string& program_id)>;
using TraceSink = std::function<void(TraceValue trace)>;
using OutputSink = std::function<void(const std::string& text, const std::vector<Image>& images)>;
// Where publications of a trace go; awaited under the trace-delivery time-out.
using AsyncTraceSink = std::function<async::Async<void>(Json trace)>;
using ImageDirectory = std::function<async::Async<std::optional<std::string>>()>;

struct ImageSnapshot {
  std::string path;
  int64_t call_index = 0;
  std::string media_type;
  int64_t bytes = 0;

  Json to_json() const;
};

struct ImageResult {
  std::pair<std::string, std::vector<Image>> output;
  std::vector<ImageSnapshot> snapshots;
};

class Program;

class Service : public std::enable_shared_from_this<Service> {
 public:
  static constexpr int32_t max_connections = 16;
  static constexpr int32_t read_window_ms = 5000;
  static constexpr int32_t write_window_ms = 5000;
  static constexpr size_t max_programs = 64;

  // Starts the endpoint for the tools of `tools` flagged program_callable and not control. The
  // accept loop runs in `group` (not waited for; its failure fails the group), call tasks are
  // spawned into it, and the service closes itself as one of its deferred actions. Raises the
  // operating-system error of the listening socket.
  template <class T>
  static async::Async<std::shared_ptr<Service>> start(async::TaskGroup<T>& group, Tools tools,
                                                      int32_t call_deadline_ms,
                                                      int32_t trace_delivery_ms,
                                                      ImageDirectory image_directory,
                                                      std::optional<BindingFactory> binding = {}) {
    return start_in(group, std::move(tools), call_deadline_ms, trace_delivery_ms,
                    std::move(image_directory), std::move(binding));
  }
  static async::Async<std::shared_ptr<Service>> start_in(
      async::internal::task_group::GroupCore& group, Tools tools, int32_t call_deadline_ms,
      int32_t trace_delivery_ms, ImageDirectory image_directory,
      std::optional<BindingFactory> binding);

  // Registers one script run ("register" itself is a keyword). Raises PtcError "PTC service is
  // closed", "PTC session has 64 active programs" or "PTC: secure random capability
  // unavailable"; nothing changes then.
  std::shared_ptr<Program> register_program(TraceSink trace_sink = {}, OutputSink output_sink = {});

  // Ends every live program, stops the accept loop and closes the socket; shielded from
  // cancellation; a second call does nothing more.
  async::Async<void> close();

  const Tools& tools() const { return tools_; }
  int32_t port() const { return server_ ? server_->address().port() : 0; }
  bool closed() const { return closed_; }
  size_t live_programs() const { return programs_.size(); }
  int32_t call_deadline_ms() const { return call_deadline_ms_; }
  int32_t trace_delivery_ms() const { return trace_delivery_ms_; }
  // Test seam: the random source of tokens (32 bytes, false when it fails).
  std::function<bool(uint8_t* out, size_t size)> random_source;

 private:
  friend class Program;
  Service() = default;

  std::shared_ptr<Program> find(std::string_view token) const;
  void forget(const Program& program);
  // `peer`: the address the request came from.
  async::Async<void> serve(async::socket::Tcp& tcp, async::socket::Addr peer);
  async::Async<void> complete(std::shared_ptr<Program> program, Json body,
                              async::http::ServerConnection& conn);
  async::Task<Json> spawn_call(std::shared_ptr<Program> program, int64_t index, std::string name,
                               Json arguments);

  std::unique_ptr<async::socket::TcpServer> server_;
  Tools tools_{std::vector<AgentToolDefinition>{}};
  std::optional<BindingFactory> binding_factory_;
  int32_t program_counter_ = 0;
  // Keyed by the SHA-256 digest of the token.
  std::unordered_map<std::string, std::shared_ptr<Program>> programs_;
  async::semaphore::Semaphore tool_permit_{1};
  async::internal::task_group::GroupCore* group_ = nullptr;
  std::optional<async::Task<void>> accept_loop_;
  bool closed_ = false;
  int32_t call_deadline_ms_ = 0;
  int32_t trace_delivery_ms_ = 0;
  ImageDirectory image_directory_;
};

class Program : public std::enable_shared_from_this<Program> {
 public:
  static constexpr size_t max_calls = 1024;
  static constexpr size_t max_active = 4;
  static constexpr int64_t trace_budget = 524288;
  static constexpr int64_t call_reserve = 1024;
  static constexpr size_t reply_limit = 65536;
  static constexpr int32_t max_images = 4;

  Program(std::shared_ptr<Service> service, std::string token, std::string id,
          std::optional<ProgramBinding> binding, TraceSink trace_sink, OutputSink output_sink);

  // {"HALYARD_PTC": {"version":1,"url":...,"token":...,"approval_tools":[...]}}.
  std::map<std::string, std::string> env() const;

  // The token alone does not protect a program whose script runs beside processes that may read
  // it (a confined script of another agent can read the environment of a process outside its
  // sandbox when it runs as root). After serve_only_from, a request is served only when the
  // connection it came on is held by `pid` or a process below it; between the two calls none is.
  void expect_script() { script_expected_ = true; }
  void serve_only_from(int32_t pid) { script_pid_ = pid; }
  // Whether a request on the connection from `peer` to our `local` address may use this program.
  bool admits(const async::socket::Addr& peer, const async::socket::Addr& local) const;

  const std::string& id() const { return id_; }
  const std::string& token() const { return token_; }
  bool ended() const { return ended_; }
  const std::optional<std::string>& job_id() const { return job_id_; }
  const std::optional<std::string>& trace_error() const { return trace_error_; }
  int64_t used() const { return used_; }
  const std::vector<int64_t>& sizes() const { return sizes_; }
  size_t call_count() const { return calls_.size(); }
  const Json& call(size_t index) const { return *calls_[index]; }
  int32_t image_count() const { return image_count_; }
  const std::map<int64_t, ImageResult>& images() const { return images_; }
  size_t running_count() const { return running_.size(); }

  // The coroutines below that take the program by reference are awaited in place: the caller
  // keeps the program.

  // Runs one admitted call; the reply. Raises only Cancelled.
  static async::Async<Json> execute(std::shared_ptr<Program> self, int64_t index, std::string name,
                                    Json arguments);
  void cancel_call(int64_t index);

  // The trace object: "ptc_calls", then "ptc_images", "ptc_job_id", "ptc_trace_error" when
  // present.
  Json trace() const;
  // The same object, built when it is read from the entries as they are now.
  TraceValue trace_value() const;
  std::optional<Json> attach_trace(std::optional<Json> data) const;
  static async::Async<void> publish_trace(const std::shared_ptr<Program>& self);
  // The caller holds the publish lock.
  static async::Async<void> deliver_trace(const std::shared_ptr<Program>& self);
  static async::Async<void> republish(const std::shared_ptr<Program>& self);

  static async::Async<void> capture_images(const std::shared_ptr<Program>& self, int64_t index,
                                           const std::string& text,
                                           const std::vector<Image>& images);
  std::pair<std::string, std::vector<Image>> image_output() const;
  static async::Async<void> discard_image_files(const std::shared_ptr<Program>& self);

  void stop();
  static async::Async<void> close(const std::shared_ptr<Program>& self, bool discard_images);
  void handoff(std::string job_id, AsyncTraceSink job_sink);
  bool interrupted() const;
  bool pinned() const;
  ToolAction result(ToolAction action) const;

 private:
  friend class Service;

  // Replaces entry `index` and its cached text; `charge` also moves the budget.
  void set_entry(int64_t index, Json entry);
  void record_trace_error(std::string text);

  std::shared_ptr<Service> service_;
  std::string token_;
  std::string id_;
  std::optional<ProgramBinding> binding_;
  // Entries are replaced, never changed in place: a publication shares them.
  std::vector<std::shared_ptr<const Json>> calls_;
  // The compact text of each entry, made once when the entry changes.
  std::vector<std::string> texts_;
  std::map<int64_t, ImageResult> images_;
  std::vector<int64_t> image_order_;
  int32_t image_count_ = 0;
  std::vector<int64_t> sizes_;
  int64_t used_ = 0;
  std::map<int64_t, async::Task<Json>> running_;
  bool ended_ = false;
  std::function<async::Async<void>(TraceValue trace)> sink_;
  OutputSink output_sink_;
  async::semaphore::Semaphore publish_lock_{1};
  std::optional<std::string> job_id_;
  std::optional<std::string> trace_error_;
  bool script_expected_ = false;
  std::optional<int32_t> script_pid_;
};

// Reply objects and trace entries.
Json error_result(std::string text);
Json output_json(const ToolOutput& output);
Json call_entry(std::string name, Json arguments, std::string status,
                std::optional<Json> result = std::nullopt);
// Writes a 200 reply with the compact JSON body within 5000 ms; raises the time-out or the
// write failure.
async::Async<void> send(async::http::ServerConnection& conn, const Json& reply);

// What the script tool of a tool set is given: the endpoint, and the sinks that keep the latest
// trace object and image output of a running program in the set's program slots.
struct ScriptEndpoint {
  std::shared_ptr<Service> service;
  TraceSink trace_sink;
  OutputSink output_sink;
};
ScriptEndpoint script_endpoint(std::shared_ptr<Service> service, TraceSlot trace,
                               OutputSlot output);

// The environment entry of a script run without a program.
std::map<std::string, std::string> unavailable_env();

}  // namespace agent_tool::ptc
