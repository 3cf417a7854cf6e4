#include <cstdio>
#include <cstdlib>

#include "async/http.h"

namespace async::http {
namespace {

// Collects what a cookie writes, so that it can go into the response head.
class StringWriter final : public io::Writer {
 public:
  Async<int32_t> write_once(const char* src, int32_t len) override {
    text.append(src, static_cast<size_t>(len));
    co_return len;
  }
  std::string text;
};

}  // namespace

ServerConnection::ServerConnection(socket::Tcp& conn, const HeaderMap& headers)
    : conn_(conn), sender_(conn, headers) {}

Async<void> ServerConnection::send_response(int32_t code, std::string_view reason,
                                            const HeaderMap& headers,
                                            const std::vector<Cookie>& cookies) {
  std::vector<std::string> cookie_texts;
  cookie_texts.reserve(cookies.size());
  for (const Cookie& cookie : cookies) {
    StringWriter text;
    co_await cookie.write_to(text);
    // A value with a line break would end the field early and start one of the caller's making.
    if (!is_valid_header_value(text.text)) throw InvalidHeaderField("Set-Cookie", false);
    cookie_texts.push_back(std::move(text.text));
  }
  co_await sender_.send_response(code, reason, headers, cookie_texts, Method::Get);
}

Async<int32_t> ServerConnection::write_once(const char* src, int32_t len) {
  if (sender_.state() == SenderState::Idle) {
    std::printf("runtime internal: body write without a response\n");
    std::fflush(stdout);
    std::abort();
  }
  co_return co_await sender_.write_once(src, len);
}

Async<void> ServerConnection::end_response() {
  co_await sender_.end_body();
}

void ServerConnection::close() {
  if (closed_) return;
  closed_ = true;
  conn_.close();
}

}  // namespace async::http
