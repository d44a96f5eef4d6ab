#pragma once
// One MCP session over any transport: the initialize handshake, then a serving loop that runs
// every tool call and notification as a task of its own and writes answers as the tasks finish.
// The other requests need no work beyond building their answer, which the loop sends at once.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "mcp/server_handler.hpp"
#include "mcp/transport.hpp"

namespace brindlex::mcp {

// The version this server speaks; older versions a client asks for are answered as asked.
inline constexpr const char* kServerProtocolVersion = "2024-11-05";
// The version answered to a client asking for `requested`.
std::string negotiate_version(const std::string& requested);

// Ends a session from outside (the HTTP daemon); the stdio session is never signalled.
class SessionSignal {
 public:
  void fire();
  bool fired() const;
  // Runs `fn` when the signal fires (at once when it already has).
  void on_fire(std::function<void()> fn);

 private:
  mutable std::mutex mutex_;
  bool fired_ = false;
  std::vector<std::function<void()>> callbacks_;
};

// A request's cancellation signal. `cancelled` is set once it is answered or given up; give_up()
// (a "notifications/cancelled" naming it, or the session's end) also cancels its task, whose
// blocking work (a remote command) then stops and whose answer is never sent.
struct RequestSignal : std::enable_shared_from_this<RequestSignal> {
  explicit RequestSignal(boost::asio::any_io_executor executor) : strand(boost::asio::make_strand(executor)) {}
  void give_up();

  std::atomic<bool> cancelled{false};
  std::atomic<bool> given_up{false};
  // The request's task runs here, so that its cancellation slot is used by one thread at a time.
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::cancellation_signal signal;  // emitted on the strand only
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Performs the handshake; the error is the handshake failure's text. The serving loop runs on
  // the executor of the calling coroutine, the tasks of tool calls and notifications on `tasks`
  // (by default the same executor).
  static boost::asio::awaitable<Result<std::shared_ptr<Session>>> start(std::shared_ptr<const ServerHandler> handler,
                                                                        std::shared_ptr<Transport> transport,
                                                                        std::shared_ptr<SessionSignal> signal = nullptr,
                                                                        boost::asio::any_io_executor tasks = {});

  // Serves until the input ends or the session signal fires. Requests still running then are
  // not waited for, and their answers are not sent.
  boost::asio::awaitable<void> run();

  // The "params" of the client's initialize request.
  const nlohmann::json& client_info() const { return client_info_; }
  // Requests entered and not yet answered or cancelled.
  size_t running_requests() const;

  Session(std::shared_ptr<const ServerHandler> handler, std::shared_ptr<Transport> transport,
          std::shared_ptr<SessionSignal> signal, boost::asio::any_io_executor executor);
  Session(std::shared_ptr<const ServerHandler> handler, std::shared_ptr<Transport> transport,
          std::shared_ptr<SessionSignal> signal, boost::asio::any_io_executor executor,
          boost::asio::any_io_executor tasks);

 private:
  // A result built for this request, one built once and shared (the tool list), or a tool's
  // answer, whose text is escaped straight into the message.
  using Reply = std::variant<nlohmann::ordered_json, std::shared_ptr<const std::string>, ToolResult>;
  using Answer = std::expected<Reply, RpcError>;
  static Outgoing answer_message(const nlohmann::json& id, Answer answer);

  boost::asio::awaitable<Result<void>> handshake();
  // Moves what it uses out of the request's arguments.
  boost::asio::awaitable<Answer> answer(Message& request, std::shared_ptr<RequestSignal> signal = nullptr);
  boost::asio::awaitable<Answer> call_tool(nlohmann::json& params, const nlohmann::json& id,
                                           std::shared_ptr<RequestSignal> signal);
  Progress progress_of(const nlohmann::json& params, const nlohmann::json& id,
                       std::shared_ptr<RequestSignal> signal);
  nlohmann::ordered_json initialize_result() const;
  void start_request(Message request);
  void cancel_request(const nlohmann::json& request_id);

  std::shared_ptr<const ServerHandler> handler_;
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<SessionSignal> signal_;
  boost::asio::any_io_executor executor_;
  boost::asio::any_io_executor tasks_;
  nlohmann::json client_info_;
  std::atomic<bool> ended_{false};
  mutable std::mutex table_mutex_;
  std::map<std::string, std::shared_ptr<RequestSignal>> running_;
};

// The handshake followed by the serving loop: the handshake failure's text, or success when the
// session ended.
boost::asio::awaitable<Result<void>> serve(std::shared_ptr<const ServerHandler> handler,
                                           std::shared_ptr<Transport> transport,
                                           std::shared_ptr<SessionSignal> signal = nullptr,
                                           boost::asio::any_io_executor tasks = {});

}  // namespace brindlex::mcp
