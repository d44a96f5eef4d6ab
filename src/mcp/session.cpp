/*
 * Runs one client's JSON-RPC session over a Transport: handshake, receive loop, tool calls,
 * progress and cancellation. Session::start completes the handshake before serve calls run. The
 * loop answers most requests itself, but tools/call gets a coroutine on its own strand, with a
 * RequestSignal kept in running_ under the request's id. cancel_request and the end of run give
 * that signal up, and the coroutine, its progress reports and its AnswerStream consult it before
 * they write. A SessionSignal stops the session from outside by closing the transport.
 */
#include "mcp/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>

namespace brindlex::mcp {
namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

bool is_text(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string();
}
bool absent_or_null(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null();
}
// An explicit null counts as the key being absent, so clients that write out empty options are
// accepted.
bool absent_null_or(const json& obj, const char* key, json::value_t type) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() || it->type() == type;
}

// Any text passes as protocolVersion here; negotiate_version settles it afterwards. Because both
// handshake and answer test this first, later code may read the checked keys without looking
// again.
bool initialize_params_fit(const json& p) {
  if (!p.is_object() || !is_text(p, "protocolVersion")) return false;
  auto caps = p.find("capabilities");
  if (caps == p.end() || !caps->is_object()) return false;
  auto info = p.find("clientInfo");
  return info != p.end() && info->is_object() && is_text(*info, "name") && is_text(*info, "version");
}

// Params may be missing altogether. The cursor is checked for its type and then not used, as the
// lists are answered whole.
bool paginated_params_fit(const json& p) {
  if (p.is_null()) return true;
  return p.is_object() && absent_null_or(p, "cursor", json::value_t::string);
}

bool call_params_fit(const json& p) {
  return p.is_object() && is_text(p, "name") && absent_null_or(p, "arguments", json::value_t::object) &&
         absent_null_or(p, "task", json::value_t::object);
}

bool complete_params_fit(const json& p) {
  if (!p.is_object()) return false;
  auto ref = p.find("ref");
  if (ref == p.end() || !ref->is_object() || !is_text(*ref, "type")) return false;
  const auto& type = (*ref)["type"].get_ref<const std::string&>();
  // The nested choice yields true for a ref to be refused: "ref/prompt" needs a name,
  // "ref/resource" needs a uri, and a ref of another type is refused outright.
  if (type == "ref/prompt" ? !is_text(*ref, "name") : type == "ref/resource" ? !is_text(*ref, "uri") : true)
    return false;
  auto arg = p.find("argument");
  return arg != p.end() && arg->is_object() && is_text(*arg, "name") && is_text(*arg, "value");
}

bool is_valid_request_id(const json& id) {
  return id.is_string() || id.is_number_integer() ||
         (id.is_number_unsigned() && id.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX));
}

// The error text is the bare method name. answer() uses it for a known method with unfit params
// too, so tools/call without a name is answered with kMethodNotFound and "tools/call".
std::unexpected<RpcError> method_not_found(const std::string& method) {
  return std::unexpected(RpcError{kMethodNotFound, method});
}

}  // namespace

// Compared as text in byte order: a lesser version is echoed as the client sent it, and an equal
// or greater one gets the server's own.
std::string negotiate_version(const std::string& requested) {
  const std::string server = kServerProtocolVersion;
  return requested < server ? requested : server;
}

// May be called more than once and from outside the request's strand. `cancelled` stops progress
// reports straight away, and the exchange on given_up lets just the first call emit the
// cancellation.
void RequestSignal::give_up() {
  cancelled = true;
  if (given_up.exchange(true)) return;
  // A cancellation signal must not be emitted while the coroutine it is bound to runs on another
  // thread, so the emission goes through the strand. The captured shared_ptr keeps this object
  // alive until then.
  asio::dispatch(strand, [self = shared_from_this()] { self->signal.emit(asio::cancellation_type::terminal); });
}

// The callbacks are moved out under the lock and run without it, so they may call fired() or
// on_fire() on this signal without a deadlock. A second call finds fired_ set and does nothing.
void SessionSignal::fire() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (fired_) return;
    fired_ = true;
    callbacks.swap(callbacks_);
  }
  for (auto& fn : callbacks) fn();
}

bool SessionSignal::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

