// Posts messages to one inbox: `post_probe <inbox path> <from> <count> <text size>`. Message i
// has the text "<i> " followed by filler up to the size, so a reader can tell every line apart.
#include <cstdio>
#include <string>

#include "agent_subrun/inbox.h"
#include "async/event_loop.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: post_probe <inbox path> <from> <count> <text size>\n");
    return 2;
  }
  const std::string path = argv[1];
  const std::string from = argv[2];
  const int count = std::stoi(argv[3]);
  const size_t size = std::stoul(argv[4]);
  int status = 0;
  async::with_event_loop(
      [&]() -> async::Async<void> {
        try {
          for (int i = 0; i < count; ++i) {
            std::string text = std::to_string(i) + " ";
            text.resize(std::max(size, text.size()), 'x');
            agent_subrun::inbox::Message message(from, std::move(text));
            bool posted = co_await agent_subrun::inbox::post(path, std::move(message));
            if (!posted) {
              std::fprintf(stderr, "post_probe: no inbox at %s\n", path.c_str());
              status = 1;
              co_return;
            }
          }
        } catch (const std::exception& error) {
          std::fprintf(stderr, "post_probe: %s\n", error.what());
          status = 1;
        }
      },
      8);
  return status;
}
