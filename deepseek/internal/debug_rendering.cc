// The debug rendering of errors in failure texts.
#include <exception>
#include <string>
#include <string_view>

#include "deepseek/client.h"
#include "deepseek/internal/client_errors.h"
#include "x/failure.h"
#include "x/text.h"

namespace deepseek::client {
namespace {

std::string retryable_debug(const RetryableApiError& error) {
  switch (error.kind()) {
    case RetryableApiError::Kind::StreamTransport:
      // Recurses into the wrapped error, so a transport error caused by an x::Failure with the
      // text "reset" renders as StreamTransport(Failure("reset")).
      return "StreamTransport(" + debug_rendering(error.cause()) + ")";
    case RetryableApiError::Kind::StreamEnded:
      return "StreamEnded";
    case RetryableApiError::Kind::IdleTimeout:
      return "IdleTimeout(" + x::text::debug_quoted(error.waited_for()) + ", " +
             std::to_string(error.idle_ms()) + ")";
    case RetryableApiError::Kind::HttpStatusError:
      return "HttpStatusError(" + std::to_string(error.status()) + ", " +
             x::text::debug_quoted(error.body()) + ")";
    case RetryableApiError::Kind::StreamError:
      return "StreamError(" + std::to_string(error.status()) + ", " +
             x::text::debug_quoted(error.message()) + ")";
  }
  // Reached only if the kind holds a value outside the enumerators, since each case above returns.
  return {};
}

}  // namespace

// The handlers are tried in order, so the specific types must stay above std::exception.
// RetryableApiError derives from it, and in a later handler it would give its what() sentence
// instead of the debug form.
std::string debug_rendering(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RetryableApiError& e) {
    return retryable_debug(e);
  } catch (const x::Failure& e) {
    return "Failure(" + x::text::debug_quoted(e.what()) + ")";
  } catch (const ChatMessageError& e) {
    return e.debug();
  } catch (const ImageRequestError& e) {
    return std::string(e.debug());
  } catch (const std::exception& e) {
    return e.what();  // the runtime's errors carry their debug form as their text
  } catch (...) {
    // Something thrown that is not a std::exception carries no text that could be read here.
    return "unknown error";
  }
}

}  // namespace deepseek::client
