// The bounded reader of one request on the scripts' tool-call endpoint: exactly
// "POST /call HTTP/1.1", CR LF lines, a restricted header grammar, a body framed by
// Content-Length or chunks, and a body that is one UTF-8 JSON value. Every quantity is bounded.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

#include "async/async.h"
#include "async/socket.h"
#include "x/json.h"

namespace agent_tool::ptc {

// A failure of the endpoint whose one-line text is its message.
class PtcError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using HeaderMap = std::map<std::string, std::string>;

class RequestReader {
 public:
  static constexpr int32_t max_read = 4096;
  static constexpr int32_t max_received = 131072;
  static constexpr int32_t max_head = 8192;
  static constexpr int32_t max_body = 65536;

  explicit RequestReader(async::io::Reader& conn) : conn_(conn) {}

  async::Async<int32_t> byte();
  // One line without its CR LF, at most limit - 1 bytes, pure ASCII (tab and printable).
  async::Async<std::string> line(int32_t limit);
  // The header map: names lower-cased, values trimmed.
  async::Async<HeaderMap> head();
  async::Async<x::json::Json> body(const HeaderMap& headers);

  int32_t received() const { return received_; }

 private:
  async::io::Reader& conn_;
  std::string chunk_;
  int32_t pos_ = 0;
  int32_t received_ = 0;
};

}  // namespace agent_tool::ptc
