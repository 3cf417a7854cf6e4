/*
 * Serves tool calls from scripts over HTTP on the loopback interface and keeps a size-limited
 * trace of every admitted call. Registering a program gives it a random token, which env() passes
 * to the script together with the URL. A connection then runs through serve(), which authenticates
 * it, complete(), which checks budgets and records the call, and Program::execute(), which runs
 * the tool in a task of its own. The vectors calls_, texts_ and sizes_ are parallel, and a call's
 * index is its place in them and its key in running_. A program ends in a fixed order: no new
 * calls, wait for running ones, deliver the last trace, silence the sink, close the binding.
 */
#include "agent_tool/ptc/server.h"

#include <algorithm>

#include "agent_tool/internal/uuid/uuid.h"
#include "async/coroutine.h"
#include "async/event_loop.h"
#include "async/fs.h"
#include "async/os_error.h"
#include "async/timeout.h"
#include "platform/entropy.h"
#include "platform/loopback_peer.h"
#include "x/crypto.h"
#include "x/utf.h"

namespace agent_tool::ptc {

namespace {

using async::Async;
using async::protect_from_cancel;

constexpr const char* invalid_request =
    "Invalid PTC request: expected bounded HTTP and UTF-8 JSON within 5 seconds; no tool executed";

// Raw SHA-256 bytes are the key of programs_, so a lookup compares digests and not the tokens
// themselves.
std::string digest_of(std::string_view token) {
  x::crypto::SHA256::Digest digest = x::crypto::sha256(token);
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::string render(const std::exception_ptr& error) {
  return one_line(error);
}

std::function<Async<void>(TraceValue)> silent_sink() {
  return [](TraceValue) -> Async<void> { co_return; };
}

bool entry_has_status(const Json& entry, std::string_view status) {
  const Json* value = entry.find("status");
  return value && value->is_string() && value->as_string() == status;
}

// Stands in for a result too large for the trace but keeps its error flag. A missing or
// non-boolean flag counts as an error.
Json omitted_result(const Json& reply) {
  const Json* is_error = reply.find("is_error");
  bool flag = is_error && is_error->is_bool() ? is_error->as_bool() : true;
  return Json::object({{"version", 1},
                       {"content", "Result omitted from retained trace: trace size limit reached"},
                       {"is_error", flag},
                       {"trace_truncated", true}});
}

// Swallows everything, including a cancellation of the waiter itself, so it is run under
// protect_from_cancel.
async::Async<void> wait_ignoring(async::Task<Json> task) {
  try {
    co_await task.wait();
  } catch (...) {
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Replies

Json error_result(std::string text) {
  return Json::object({{"version", 1}, {"content", std::move(text)}, {"is_error", true}});
}

Json output_json(const ToolOutput& output) {
  Json reply =
      Json::object({{"version", 1}, {"content", output.text}, {"is_error", output.is_error}});
  if (output.data) reply.as_object().set("data", *output.data);
  if (output.brief) reply.as_object().set("brief", *output.brief);
  return reply;
}

// The "result" member exists only when a result is given; the "running" and "interrupted" entries
// made below have none.
Json call_entry(std::string name, Json arguments, std::string status, std::optional<Json> result) {
  Json entry = Json::object({{"name", std::move(name)},
                             {"arguments", std::move(arguments)},
                             {"status", std::move(status)}});
  if (result) entry.as_object().set("result", std::move(*result));
  return entry;
}

// The status is 200 even for a failed call; the script learns of failure from is_error in the
// body. One time limit covers head, body and end together. The lambda borrows body, which lives in
// this coroutine until the write is over.
Async<void> send(async::http::ServerConnection& conn, const Json& reply) {
  std::string body = x::json::to_string(reply);
  auto write = [&conn, &body]() -> Async<void> {
    async::http::HeaderMap headers{{"Content-Type", "application/json"}};
    std::vector<async::http::Cookie> no_cookies;
    co_await conn.send_response(200, "OK", headers, no_cookies);
    async::io::Data data{std::string_view(body)};
    co_await conn.write(std::move(data));
    co_await conn.end_response();
  };
  co_await async::with_timeout(Service::write_window_ms, std::move(write));
}

ScriptEndpoint script_endpoint(std::shared_ptr<Service> service, TraceSlot trace,
                               OutputSlot output) {
  return ScriptEndpoint{std::move(service),
                        [trace](TraceValue value) { trace->publish(std::move(value)); },
                        [output](const std::string& text, const std::vector<Image>& images) {
                          output->publish(ProgramOutput{text, images});
                        }};
}

// Sets the same variable as Program::env(), but with available false and no URL or token.
std::map<std::string, std::string> unavailable_env() {
  return {
      {"HALYARD_PTC", x::json::to_string(Json::object({{"version", 1}, {"available", false}}))}};
}

Json ImageSnapshot::to_json() const {
  return Json::object(
      {{"path", path}, {"call_index", call_index}, {"media_type", media_type}, {"bytes", bytes}});
}

// ---------------------------------------------------------------------------------------------
// Service

Async<std::shared_ptr<Service>> Service::start_in(async::internal::task_group::GroupCore& group,
                                                  Tools tools, int32_t call_deadline_ms,
                                                  int32_t trace_delivery_ms,
                                                  ImageDirectory image_directory,
                                                  std::optional<BindingFactory> binding) {
  // Port 0 lets the system pick a free port; env() later puts the real one into the URL.
  async::socket::Addr addr = async::socket::Addr::parse("127.0.0.1:0");
  std::unique_ptr<async::socket::TcpServer> server =
      co_await async::socket::TcpServer::create(addr, false, false, false);
  std::shared_ptr<Service> service(new Service());
  service->server_ = std::move(server);
  service->tools_ = tools.program_tools();
  service->binding_factory_ = std::move(binding);
  service->group_ = &group;
  service->call_deadline_ms_ = call_deadline_ms;
  service->trace_delivery_ms_ = trace_delivery_ms;
  service->image_directory_ = std::move(image_directory);
  service->accept_loop_ = group.spawn(
      [service]() -> Async<void> {
        // The handler holds only a weak pointer, so it does not itself keep the service alive. The
        // strong pointer taken per connection keeps the service in place until serve() returns.
        async::socket::TcpServer::Handler handler =
            [weak = std::weak_ptr<Service>(service)](
                async::socket::Tcp& tcp, const async::socket::Addr& peer) -> Async<void> {
          std::shared_ptr<Service> self = weak.lock();
          if (!self) co_return;
          co_await self->serve(tcp, peer);
        };
        co_await service->server_->run_forever(std::move(handler), true, max_connections);
      },
      true, false);
  group.add_defer([service]() { return service->close(); });
  co_return service;
}

// The refusals come before anything is stored. If the binding factory throws, the program number
// is used up but no program is registered, so an id is not given out twice.
std::shared_ptr<Program> Service::register_program(TraceSink trace_sink, OutputSink output_sink) {
  if (closed_) throw PtcError("PTC service is closed");
  if (programs_.size() >= max_programs) throw PtcError("PTC session has 64 active programs");
  uint8_t bytes[32];
  bool ok = random_source ? random_source(bytes, sizeof bytes)
                          : platform::secure_random(bytes, sizeof bytes) == 0;
  if (!ok) throw PtcError("PTC: secure random capability unavailable");
  // 32 random bytes become 64 hexadecimal digits. The program keeps this text for env(), while
  // programs_ gets only its digest.
  std::string token = x::crypto::bytes_to_hex_string(std::span<const uint8_t>(bytes, sizeof bytes));
  ++program_counter_;
  std::string id = "program-" + std::to_string(program_counter_);
  std::optional<ProgramBinding> binding;
  if (binding_factory_) binding = (*binding_factory_)(id);
  auto program =
      std::make_shared<Program>(shared_from_this(), token, std::move(id), std::move(binding),
                                std::move(trace_sink), std::move(output_sink));
  programs_.emplace(digest_of(token), program);
  return program;
}

std::shared_ptr<Program> Service::find(std::string_view token) const {
  auto found = programs_.find(digest_of(token));
  return found == programs_.end() ? nullptr : found->second;
}

// The pointer comparison makes sure that only this very program is removed. A second call finds
// nothing and does nothing.
void Service::forget(const Program& program) {
  auto found = programs_.find(digest_of(program.token_));
  if (found != programs_.end() && found->second.get() == &program) programs_.erase(found);
}

// Setting closed_ first makes register_program() refuse while the steps below are waiting. The
// steps are shielded from cancellation because a half-done close would leave tasks and the
// listener behind.
Async<void> Service::close() {
  closed_ = true;
  std::shared_ptr<Service> self = shared_from_this();
  auto steps = [self]() -> Async<void> {
    // forget() erases from programs_, so the programs are copied out before the loop that calls
    // it.
    std::vector<std::shared_ptr<Program>> snapshot;
    for (auto& [digest, program] : self->programs_)
      snapshot.push_back(program);
    // The map is keyed by digest, which says nothing of age. substr(8) skips "program-", and
    // comparing numbers puts "program-9" before "program-10", which a text comparison would
    // reverse.
    std::sort(snapshot.begin(), snapshot.end(), [](const auto& a, const auto& b) {
      return std::stoll(a->id_.substr(8)) < std::stoll(b->id_.substr(8));
    });
    // All programs are ended and their calls cancelled before the first one is waited for, so none
    // can admit new calls while another is closing.
    for (const auto& program : snapshot) {
      program->ended_ = true;
      self->forget(*program);
      for (size_t i = 0; i < program->calls_.size(); ++i)
        program->cancel_call(static_cast<int64_t>(i));
    }
    self->programs_.clear();
    for (const auto& program : snapshot) {
      try {
        co_await Program::close(program, false);
      } catch (...) {
      }
    }
    if (self->accept_loop_) {
      // The task is moved out and the member reset before the wait, so a second close() does not
      // find it again. The wait is expected to end in a cancellation, which is ignored.
      async::Task<void> loop = std::move(*self->accept_loop_);
      self->accept_loop_.reset();
      loop.cancel();
      try {
        co_await loop.wait();
      } catch (...) {
      }
    }
    if (self->server_) self->server_->close();
  };
  co_await protect_from_cancel(std::move(steps));
}

// The call belongs to the service's group and not to the connection, so a handler that ends early
// has to cancel it through cancel_call(). The lambda owns the name and arguments and shares the
// program.
async::Task<Json> Service::spawn_call(std::shared_ptr<Program> program, int64_t index,
                                      std::string name, Json arguments) {
  return group_->spawn(
      [program, index, name = std::move(name), arguments = std::move(arguments)]() mutable {
        return Program::execute(program, index, std::move(name), std::move(arguments));
      },
      true, true);
}

// There are three outcomes: an admitted request goes on to complete(), an empty optional gets 403,
// and an exception while reading gets the fixed invalid_request reply. One time limit spans head
// and body, so a slow sender ends up in the third case.
Async<void> Service::serve(async::socket::Tcp& tcp, async::socket::Addr peer) {
  std::shared_ptr<Service> self = shared_from_this();
  async::http::ServerConnection conn(tcp);
  RequestReader reader(tcp);
  struct Admitted {
    std::shared_ptr<Program> program;
    Json body;
  };
  std::optional<Admitted> admitted;
  bool invalid = false;
  try {
    auto window = [&reader, &tcp, self, peer]() -> Async<std::optional<Admitted>> {
      HeaderMap headers = co_await reader.head();
      std::shared_ptr<Program> program;
      auto auth = headers.find("authorization");
      // head() has lower-cased the header names but not the values, so "Bearer " must match
      // exactly, with its one space.
      if (auth != headers.end() && auth->second.size() >= 7 &&
          auth->second.compare(0, 7, "Bearer ") == 0) {
        program = self->find(std::string_view(auth->second).substr(7));
      }
      // This is decided before the body is read, so a refused caller's body is never parsed.
      // Browsers add Origin to cross-origin POST requests, and such a request is refused even with
      // a valid token.
      if (!program || headers.contains("origin") || !program->admits(peer, tcp.local_address())) {
        co_return std::nullopt;
      }
      Json body = co_await reader.body(headers);
      co_return Admitted{std::move(program), std::move(body)};
    };
    admitted = co_await async::with_timeout(read_window_ms, std::move(window));
  } catch (const async::Cancelled&) {
    conn.close();
    throw;
  } catch (...) {
    invalid = true;
  }
  if (!invalid && !admitted) {
    auto forbid = [&conn]() -> Async<void> {
      async::http::HeaderMap none;
      std::vector<async::http::Cookie> no_cookies;
      co_await conn.send_response(403, "Forbidden", none, no_cookies);
      co_await conn.end_response();
    };
    // The exception is kept until the connection is closed and only then thrown on, so a failed
    // write still closes it.
    std::exception_ptr failure;
    try {
      co_await async::with_timeout(write_window_ms, std::move(forbid));
    } catch (...) {
      failure = std::current_exception();
    }
    conn.close();
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  if (invalid) {
    Json reply = error_result(invalid_request);
    std::exception_ptr failure;
    try {
      co_await send(conn, reply);
    } catch (...) {
      failure = std::current_exception();
    }
    conn.close();
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  std::exception_ptr failure;
  try {
    co_await complete(std::move(admitted->program), std::move(admitted->body), conn);
  } catch (...) {
    failure = std::current_exception();
  }
  conn.close();
  if (failure) std::rethrow_exception(failure);
}

// The checks run from cheap to costly, and each refusal replies without leaving an entry in the
// trace. Only after the last one is the call recorded and started.
Async<void> Service::complete(std::shared_ptr<Program> program, Json body,
                              async::http::ServerConnection& conn) {
  // The program was looked up before the body was read and may have ended during that wait.
  if (program->ended_) {
    Json reply = error_result("PTC program has ended; no tool executed");
    co_await send(conn, reply);
    co_return;
  }
  const Json* version = body.find("version");
  const Json* name = body.find("name");
  const Json* arguments = body.find("arguments");
  std::optional<double> version_number = version ? version->to_double() : std::nullopt;
  if (!body.is_object() || !version || !version->is_number() || version_number != 1.0 || !name ||
      !name->is_string() || !arguments) {
    Json reply = error_result("PTC requires version=1, name, and arguments");
    co_await send(conn, reply);
    co_return;
  }
  // calls_ keeps finished calls too, so its size is the lifetime count, while running_ holds only
  // calls still in progress.
  if (program->calls_.size() >= Program::max_calls ||
      program->running_.size() >= Program::max_active) {
    Json reply = error_result("PTC program exhausted its 1024-call or four-active-call budget");
    co_await send(conn, reply);
    co_return;
  }
  int64_t index = static_cast<int64_t>(program->calls_.size());
  std::string tool_name = name->as_string();
  Json entry = call_entry(tool_name, *arguments, "running");
  std::string text = x::json::to_string(entry);
  // Room for the result is charged in advance: an entry of 200 bytes takes 200 + call_reserve out
  // of the budget. execute() later swaps this amount for the real size.
  int64_t reserve = static_cast<int64_t>(text.size()) + Program::call_reserve;
  if (program->used_ + reserve > Program::trace_budget) {
    Json reply = error_result("PTC trace budget exhausted; no tool executed");
    co_await send(conn, reply);
    co_return;
  }
  program->calls_.push_back(std::make_shared<const Json>(std::move(entry)));
  program->texts_.push_back(std::move(text));
  program->sizes_.push_back(reserve);
  program->used_ += reserve;
  async::Task<Json> task = spawn_call(program, index, tool_name, *arguments);
  // No co_await lies on the path from the budget checks to this line, so another coroutine on the
  // same loop cannot take the last slot in between.
  program->running_.emplace(index, task);
  // Frees the slot on every way out, including exceptions. Erasing does no harm if
  // Program::close() has already cleared the map.
  struct Leave {
    Program* program;
    int64_t index;
    ~Leave() { program->running_.erase(index); }
  } leave{program.get(), index};

  // The lookup uses the service's own tools, so a tool known only to the program's binding counts
  // as not gated and gets the deadline.
  const AgentToolDefinition* tool = tools_.find(tool_name);
  bool gated = tool && tool->approval_gated;
  int32_t deadline_ms = call_deadline_ms_;
  Json reply;
  std::exception_ptr failure;
  bool cancelled = false;
  try {
    auto wait = [&task, &program, gated, deadline_ms,
                 index](async::TaskGroup<Json>& group) -> Async<Json> {
      // Without approval gating, a second task races the call. When it wakes first, it marks the
      // entry "interrupted" and then throws, which makes the group fail and leads to the failure
      // branch below.
      if (!gated) {
        group.spawn_coroutine(
            [program, deadline_ms, index]() -> Async<void> {
              co_await async::sleep(deadline_ms);
              program->cancel_call(index);
              throw PtcError("PTC call deadline exceeded");
            },
            true, false);
      }
      co_return co_await task.wait();
    };
    reply = co_await async::with_task_group<Json>(std::move(wait));
  } catch (const async::Cancelled&) {
    cancelled = true;
  } catch (...) {
    failure = std::current_exception();
  }
  // Awaiting is not allowed inside a catch block, so the handlers above only note what happened
  // and the cleanup follows here. It cancels the call and then waits, shielded, until the task is
  // really over, so the tool is no longer running when the error is sent.
  auto abandon = [&]() -> Async<void> {
    program->cancel_call(index);
    async::Task<Json> copy = task;
    auto wait_quietly = [copy]() { return wait_ignoring(copy); };
    co_await protect_from_cancel(std::move(wait_quietly));
  };
  if (cancelled) {
    co_await abandon();
    throw async::Cancelled{};
  }
  if (failure) {
    co_await abandon();
    Json error = error_result("PTC call failed: " + brief_line(render(failure), 128) +
                              "; changes may have occurred");
    // A call stopped while its program lives on becomes "done" with the error the script is about
    // to receive. If the program has ended, the entry stays "interrupted".
    if (!program->ended_ && entry_has_status(*program->calls_[index], "interrupted")) {
      const Json& entry = *program->calls_[index];
      // call_entry copies the name and arguments before set_entry replaces the shared entry. The
      // reference may dangle afterwards and must not be used again.
      program->set_entry(
          index, call_entry(entry.at("name").as_string(), entry.at("arguments"), "done", error));
      co_await Program::publish_trace(program);
    }
    co_await send(conn, error);
    co_return;
  }
  std::exception_ptr send_failure;
  try {
    co_await send(conn, reply);
  } catch (const async::Cancelled&) {
    send_failure = std::current_exception();
  } catch (...) {
    send_failure = std::current_exception();
  }
  // The task has finished by now and its entry is no longer "running", so cancel_call() leaves the
  // recorded status as it is.
  if (send_failure) {
    co_await abandon();
    std::rethrow_exception(send_failure);
  }
}

// ---------------------------------------------------------------------------------------------
// Program

Program::Program(std::shared_ptr<Service> service, std::string token, std::string id,
                 std::optional<ProgramBinding> binding, TraceSink trace_sink,
                 OutputSink output_sink)
    : service_(std::move(service)),
      token_(std::move(token)),
      id_(std::move(id)),
      binding_(std::move(binding)),
      output_sink_(std::move(output_sink)) {
  // Wraps the plain callback as a coroutine, so deliver_trace() can await this sink and a job's
  // sink in the same way. An empty callback is accepted and ignored.
  sink_ = [trace_sink = std::move(trace_sink)](TraceValue trace) -> Async<void> {
    if (trace_sink) trace_sink(std::move(trace));
    co_return;
  };
}

// When no script process is expected, the token alone is enough. When one is expected but its pid
// is not yet known, the request is refused, since the owner of the socket cannot be checked.
bool Program::admits(const async::socket::Addr& peer, const async::socket::Addr& local) const {
  if (!script_expected_) return true;
  if (!script_pid_) return false;
  // The client's socket: its own end is the connection's peer, its far end our side.
  return platform::process_tree_holds_socket(
      *script_pid_, platform::loopback_tcp_inode(reinterpret_cast<const sockaddr*>(peer.data()),
                                                 reinterpret_cast<const sockaddr*>(local.data())));
}

std::map<std::string, std::string> Program::env() const {
  Json approval = Json::array();
  const Tools& tools = service_->tools_;
  for (const auto& function : tools.function_tools()) {
    const AgentToolDefinition* tool = tools.find(function.name);
    if (tool && tool->approval_gated) approval.push_back(tool->name);
  }
  Json object =
      Json::object({{"version", 1},
                    {"url", "http://127.0.0.1:" + std::to_string(service_->port()) + "/call"},
                    {"token", token_},
                    {"approval_tools", std::move(approval)}});
  return {{"HALYARD_PTC", x::json::to_string(object)}};
}

// Puts a new object in place instead of changing the old one, because a TraceValue taken earlier
// may still share it. The byte accounting in used_ and sizes_ is left to the caller.
void Program::set_entry(int64_t index, Json entry) {
  texts_[index] = x::json::to_string(entry);
  calls_[index] = std::make_shared<const Json>(std::move(entry));
}

// A later error replaces an earlier one. Once set, it makes result() report the program as failed.
void Program::record_trace_error(std::string text) {
  trace_error_ = brief_line(text, 512);
}

// Only a "running" entry turns "interrupted", so a finished call keeps its result. The task is
// asked to stop whatever the entry says, and this does not wait for it.
void Program::cancel_call(int64_t index) {
  if (index >= 0 && index < static_cast<int64_t>(calls_.size())) {
    const Json& entry = *calls_[index];
    const Json* name = entry.find("name");
    if (name && name->is_string() && entry.find("arguments") &&
        entry_has_status(entry, "running")) {
      set_entry(index, call_entry(name->as_string(), entry.at("arguments"), "interrupted"));
    }
  }
  auto found = running_.find(index);
  if (found != running_.end()) found->second.cancel();
}

// Runs one call and returns the reply for the script; tool failures become error replies, and only
// a cancellation is thrown. The entry is published as "running" before the tool starts and as
// "done" before the reply goes out.
Async<Json> Program::execute(std::shared_ptr<Program> self, int64_t index, std::string name,
                             Json arguments) {
  Service& service = *self->service_;
  const Tools* chosen = &service.tools_;
  // If the binding has a tool of this name, its whole set replaces the service's set for this
  // call.
  if (self->binding_ && self->binding_->tools.find(name)) chosen = &self->binding_->tools;
  Tools tools = *chosen;
  std::optional<ToolAction> action;
  std::exception_ptr failure;
  bool permit = false;
  try {
    co_await publish_trace(self);
    const AgentToolDefinition* tool = tools.find(name);
    if (!tool) {
      action = respond("PTC tool unavailable: " + brief_line(name, 128), {}, true);
    } else {
      // The permit belongs to the service, so tools not marked concurrent also wait for those of
      // other programs.
      if (!tool->concurrent) {
        co_await service.tool_permit_.acquire();
        permit = true;
      }
      // Publishing and waiting for the permit may both have taken time, so this is the last check
      // before the tool can have effects.
      if (self->ended_ || async::is_being_cancelled() ||
          entry_has_status(*self->calls_[index], "interrupted"))
        throw PtcError("PTC program ended before execution");
      AgentToolCall call(name, arguments);
      Tools chosen_tools = tools;
      action = co_await execute_tool_call(std::move(call), std::move(chosen_tools));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Released here on success and failure alike, and before images are written, so the next tool
  // need not wait for the disk.
  if (permit) service.tool_permit_.release();
  bool cancel = false;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const async::Cancelled&) {
      cancel = true;
    } catch (...) {
      action = respond("PTC tool failed: " + render(failure), {}, true);
    }
  }
  Json reply;
  if (!cancel) {
    ToolOutput* output = action->if_output();
    if (!output) {
      reply = error_result("PTC tool returned unsupported loop control");
    } else if (!output->is_error && !output->images.empty()) {
      // The files are written before the reply is built, so a failure to keep them turns a
      // successful tool result into an error reply.
      try {
        co_await capture_images(self, index, output->text, output->images);
        reply = output_json(*output);
      } catch (const async::Cancelled&) {
        cancel = true;
      } catch (const async::WaitedTaskAlreadyCancelled&) {
        cancel = true;
      } catch (...) {
        reply =
            error_result("Image result could not be retained: " + render(std::current_exception()));
      }
    } else {
      reply = output_json(*output);
    }
  }
  if (!cancel) {
    std::string text = x::json::to_string(reply);
    // The length is counted in UTF-16 units, so a character beyond U+FFFF counts as two. The tool
    // has already run, and the replacement text says so to discourage a repeat.
    if (x::utf::utf16_length(text) > reply_limit) {
      reply = error_result(
          "Tool executed, but its result exceeded the PTC 64K character limit. Do not retry a "
          "mutation merely to retrieve output.");
    }
    // A call interrupted in the meantime still returns its reply, but its entry is not turned back
    // into "done".
    if (entry_has_status(*self->calls_[index], "interrupted")) co_return reply;
    Json done = call_entry(name, arguments, "done", reply);
    std::string done_text = x::json::to_string(done);
    int64_t size = static_cast<int64_t>(done_text.size());
    // The reservation is exchanged for the real size: with used_ at 1000, a reservation of 300 and
    // a finished entry of 450 bytes, the total becomes 1150. Over budget, the trace gets the
    // shortened result and the reservation stays charged, while the script still receives the full
    // reply.
    int64_t total = self->used_ + size - self->sizes_[index];
    if (total <= trace_budget) {
      self->used_ = total;
      self->sizes_[index] = size;
      self->texts_[index] = std::move(done_text);
      self->calls_[index] = std::make_shared<const Json>(std::move(done));
    } else {
      self->set_entry(index, call_entry(name, arguments, "done", omitted_result(reply)));
    }
    try {
      co_await publish_trace(self);
      co_return reply;
    } catch (const async::Cancelled&) {
      cancel = true;
    }
  }
  // Cancellation: the entry ends "interrupted" whatever it was.
  if (async::is_being_cancelled())
    self->set_entry(index, call_entry(name, arguments, "interrupted"));
  // If the tool threw Cancelled without this task being cancelled, the entry keeps its status
  // here, and abandon() in complete() then marks it if it is still "running".
  throw async::Cancelled{};
}

// ---------------------------------------------------------------------------------------------
// Trace

Json Program::trace() const {
  return trace_value().get();
}

TraceValue Program::trace_value() const {
  // The entries are shared; the rest is small and copied now.
  Json snapshots = Json::array();
  for (const auto& [index, result] : images_)
    for (const auto& snapshot : result.snapshots)
      snapshots.push_back(snapshot.to_json());
  // Copying the vector copies only pointers, so taking a snapshot is cheap and the JSON is built
  // when get() is called. Later changes swap pointers in calls_ and do not reach this copy.
  return TraceValue([calls = calls_, snapshots = std::move(snapshots), job_id = job_id_,
                     trace_error = trace_error_] {
    x::json::Array entries;
    entries.reserve(calls.size());
    for (const auto& entry : calls)
      entries.push_back(*entry);
    Json object = Json::object({{"ptc_calls", Json(std::move(entries))}});
    if (snapshots.size() > 0) object.as_object().set("ptc_images", snapshots);
    if (job_id) object.as_object().set("ptc_job_id", *job_id);
    if (trace_error) object.as_object().set("ptc_trace_error", *trace_error);
    return object;
  });
}

// With no calls and no trace error the data passes through untouched. An object gains the trace
// members, which win over members of the same name; any other value moves under "output", so 5
// becomes {"ptc_calls": [...], "output": 5}.
std::optional<Json> Program::attach_trace(std::optional<Json> data) const {
  if (calls_.empty() && !trace_error_) return data;
  Json traced = trace();
  if (!data) return traced;
  if (data->is_object()) {
    Json merged = *data;
    for (const auto& member : traced.as_object())
      merged.as_object().set(member.key, member.value);
    return merged;
  }
  traced.as_object().set("output", std::move(*data));
  return traced;
}

// The lock allows one delivery at a time, and the snapshot is taken inside it, so a sink does not
// get an older trace after a newer one. The lock is released before any exception goes on.
Async<void> Program::publish_trace(const std::shared_ptr<Program>& self) {
  co_await self->publish_lock_.acquire();
  std::exception_ptr failure;
  try {
    co_await deliver_trace(self);
  } catch (...) {
    failure = std::current_exception();
  }
  self->publish_lock_.release();
  if (failure) std::rethrow_exception(failure);
}

// The caller must hold publish_lock_. A sink that fails or takes too long is noted as a trace
// error and does not fail the call; only cancellation passes through.
Async<void> Program::deliver_trace(const std::shared_ptr<Program>& self) {
  try {
    auto deliver = [self]() -> Async<void> {
      // The sink is copied because handoff() may replace sink_ while this delivery is waiting.
      auto sink = self->sink_;
      TraceValue trace = self->trace_value();
      co_await sink(std::move(trace));
    };
    co_await async::with_timeout(self->service_->trace_delivery_ms_, std::move(deliver));
  } catch (const async::Cancelled&) {
    throw;
  } catch (...) {
    self->record_trace_error(render(std::current_exception()));
  }
}

Async<void> Program::republish(const std::shared_ptr<Program>& self) {
  if (!self->calls_.empty()) co_await publish_trace(self);
}

// ---------------------------------------------------------------------------------------------
// Images

Async<void> Program::capture_images(const std::shared_ptr<Program>& self, int64_t index,
                                    const std::string& text, const std::vector<Image>& images) {
  int32_t count = static_cast<int32_t>(images.size());
  if (self->image_count_ + count > max_images)
    throw PtcError(
        "PTC permits at most four images per program; start another program for more images");
  // The count is taken before the first wait, so two calls running together cannot both use the
  // last places. With three images held, a result with two more is refused before anything is
  // counted.
  self->image_count_ += count;
  std::vector<std::string> written;
  std::vector<ImageSnapshot> snapshots;
  std::exception_ptr failure;
  try {
    std::optional<std::string> directory = co_await self->service_->image_directory_();
    // Without a directory no files are written, but the images are still kept in memory and
    // counted.
    if (directory) {
      for (const Image& image : images) {
        std::string path = *directory + "/ptc-image-" + internal::uuid::v7();
        std::string open_path = path;
        async::fs::File file = co_await async::fs::open(
            std::move(open_path), async::fs::Mode::WriteOnly, async::fs::SyncMode::DataSync, false,
            async::fs::CreateMode::CreateNew, 0600);
        // Noted as soon as the file exists and before it is written, so the cleanup also removes a
        // partly written one. CreateNew refuses an existing path, and 0600 limits access to the
        // owner.
        written.push_back(path);
        std::exception_ptr write_failure;
        try {
          async::io::Data bytes{std::string_view(image.bytes())};
          co_await file.write(std::move(bytes));
        } catch (...) {
          write_failure = std::current_exception();
        }
        file.close();
        if (write_failure) std::rethrow_exception(write_failure);
        snapshots.push_back(ImageSnapshot{path, index, image.media_type(),
                                          static_cast<int64_t>(image.bytes().size())});
      }
    }
    if (self->ended_ || entry_has_status(*self->calls_[index], "interrupted"))
      throw PtcError("PTC program ended before the image result was retained");
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    std::exception_ptr cleanup_failure;
    try {
      // The places are given back only after every file has been removed, so a failed or timed-out
      // cleanup leaves them used. Its error then takes precedence over the original one.
      auto cleanup = [&written, self, count]() -> Async<void> {
        auto remove_all = [&written, self, count]() -> Async<void> {
          for (const std::string& path : written) {
            std::string copy = path;
            co_await async::fs::remove(std::move(copy));
          }
          self->image_count_ -= count;
        };
        co_await async::with_timeout(5000, std::move(remove_all));
      };
      co_await protect_from_cancel(std::move(cleanup));
    } catch (...) {
      cleanup_failure = std::current_exception();
    }
    std::rethrow_exception(cleanup_failure ? cleanup_failure : failure);
  }
  self->images_[index] = ImageResult{{text, images}, std::move(snapshots)};
  self->image_order_.push_back(index);
  if (self->output_sink_) {
    // The sink receives the program's whole image output so far and not just the images of this
    // call.
    auto [out_text, out_images] = self->image_output();
    self->output_sink_(out_text, out_images);
  }
}

std::pair<std::string, std::vector<Image>> Program::image_output() const {
  std::pair<std::string, std::vector<Image>> output;
  for (const auto& [index, result] : images_) {
    output.first += "\n" + result.output.first;
    output.second.insert(output.second.end(), result.output.second.begin(),
                         result.output.second.end());
  }
  return output;
}

Async<void> Program::discard_image_files(const std::shared_ptr<Program>& self) {
  for (int64_t index : self->image_order_) {
    std::vector<ImageSnapshot>& snapshots = self->images_[index].snapshots;
    // A snapshot is dropped only once its file is gone, so after an error the remaining list names
    // what is still to be removed and a later run can go on from there. A file that no longer
    // exists counts as removed.
    while (!snapshots.empty()) {
      std::string path = snapshots.back().path;
      try {
        co_await async::fs::remove(std::move(path));
      } catch (const async::os_error::OSError& error) {
        if (!error.is_ENOENT()) throw;
      }
      snapshots.pop_back();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// End and hand-off

void Program::stop() {
  // Everything here happens without waiting: new requests no longer find the token, requests
  // already admitted see ended_, and running calls are asked to stop. close() does the waiting.
  ended_ = true;
  service_->forget(*this);
  for (size_t i = 0; i < calls_.size(); ++i)
    cancel_call(static_cast<int64_t>(i));
}

Async<void> Program::close(const std::shared_ptr<Program>& self, bool discard_images) {
  self->stop();
  auto rest = [self, discard_images]() -> Async<void> {
    // The tasks are copied because each finishing call erases itself from running_ while this loop
    // is suspended.
    std::vector<async::Task<Json>> tasks;
    for (const auto& [index, task] : self->running_)
      tasks.push_back(task);
    for (const auto& task : tasks) {
      try {
        co_await task.wait();
      } catch (const async::Cancelled&) {
        throw;
      } catch (...) {
      }
    }
    self->running_.clear();
    // Holding the lock to the end keeps other publications from slipping in between the last trace
    // and the silencing of the sink.
    co_await self->publish_lock_.acquire();
    std::exception_ptr failure;
    try {
      // After a hand-off the image files are kept for the job. Otherwise they are removed before
      // the last trace, which then lists only files left over and can carry the cleanup error.
      if (discard_images && !self->job_id_) {
        try {
          auto discard = [self]() { return discard_image_files(self); };
          co_await async::with_timeout(5000, std::move(discard));
        } catch (const async::Cancelled&) {
          throw;
        } catch (...) {
          self->record_trace_error("image snapshot cleanup failed: " +
                                   render(std::current_exception()));
        }
      }
      if (!self->calls_.empty()) co_await deliver_trace(self);
      // Later publications go nowhere from here on. An error from closing the binding therefore
      // misses the delivered trace and shows up only through trace() and result().
      self->sink_ = silent_sink();
      if (self->binding_ && self->binding_->close) {
        try {
          co_await self->binding_->close();
        } catch (const async::Cancelled&) {
          throw;
        } catch (...) {
          self->record_trace_error("closing the program: " + render(std::current_exception()));
        }
      }
    } catch (...) {
      failure = std::current_exception();
    }
    self->publish_lock_.release();
    if (failure) std::rethrow_exception(failure);
  };
  co_await protect_from_cancel(std::move(rest));
}

// From here on the job's sink receives the traces, which carry the job id, and image output is no
// longer reported. A program that has already ended, or a missing sink, gets the silent one.
void Program::handoff(std::string job_id, AsyncTraceSink job_sink) {
  job_id_ = std::move(job_id);
  output_sink_ = nullptr;
  if (ended_ || !job_sink) {
    sink_ = silent_sink();
    return;
  }
  // A job's record is written at every publication: it needs the object itself.
  sink_ = [job_sink = std::move(job_sink)](TraceValue trace) -> Async<void> {
    Json value = trace.get();
    co_await job_sink(std::move(value));
  };
}

bool Program::interrupted() const {
  return std::any_of(calls_.begin(), calls_.end(),
                     [](const auto& entry) { return entry_has_status(*entry, "interrupted"); });
}

bool Program::pinned() const {
  return binding_ && binding_->pinned && binding_->pinned();
}

// An action that is not an output is returned unchanged. Otherwise an interrupted call or a trace
// error makes the result an error even if the script itself succeeded, with a note added to the
// text for each.
ToolAction Program::result(ToolAction action) const {
  const ToolOutput* output = action.if_output();
  if (!output) return action;
  bool was_interrupted = interrupted();
  std::string text = output->text;
  if (was_interrupted)
    text +=
        "\nPTC stopped unfinished tool calls; changes may have occurred. Await every call "
        "before exiting.";
  if (trace_error_)
    text += "\nPTC finalization failed: " + *trace_error_ +
            ". Calls may have executed; inspect the retained trace.";
  std::vector<Image> images = output->images;
  // Once a job has taken over, the captured images are left out of this result.
  if (!job_id_) {
    auto [image_text, image_list] = image_output();
    text += image_text;
    images.insert(images.end(), image_list.begin(), image_list.end());
  }
  bool is_error = output->is_error || was_interrupted || trace_error_.has_value();
  return respond(std::move(text), std::move(images), is_error, output->brief,
                 attach_trace(output->data));
}

}  // namespace agent_tool::ptc
