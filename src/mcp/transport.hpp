#pragma once
// A session's connection to its client: whole messages in, whole messages out.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <memory>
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

// One message written as its pieces come (a large answer), by a transport that writes a stream
// of lines: the messages sent after it wait until it has ended. Both calls are thread-safe and
// never block; a piece that cannot be written (the client has gone) is dropped.
class MessagePieces {
 public:
  virtual ~MessagePieces() = default;
  // The next bytes of the message's line (JSON text, no line feed).
  virtual void write(std::string piece) = 0;
  // The message is whole: its line feed follows.
  virtual void end() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // The next client message in the order received; none once the input has ended (for a line
  // transport also at an unreadable line) or close() was called. Called by one reader at a time.
  virtual boost::asio::awaitable<std::optional<Message>> receive() = 0;
  // Writes one message whole; the transport's error text when it could not be written. Safe to
  // call from concurrent tasks: messages leave in the order the calls were made.
  virtual boost::asio::awaitable<Result<void>> send(Outgoing message) = 0;
  // A message to be written in pieces, where the transport can write one so (none: messages go
  // whole through send()). The caller must end() it: everything sent later waits for it.
  virtual std::shared_ptr<MessagePieces> send_in_pieces() { return nullptr; }
  // The request `id` will never be answered (its client cancelled it): what the transport holds
  // for its answer can go. Thread-safe.
  virtual void given_up(const nlohmann::json& id) { (void)id; }
  // Ends the input: a waiting receive() and every later one yield none. Thread-safe.
  virtual void close() = 0;
};

}  // namespace brindlex::mcp
