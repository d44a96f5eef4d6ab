#pragma once
// A session's connection to its client: whole messages in, whole messages out.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "mcp/message.hpp"

namespace brindlex::mcp {

// One outgoing message, already serialised, so that a fixed answer can be built once and sent
// many times.
struct Outgoing {
  std::string text;                     // the whole message as one line of JSON (no line feed)
  std::optional<nlohmann::json> answers;  // the request id it answers (response or error), if any
  std::optional<nlohmann::json> about;    // a notification's request (its progress), if any
};

// A message built as JSON, serialised.
Outgoing outgoing(const nlohmann::ordered_json& message);

class Transport {
 public:
  virtual ~Transport() = default;
  // The next client message in the order received; none once the input has ended (for a line
  // transport also at an unreadable line) or close() was called. Called by one reader at a time.
  virtual boost::asio::awaitable<std::optional<Message>> receive() = 0;
  // Writes one message whole; the transport's error text when it could not be written. Safe to
  // call from concurrent tasks: messages leave in the order the calls were made.
  virtual boost::asio::awaitable<Result<void>> send(Outgoing message) = 0;
  // Ends the input: a waiting receive() and every later one yield none. Thread-safe.
  virtual void close() = 0;
};

}  // namespace brindlex::mcp
