// Parses arbitrary Set-Cookie values: never crashes, raises only BadRequest, and a parsed cookie
// written back and parsed again gives the same cookie when its parts contain no separators.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "async/http/common.h"
#include "async/http/cookie.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const async::http::Cookie cookie = async::http::Cookie::parse(text);
    (void)cookie.to_repr();
    const std::string written = cookie.set_cookie_value();
    // Parsing what was written finds the same name and value unless the value held a ";".
    if (cookie.value.find(';') == std::string::npos) {
      const async::http::Cookie again = async::http::Cookie::parse(written);
      if (again.name != cookie.name || again.value != cookie.value) std::abort();
    }
  } catch (const async::http::HttpProtocolError& error) {
    if (error.kind != async::http::HttpProtocolError::Kind::BadRequest) std::abort();
  }
  return 0;
}
