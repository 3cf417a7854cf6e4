// Parses arbitrary Set-Cookie values: never crashes, raises only BadRequest, and the name and
// value of a parsed cookie survive being joined again and reparsed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "async/http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const async::http::Cookie cookie = async::http::Cookie::parse(text);
    (void)cookie.to_repr();
    std::string written = cookie.name + "=" + cookie.value;
    if (cookie.path) written += "; Path=" + *cookie.path;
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