// Checking fired_ under the same lock as fire() leaves no gap: the callback is either stored
// before the swap or sees fired_ set and runs here, on the caller's thread, before this returns.
void SessionSignal::on_fire(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (!fired_) {
      callbacks_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

ordered_json ToolRecord::to_json() const {
  ordered_json out;
  out["name"] = name;
  out["description"] = description;
  // A record without a schema is written with {}, so "inputSchema" is present in either case.
  out["inputSchema"] = input_schema ? ordered_json(*input_schema) : ordered_json::object();
  if (task_support) out["execution"] = {{"taskSupport", *task_support}};
  return out;
}

Session::Session(std::shared_ptr<const ServerHandler> handler, std::shared_ptr<Transport> transport,
                 std::shared_ptr<SessionSignal> signal, asio::any_io_executor executor)
    : Session(std::move(handler), std::move(transport), std::move(signal), executor, executor) {}

// A null signal is replaced by a fresh one, so signal_ can be used without a test. Without a task
// executor, tasks_ falls back on executor_, the member and not the parameter, which has been moved
// from by then; executor_ must therefore be initialised first.
Session::Session(std::shared_ptr<const ServerHandler> handler, std::shared_ptr<Transport> transport,
                 std::shared_ptr<SessionSignal> signal, asio::any_io_executor executor, asio::any_io_executor tasks)
    : handler_(std::move(handler)),
      transport_(std::move(transport)),
      signal_(signal ? std::move(signal) : std::make_shared<SessionSignal>()),
      executor_(std::move(executor)),
      tasks_(tasks ? std::move(tasks) : executor_) {}

asio::awaitable<Result<std::shared_ptr<Session>>> Session::start(std::shared_ptr<const ServerHandler> handler,
                                                                 std::shared_ptr<Transport> transport,
                                                                 std::shared_ptr<SessionSignal> signal,
                                                                 asio::any_io_executor tasks) {
  auto executor = co_await asio::this_coro::executor;
  auto session = std::make_shared<Session>(std::move(handler), std::move(transport), std::move(signal), executor,
                                           std::move(tasks));
  // The signal ends the input; the transport outlives the callback through the session.
  std::weak_ptr<Transport> weak = session->transport_;
  // Registered before the handshake, so a signal that fires while the first message is awaited
  // closes the transport too; one that has already fired closes it at once. The weak pointer keeps
  // a long-lived signal from holding the transport of a finished session.
  session->signal_->on_fire([weak] {
    if (auto t = weak.lock()) t->close();
  });
  auto shaken = co_await session->handshake();
  if (!shaken) {
    session->ended_ = true;
    co_return std::unexpected(shaken.error());
  }
  co_return session;
}

// Carries the server's own version. handshake() overwrites it with the negotiated one, while
// answer() returns it as built here.
ordered_json Session::initialize_result() const {
  ServerInfo info = handler_->get_info();
  ordered_json out;
  out["protocolVersion"] = kServerProtocolVersion;
  out["capabilities"] = {{"tools", ordered_json::object()}};
  out["serverInfo"] = {{"name", info.name}, {"version", info.version}};
  out["instructions"] = info.instructions;
  return out;
}

// Order is fixed: receive initialize, send its response, receive notifications/initialized. Any
// other message in those two places, a ping included, ends the session with an error and gets no
// answer.
asio::awaitable<Result<void>> Session::handshake() {
  if (signal_->fired()) co_return fail("Cancelled");
  auto first = co_await transport_->receive();
  // The signal is looked at after each wait and before its result, since firing closes the
  // transport and an empty receive would otherwise be reported as a closed connection.
  if (signal_->fired()) co_return fail("Cancelled");
  if (!first) co_return fail("connection closed: initialized request");
  if (!first->is_request("initialize") || !initialize_params_fit(first->params))
    co_return fail("expect initialized request, but received: " + first->render());
  // Copied, because first->params is read again below for the version.
  client_info_ = first->params;
  ordered_json result = initialize_result();
  result["protocolVersion"] = negotiate_version(first->params["protocolVersion"].get<std::string>());
  auto sent = co_await transport_->send(outgoing(make_response(first->id, std::move(result))));
  if (!sent) co_return fail(fmt::format("Send message error {}, when {}", sent.error(), "sending initialize response"));
  if (signal_->fired()) co_return fail("Cancelled");
  auto second = co_await transport_->receive();
  if (signal_->fired()) co_return fail("Cancelled");
  if (!second) co_return fail("connection closed: initialize notification");
  if (!second->is_notification("notifications/initialized"))
    co_return fail("expect initialized notification, but received: " + second->render());
  // Like every notification it runs as a task of its own; it has no further effect.
  asio::co_spawn(tasks_, []() -> asio::awaitable<void> { co_return; }, asio::detached);
  co_return Result<void>{};
}

asio::awaitable<void> Session::run() {
  // Holds the session for as long as the loop is suspended, whatever the caller does with its own
  // pointer.
  auto self = shared_from_this();
  while (!signal_->fired()) {
    auto message = co_await transport_->receive();
    // A message that arrives together with the signal is dropped unanswered.
    if (!message || signal_->fired()) break;
    switch (message->kind) {
      case Message::Kind::Request:
        // A tool call may take long, so it is started and left to run; the loop goes on reading
        // and can receive the notification that cancels it.
        if (message->method == "tools/call") {
          start_request(std::move(*message));
        } else {
          // Answered without waiting on anything, so in the loop: no task switch in the way.
          Answer reply = co_await answer(*message);
          (void)co_await transport_->send(answer_message(message->id, std::move(reply)));
        }
        break;
      case Message::Kind::Notification:
        if (message->method == "notifications/cancelled" && message->params.is_object() &&
            message->params.contains("requestId") && is_valid_request_id(message->params["requestId"]))
          cancel_request(message->params["requestId"]);
        // Notifications have no effect beyond cancellation; each still runs as its own task.
        asio::co_spawn(tasks_, []() -> asio::awaitable<void> { co_return; }, asio::detached);
        break;
      case Message::Kind::Response:
      case Message::Kind::Error:
        // The server sends no requests, so a response answers nothing.
        break;
    }
  }
  // Set before the table is emptied, so a call that finishes in the meantime sees it and sends
  // nothing.
  ended_ = true;
  // Nobody reads their answers now: the calls still running stop, their remote commands too.
  std::map<std::string, std::shared_ptr<RequestSignal>> running;
  {
    // The entries are taken out under the lock and given up without it: give_up may run work of
    // the call's strand before it returns, and the call's own cleanup takes this mutex.
    std::lock_guard lock(table_mutex_);
    running.swap(running_);
  }
  for (auto& [id, signal] : running) signal->give_up();
}

// Turns an answer into wire text by its form. An error or a JSON value is built and then
// serialised, while shared text and tool results are spliced into the response without being
// parsed again. The id put second in Outgoing is that of the request answered; progress_of fills
// the third member instead.
Outgoing Session::answer_message(const json& id, Answer answer) {
  if (!answer) return outgoing(make_error(id, answer.error().code, answer.error().message));
  if (auto* shared = std::get_if<std::shared_ptr<const std::string>>(&*answer))
    return Outgoing{response_text(id, **shared), id, std::nullopt};
  if (auto* tool = std::get_if<ToolResult>(&*answer)) {
    // Here the text is already a quoted, escaped JSON string; passing it to tool_response_text
    // would escape it a second time.
    if (tool->text_is_json) return Outgoing{tool_response_around(id, std::move(tool->text), tool->is_error), id, std::nullopt};
    return Outgoing{tool_response_text(id, tool->text, tool->is_error), id, std::nullopt};
  }
  return outgoing(make_response(id, std::get<ordered_json>(std::move(*answer))));
}

size_t Session::running_requests() const {
  std::lock_guard lock(table_mutex_);
  return running_.size();
}

// Returns as soon as the call is spawned. The coroutine owns the request, so the references that
// answer() and call_tool() take into it stay valid across their waits.
void Session::start_request(Message request) {
  auto signal = std::make_shared<RequestSignal>(tasks_);
  // The key is the id's JSON text, which keeps the number 7 (7) apart from the text "7" (with its
  // quotes).
  const std::string key = request.id.dump();
  {
    std::lock_guard lock(table_mutex_);
    // Entered before the coroutine is spawned, so that a cancellation read next by the loop finds
    // it, and so that a call that ends quickly has an entry to remove.
    running_[key] = signal;
  }
  // The call runs on the same strand through which give_up emits, so the two never overlap.
  // Binding the slot to the completion token is what lets that emission reach the operation the
  // call is waiting on.
  asio::co_spawn(
      signal->strand,
      [self = shared_from_this(), request = std::move(request), signal, key]() mutable -> asio::awaitable<void> {
        Outgoing reply;
        bool sent = false;
        try {
          Answer answered = co_await self->answer(request, signal);
          // `sent` on a tool result means the answer has already gone out, so no reply is built
          // for it.
          if (auto* tool = answered ? std::get_if<ToolResult>(&*answered) : nullptr; tool && tool->sent) sent = true;
          else reply = answer_message(request.id, std::move(answered));
        } catch (const std::exception& e) {
          // An exception from the tool becomes an error answer instead of being lost in the
          // detached coroutine. A cancelled wait may surface here as well; its reply is then held
          // back by the given_up test below.
          reply = outgoing(make_error(request.id, kInternalError, e.what()));
        }
        {
          std::lock_guard lock(self->table_mutex_);
          // A later request under the same id may have replaced the entry; leave that one.
          if (auto it = self->running_.find(key); it != self->running_.end() && it->second == signal)
            self->running_.erase(it);
        }
        // From here a Progress that the tool's leftovers still hold sends nothing, so reports stop
        // before the answer is written.
        signal->cancelled = true;
        // A request given up is not answered: its client has said it no longer wants one. An
        // answer written as it came has gone already.
        if (sent || self->ended_ || signal->given_up) co_return;
        // An answer that cannot be written is lost; the session goes on.
        (void)co_await self->transport_->send(std::move(reply));
      },
      asio::bind_cancellation_slot(signal->signal.slot(), asio::detached));
}

// The entry is removed under the lock and given up after it is released, as at the end of run. An
// id that is unknown or already answered has no entry and the notification is ignored.
void Session::cancel_request(const json& request_id) {
  std::shared_ptr<RequestSignal> signal;
  {
    std::lock_guard lock(table_mutex_);
    if (auto it = running_.find(request_id.dump()); it != running_.end()) {
      signal = std::move(it->second);
      running_.erase(it);
    }
  }
  if (!signal) return;
  signal->give_up();
  // The transport is told because no answer to this request will follow.
  transport_->given_up(request_id);
}

// Picks the result by method name, after checking that the params fit. Takes the request by
// reference and may move parts out of its params, so the caller must keep it alive until the
// answer is ready and must not rely on the params afterwards; the id stays intact.
asio::awaitable<Session::Answer> Session::answer(Message& request, std::shared_ptr<RequestSignal> signal) {
  const std::string& method = request.method;
  json& params = request.params;
  if (method == "initialize") {
    if (!initialize_params_fit(params)) co_return method_not_found(method);
    co_return initialize_result();
  }
  if (method == "ping") {
    // The same empty result every time, written into the answer's text without a JSON value.
    static const auto empty = std::make_shared<const std::string>("{}");
    co_return empty;
  }
  if (method == "tools/list") {
    if (!paginated_params_fit(params)) co_return method_not_found(method);
    // The handler's text is shared and not copied into a JSON value; answer_message places it in
    // the response as it is.
    co_return handler_->tools_list_result();
  }
  if (method == "tools/call") {
    if (!call_params_fit(params)) co_return method_not_found(method);
    co_return co_await call_tool(params, request.id, std::move(signal));
  }
  if (method == "prompts/list") {
    if (!paginated_params_fit(params)) co_return method_not_found(method);
    // Prompts, resources and completions are answered with empty lists, not errors, although
    // initialize_result announces tools alone.
    co_return ordered_json{{"prompts", ordered_json::array()}};
  }
  if (method == "resources/list") {
    if (!paginated_params_fit(params)) co_return method_not_found(method);
    co_return ordered_json{{"resources", ordered_json::array()}};
  }
  if (method == "resources/templates/list") {
    if (!paginated_params_fit(params)) co_return method_not_found(method);
    co_return ordered_json{{"resourceTemplates", ordered_json::array()}};
  }
  if (method == "completion/complete") {
    if (!complete_params_fit(params)) co_return method_not_found(method);
    co_return ordered_json{{"completion", {{"values", ordered_json::array()}}}};
  }
  co_return method_not_found(method);
}

asio::awaitable<Session::Answer> Session::call_tool(json& params, const json& id,
                                                   std::shared_ptr<RequestSignal> signal) {
  const std::string name = params["name"].get<std::string>();
  // "task": null counts as no task.
  const bool has_task = !absent_or_null(params, "task");
  // An unknown name passes this block without an error, since the handler answers for names that
  // are not tools. A record without task_support is treated as "forbidden", and so is a text other
  // than "optional" or "required".
  if (auto record = handler_->get_tool(name)) {
    const std::string support = record->task_support.value_or("forbidden");
    if (support == "required" && !has_task)
      co_return std::unexpected(RpcError{kMethodNotFound, "Tool requires task-based invocation"});
    if (support != "optional" && support != "required" && has_task)
      co_return std::unexpected(RpcError{kInvalidParams, "Tool does not support task-based invocation"});
  }
  if (has_task) co_return std::unexpected(RpcError{kInternalError, "Task processing not implemented"});
  // Moved out of the request to spare a copy of large arguments; progress_of then reads `_meta`,
  // which is still in place.
  json arguments = absent_or_null(params, "arguments") ? json::object() : std::move(params["arguments"]);
  Progress progress = progress_of(params, id, signal);
  // Set even when the request carried no progress token, so a tool can stream its answer without
  // reporting progress. Nothing is opened yet: the first function runs in begin(), and the second
  // tells it that the answer is no longer wanted.
  progress.set_answer_stream(std::make_shared<AnswerStream>(
      id, [transport = transport_] { return transport->send_in_pieces(); },
      [self = shared_from_this(), signal] { return self->ended_ || (signal && signal->given_up); }));
  auto outcome = co_await handler_->call_tool_reporting(name, std::move(arguments), std::move(progress));
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return std::move(*outcome);
}

// Progress of a call whose request carried `_meta.progressToken` (a text or an integer) goes to
// its client, on the request's own stream, until the call is answered or given up.
Progress Session::progress_of(const json& params, const json& id, std::shared_ptr<RequestSignal> signal) {
  // Without a usable token an empty Progress is returned, whose report() does nothing, so tools
  // can report without asking first.
  auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return {};
  auto token = meta->find("progressToken");
  if (token == meta->end() || !is_valid_request_id(*token)) return {};
  // The captured self keeps the session alive for as long as a copy of this Progress exists. The
  // signal is checked when a report is sent, not when it is set up.
  return Progress(*token, [self = shared_from_this(), id, signal](ordered_json p) -> asio::awaitable<void> {
    if (self->ended_ || (signal && signal->cancelled)) co_return;
    ordered_json note{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", std::move(p)}};
    // A notification that cannot be written is lost, like an answer; the call goes on.
    (void)co_await self->transport_->send(Outgoing{serialize(note), std::nullopt, id});
  });
}

// An answer begun but not ended is closed here with isError true, so that what was already written
// still becomes a complete JSON text.
AnswerStream::~AnswerStream() {
  if (pieces_ && !ended_) end(true);
}

// False means that nothing was written and the answer has to go out whole: the request was given
// up, or the transport offers no way to send in pieces. Calling it again after a success is
// harmless and answers true.
bool AnswerStream::begin() {
  if (pieces_) return true;
  if (given_up_ && given_up_()) return false;
  pieces_ = open_ ? open_() : nullptr;
  if (!pieces_) return false;
  // The opening quote starts the text's JSON string. write() adds to the inside of that string,
  // and end() adds the closing quote and the rest of the response.
  pieces_->write(tool_response_start(id_) + '"');
  return true;
}

// The piece must already be escaped and come without quotes, as append_json_escaped writes it.
// Before begin() and after end() it is dropped, as is an empty one.
void AnswerStream::write(std::string json_piece) {
  if (pieces_ && !ended_ && !json_piece.empty()) pieces_->write(std::move(json_piece));
}

void AnswerStream::end(bool is_error) {
  if (!pieces_ || ended_) return;
  // Set before the last writes, so neither a second call nor the destructor closes the answer
  // twice.
  ended_ = true;
  pieces_->write('"' + std::string(tool_response_end(is_error)));
  pieces_->end();
}

// "total" and "message" are left out when not given, rather than sent as null or as an empty text.
asio::awaitable<void> Progress::report(double progress, std::optional<double> total, std::string message) const {
  if (!send_) co_return;
  ordered_json params{{"progressToken", token_}, {"progress", progress}};
  if (total) params["total"] = *total;
  if (!message.empty()) params["message"] = std::move(message);
  co_await send_(std::move(params));
}

// Takes the records by value so that it can sort its own copy; the text then does not depend on
// the order in which the handler lists them.
std::string tools_list_text(std::vector<ToolRecord> tools) {
  std::sort(tools.begin(), tools.end(), [](const ToolRecord& a, const ToolRecord& b) { return a.name < b.name; });
  ordered_json list = ordered_json::array();
  for (const auto& t : tools) list.push_back(t.to_json());
  return serialize(ordered_json{{"tools", std::move(list)}});
}

// A failed handshake is returned as an error, while the end of input after it counts as success.
// Calls given up at the end of run may still be winding down when this returns; their own pointers
// keep the session alive.
asio::awaitable<Result<void>> serve(std::shared_ptr<const ServerHandler> handler, std::shared_ptr<Transport> transport,
                                    std::shared_ptr<SessionSignal> signal, asio::any_io_executor tasks) {
  auto session =
      co_await Session::start(std::move(handler), std::move(transport), std::move(signal), std::move(tasks));
  if (!session) co_return std::unexpected(session.error());
  co_await (*session)->run();
  co_return Result<void>{};
}

}  // namespace brindlex::mcp
