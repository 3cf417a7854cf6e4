// Appends events to one session until it is killed: `append_probe <session root> <id>`. The
// session is loaded first when its log exists. After each append has returned, the event's
// sequence is written to standard output as one line.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "agent_session/store.h"
#include "async/event_loop.h"
#include "async/os_error.h"

using agent_session::Session;
using agent_session::SessionId;
using async::Async;

namespace {

Async<Session> open_session(agent_session::store::SessionStore& store, const std::string& id) {
  try {
    auto loading = store.load(SessionId(id));
    co_return co_await std::move(loading);
  } catch (const async::os_error::OSError& error) {
    if (!error.is_ENOENT()) throw;
  }
  co_return Session(SessionId(id), "crash probe");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: append_probe <session root> <id>\n");
    return 2;
  }
  const std::string root = argv[1];
  const std::string id = argv[2];
  const std::string payload(1000, 'x');
  int status = 0;
  async::with_event_loop(
      [&]() -> Async<void> {
        agent_session::store::SessionStore store(root);
        try {
          Session session = co_await open_session(store, id);
          for (;;) {
            const std::string text = std::to_string(session.next_sequence()) + " " + payload;
            auto appending = store.append(session, agent_session::RuntimeNotice(text));
            session = co_await std::move(appending);
            const std::string line = std::to_string(session.last_sequence()) + "\n";
            if (::write(1, line.data(), line.size()) < 0) break;
          }
        } catch (const std::exception& error) {
          std::fprintf(stderr, "append_probe: %s\n", error.what());
          status = 1;
        }
      },
      8);
  return status;
}
