// Prints the resources directory this program finds: "none", the path, or "error: " and the
// failure's text.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "async/main.h"
#include "resources/resources.h"

int main() {
  async::run_async_main([]() -> async::Async<void> {
    std::string line;
    try {
      std::optional<std::string> directory = co_await resources::directory();
      line = directory ? *directory : "none";
    } catch (const std::exception& error) {
      line = std::string("error: ") + error.what();
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  });
  return 0;
}
