// Any text either parses into an address or raises InvalidAddr (or OSError for a zone name).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "async/os_error.h"
#include "async/socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    async::socket::Addr addr = async::socket::Addr::parse(text);
    if (addr.size != 16 && addr.size != 28) __builtin_trap();
    if (addr.port() < 0 || addr.port() > 65535) __builtin_trap();
  } catch (const async::socket::InvalidAddr&) {
  } catch (const async::os_error::OSError&) {
  }
  return 0;
}
