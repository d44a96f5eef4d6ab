/*
 * Carries MCP's JSON-RPC messages over HTTP, with answers sent as server-sent events. A POST's
 * messages go onto its session's inbound queue, which serve reads through receive; an answer comes
 * back through send, which finds the waiting stream by request id. Each session guards its streams
 * with its own mutex, and the service guards its session map with another; streams are ended only
 * after these locks are released. A background ticker sends keep-alives and ends idle sessions
 * until close_all stops it or the service is gone.
 */
#include "mcp/http_transport.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>
#include <vector>

#include "base/async_queue.hpp"
#include "base/random.hpp"
#include "mcp/session.hpp"

namespace brindlex::mcp {
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr const char* kSessionHeader = "mcp-session-id";
// A line that begins with a colon is a comment in an event stream: clients skip it, but its bytes
// keep the connection from looking dead.
constexpr const char* kKeepAlive = ": keep-alive\n\n";

// The id is null because the error concerns the HTTP exchange as a whole and not one request in
// it.
http::Response json_error(bhttp::status status, int code, const std::string& message) {
  ordered_json body;
  body["jsonrpc"] = "2.0";
  body["error"] = {{"code", code}, {"message", message}};
  body["id"] = nullptr;
  return http::make_response(status, serialize(body), "application/json");
}

std::string header(const http::Request& r, bhttp::field f) {
  auto it = r.find(f);
  return it == r.end() ? std::string() : std::string(it->value());
}

// The message must be a single line: a raw line feed inside it would end the data field early. The
// blank line closes the event, and the 2 reserves room for those two line feeds.
std::string sse_event(std::string_view message) {
  std::string out = "event: message\ndata: ";
  out.reserve(out.size() + message.size() + 2);
  out += message;
  out += "\n\n";
  return out;
}

}  // namespace

// One event stream: the answers to one POST's requests, or the session's standalone GET stream.
class EventStream : public http::BodyStream {
 public:
  explicit EventStream(std::function<void(EventStream*)> on_abandon) : on_abandon_(std::move(on_abandon)) {}

  // The exchange empties the preface, so it goes out once and later calls read the queue.
  asio::awaitable<std::optional<std::string>> next() override {
    if (!preface_.empty()) co_return std::exchange(preface_, std::string());
    co_return co_await events.pop();
  }

  // The outer optional tells whether there is something to hand over without waiting; the inner
  // one is what next() would have returned.
  std::optional<std::optional<std::string>> try_next() override {
    if (!preface_.empty()) return std::optional<std::string>(std::exchange(preface_, std::string()));
    return events.try_pop();
  }

  // The exchange lets the callback run once even if abandon is called again. The callback takes
  // the session's mutex through forget, so abandon must not be called with that mutex held.
  void abandon() override {
    events.close();
    if (!abandoned_.exchange(true) && on_abandon_) on_abandon_(this);
  }

  void end() { events.close(); }

  AsyncQueue<std::string> events;
  std::string preface_;  // sent first; read by the consumer only
  size_t remaining = 0;  // requests still unanswered; under the session's lock

 private:
  std::function<void(EventStream*)> on_abandon_;
  std::atomic<bool> abandoned_{false};
};

// Numbers start at 1 and do not repeat. Relaxed order is enough, since only the counter's own
// sequence matters.
std::uint64_t next_use() {
  static std::atomic<std::uint64_t> uses{0};
  return uses.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The steady clock is used so that setting the system time neither expires sessions nor keeps them
// alive.
std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One client's session, and the transport that serve reads from and writes to. It is held by
// shared pointers in the session map, the serving coroutine and running handlers, so taking it out
// of the map does not destroy it while it is in use. Streams refer back to it weakly, because
// pending already holds the streams and a strong pointer would make a cycle.
class HttpSession : public Transport, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::string session_id, size_t queue_size) : id(std::move(session_id)), inbound(queue_size) {}

  // last_used decides idleness and use_order decides which session makes room for a new one. Both
  // are atomics, so this can run under the service's shared lock.
  void touch() {
    last_used.store(steady_ms(), std::memory_order_relaxed);
    use_order.store(next_use(), std::memory_order_relaxed);
  }
  // A request still unanswered or an open stream: its client is there.
  bool in_use() {
    std::lock_guard lock(mutex);
    return !pending.empty() || standalone != nullptr;
  }

  asio::awaitable<std::optional<Message>> receive() override { co_return co_await inbound.pop(); }

  asio::awaitable<Result<void>> send(Outgoing message) override {
    const bool is_answer = message.answers.has_value();
    std::shared_ptr<EventStream> stream;
    bool last = false;
    {
      std::lock_guard lock(mutex);
      if (is_answer) {
        // The key is the id's JSON text, so the number 1 and the string "1" remain different
        // requests. handle_post builds its keys in the same way.
        const std::string key = message.answers->dump();
        auto it = pending.find(key);
        if (it == pending.end()) co_return fail("No connection established for request ID: " + key);
        stream = it->second;
        pending.erase(it);
        // The count drops under the lock, so exactly one answer sees it reach zero. For a POST
        // with two requests it goes from 2 to 1 with the first answer, and to 0 with the second,
        // which then ends the stream.
        last = --stream->remaining == 0;
      } else if (message.about) {
        // A request's progress goes on the stream its answer will take, while it is open.
        auto it = pending.find(message.about->dump());
        // Progress that arrives after its request was answered or given up is dropped without an
        // error, unlike an answer with no request.
        if (it == pending.end()) co_return Result<void>{};
        stream = it->second;
      } else {
        // The server sends nothing unasked; anything else would go on the standalone stream.
        stream = standalone;
        if (!stream) co_return Result<void>{};
      }
    }
    // The push happens outside the lock; the local shared pointer keeps the stream alive though
    // its entry may be gone from pending. The stream is ended after the push because the queue
    // must still be open to take the last answer.
    const bool queued = stream->events.push_now(sse_event(message.text));
    if (last) stream->end();
    if (!queued) co_return fail("connection closed");
    co_return Result<void>{};
  }

  // Only the incoming side closes here; end_streams ends the outgoing streams.
  void close() override { inbound.close(); }

  // No answer will come: a stream that owes nothing else ends, so that its connection is free.
  void given_up(const nlohmann::json& id) override {
    std::shared_ptr<EventStream> stream;
    {
      std::lock_guard lock(mutex);
      // An id that is no longer pending needs nothing, for example because its answer has already
      // gone out.
      auto it = pending.find(id.dump());
      if (it == pending.end()) return;
      stream = std::move(it->second);
      pending.erase(it);
      if (--stream->remaining != 0) return;
    }
    stream->end();
  }

  // Registers a POST's stream for its requests; false once the session has ended.
  bool expect(const std::shared_ptr<EventStream>& stream, const std::vector<std::string>& keys) {
    // Displaced streams are gathered here and ended once the lock is released.
    std::vector<std::shared_ptr<EventStream>> finished;
    {
      std::lock_guard lock(mutex);
      if (ended) return false;
      for (const auto& key : keys) {
        // A new id gets a null slot here, which the tests below take as free.
        auto& slot = pending[key];
        // The same id twice in one POST counts once: keys 1 and 1 leave one pending entry and a
        // remaining count of 1, so a single answer ends the stream.
        if (slot == stream) continue;
        // A request id used again: the older request's answer can no longer be told apart.
        if (slot && --slot->remaining == 0) finished.push_back(slot);
        slot = stream;
        ++stream->remaining;
      }
    }
    for (auto& s : finished) s->end();
    return true;
  }

  // The stream's client went away: its answers have nowhere to go, and its requests are given up
  // as if the client had cancelled them (their remote commands end, their answers are not sent).
  void forget(EventStream* stream) {
    std::vector<nlohmann::json> dropped;
    {
      std::lock_guard lock(mutex);
      // Entries are matched by stream, so requests from the client's other POSTs go on. Parsing
      // the key gives back the original id, number or string.
      std::erase_if(pending, [&](const auto& kv) {
        if (kv.second.get() != stream) return false;
        dropped.push_back(nlohmann::json::parse(kv.first));
        return true;
      });
      if (standalone.get() == stream) standalone.reset();
    }
    for (auto& id : dropped) {
      // Built like a notification parsed from the client, raw form included, and put on the same
      // inbound queue as the client's own messages.
      Message cancel;
      cancel.kind = Message::Kind::Notification;
      cancel.method = "notifications/cancelled";
      cancel.params = {{"requestId", id}, {"reason", "the client's connection closed"}};
      cancel.raw = {{"jsonrpc", "2.0"}, {"method", cancel.method}, {"params", cancel.params}};
      // Beyond the queue's bound if need be: the client is gone and cannot be made to wait.
      inbound.push_now(std::move(cancel));
    }
  }

  // The ended flag is set under the same lock that empties the streams. A stream being registered
  // in expect or handle_get is therefore either collected here or refused there, and none is left
  // open with nobody to end it. A stream that owes several answers is listed once for each, so
  // end() must bear repeated calls.
  void end_streams() {
    std::vector<std::shared_ptr<EventStream>> streams;
    {
      std::lock_guard lock(mutex);
      ended = true;
      for (auto& [key, s] : pending) streams.push_back(s);
      pending.clear();
      if (standalone) streams.push_back(std::move(standalone));
      standalone.reset();
    }
    for (auto& s : streams) s->end();
  }

  void keep_alive() {
    // A set, so that a stream waiting for several answers gets one keep-alive per round and not
    // one per request.
    std::set<std::shared_ptr<EventStream>> streams;
    {
      std::lock_guard lock(mutex);
      for (auto& [key, s] : pending) streams.insert(s);
      if (standalone) streams.insert(standalone);
    }
    for (const auto& s : streams) s->events.push_now(kKeepAlive);
  }

  const std::string id;
  // Fired whenever the session is ended from outside or its serving is over; serve is given the
  // same object.
  const std::shared_ptr<SessionSignal> signal = std::make_shared<SessionSignal>();
  AsyncQueue<Message> inbound;
  // Guards pending, standalone, ended, failure and the remaining count of each registered stream.
  // The use marks are atomics and stay outside it.
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<EventStream>> pending;  // request id (as JSON) -> its stream
  std::shared_ptr<EventStream> standalone;
  bool ended = false;
  std::string failure;  // the handshake failure, once the session has ended with one
  std::atomic<std::int64_t> last_used{steady_ms()};
  // Which use came last: uses within one millisecond still have an order.
  std::atomic<std::uint64_t> use_order{next_use()};
};

// The timer and the stop flag belong to the strand: the ticker's loop runs on it and close_all
// posts to it, so neither needs a lock.
struct StreamableHttpService::Ticker {
  explicit Ticker(asio::any_io_executor ex) : strand(asio::make_strand(ex)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  bool stopped = false;  // on the strand
};

StreamableHttpService::StreamableHttpService(asio::any_io_executor executor, HandlerFactory factory,
                                             HttpTransportOptions options)
    : executor_(std::move(executor)), factory_(std::move(factory)), options_(options) {}

StreamableHttpService::~StreamableHttpService() = default;

// The way to make a working service: the constructor alone starts no ticker, and the handlers need
// the object to be owned by a shared pointer.
std::shared_ptr<StreamableHttpService> StreamableHttpService::create(asio::any_io_executor executor,
                                                                     HandlerFactory factory,
                                                                     HttpTransportOptions options) {
  auto service = std::make_shared<StreamableHttpService>(executor, std::move(factory), options);
  auto ticker = std::make_shared<Ticker>(executor);
  service->ticker_ = ticker;
  // The loop locks this weak pointer for one round at a time, so the ticker does not keep the
  // service alive and stops at its first wake-up after the service is gone.
  std::weak_ptr<StreamableHttpService> weak = service;
  const auto keep_alive = options.keep_alive;
  // Idle sessions are looked for four times per idle limit, so one goes within 1.25 limits.
  const auto tick = std::clamp<std::chrono::milliseconds>(options.idle_limit / 4, std::chrono::milliseconds(10),
                                                          keep_alive);
  asio::co_spawn(
      ticker->strand,
      [weak, ticker, keep_alive, tick]() -> asio::awaitable<void> {
        auto next_keep_alive = std::chrono::steady_clock::now() + keep_alive;
        for (;;) {
          if (ticker->stopped) co_return;
          // Sleeps until the next idle check or the next keep-alive, whichever is sooner. With an
          // idle limit of 40 s and a keep-alive of 15 s the tick is 10 s: it wakes after 10 s,
          // then after 5 s more, when the keep-alive is due. The floor of 1 ms covers a due time
          // that has already passed.
          ticker->timer.expires_after(std::min<std::chrono::steady_clock::duration>(
              tick, std::max<std::chrono::steady_clock::duration>(next_keep_alive - std::chrono::steady_clock::now(),
                                                                  std::chrono::milliseconds(1))));
          // A cancelled wait reports through ec instead of throwing; the stopped flag, read again
          // after the wait, decides whether the loop ends.
          boost::system::error_code ec;
          co_await ticker->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (ticker->stopped) co_return;
          auto service = weak.lock();
          if (!service) co_return;
          service->expire_idle();
          if (std::chrono::steady_clock::now() < next_keep_alive) continue;
          next_keep_alive = std::chrono::steady_clock::now() + keep_alive;
          // The sessions are copied so that each session's mutex is taken after the service's lock
          // is released.
          std::vector<std::shared_ptr<HttpSession>> sessions;
          {
            std::shared_lock lock(service->mutex_);
            for (auto& [id, s] : service->sessions_) sessions.push_back(s);
          }
          for (auto& s : sessions) s->keep_alive();
        }
      },
      asio::detached);
  return service;
}

void StreamableHttpService::close_all() {
  std::map<std::string, std::shared_ptr<HttpSession>> sessions;
  {
    // Setting closed_ and emptying the map under one lock leaves no gap: new_session has either
    // stored its session before the swap, and it is ended below, or it returns null.
    std::lock_guard lock(mutex_);
    closed_ = true;
    sessions.swap(sessions_);
  }
  for (auto& [id, s] : sessions) {
    s->signal->fire();
    s->end_streams();
  }
  if (auto ticker = ticker_) {
    // Posted because the flag and the timer may only be touched on the strand. The captured
    // pointer keeps the ticker alive until this has run, even if the service goes first.
    asio::post(ticker->strand, [ticker] {
      ticker->stopped = true;
      ticker->timer.cancel();
    });
  }
}

size_t StreamableHttpService::session_count() const {
  std::shared_lock lock(mutex_);
  return sessions_.size();
}

std::shared_ptr<HttpSession> StreamableHttpService::new_session() {
  auto session = std::make_shared<HttpSession>(random_hex(16), options_.queue_size);
  std::shared_ptr<HttpSession> oldest;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return nullptr;
    // Makes room before adding, so the map stays within the limit; a limit of 0 works as 1. With a
    // limit of 2 and sessions whose use_order is 5 and 9, the one with 5 goes. Open streams do not
    // protect a session here, unlike in expire_idle.
    if (sessions_.size() >= std::max<size_t>(options_.max_sessions, 1)) {
      auto lru = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
        return a.second->use_order.load(std::memory_order_relaxed) < b.second->use_order.load(std::memory_order_relaxed);
      });
      oldest = lru->second;
      sessions_.erase(lru);
    }
    sessions_[session->id] = session;
  }
  // end() takes the service's mutex itself, so it has to wait until the block above has released
  // it.
  if (oldest) end(oldest);
  return session;
}

// Comparing the pointer as well as the id means that only this very session is erased, and a
// session already out of the map is still signalled and has its streams ended. The inbound queue
// is left open here; session_ended closes it once serve has returned.
void StreamableHttpService::end(const std::shared_ptr<HttpSession>& session) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = sessions_.find(session->id); it != sessions_.end() && it->second == session) sessions_.erase(it);
  }
  session->signal->fire();
  session->end_streams();
}

void StreamableHttpService::expire_idle() {
  const std::int64_t now = steady_ms();
  std::vector<std::shared_ptr<HttpSession>> idle;
  {
    // Reading the atomic use marks needs only the shared lock. The candidates are handled after it
    // is released, because end() takes the same mutex exclusively. A session found in use is
    // touched, which gives it a whole new idle limit and also makes it the most recently used.
    std::shared_lock lock(mutex_);
    for (auto& [id, s] : sessions_)
      if (now - s->last_used.load(std::memory_order_relaxed) >= options_.idle_limit.count()) idle.push_back(s);
  }
  for (auto& s : idle) {
    // A client waiting on a stream (a long call, its standalone stream) is not idle.
    if (s->in_use()) s->touch();
    else end(s);
  }
}

// Drops only the map entry; the caller must fire the signal itself, as the standalone stream's
// callback does.
void StreamableHttpService::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  sessions_.erase(id);
}

// The last step of the serving coroutine, whether serve returned or threw. Closing the inbound
// queue keeps a POST from handing messages to a session that nobody reads any more, and ending the
// streams releases the responses still waiting on it.
void StreamableHttpService::session_ended(const std::shared_ptr<HttpSession>& session) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = sessions_.find(session->id); it != sessions_.end() && it->second == session) sessions_.erase(it);
  }
  session->signal->fire();
  session->inbound.close();
  session->end_streams();
}

// Returns null exactly when it has filled in error. A session that is found counts as used from
// this moment, so even a request refused later postpones its expiry.
std::shared_ptr<HttpSession> StreamableHttpService::find_session(const http::Request& request,
                                                                 http::Response& error) const {
  auto [first, last] = request.equal_range(kSessionHeader);
  const auto count = std::distance(first, last);
  if (count == 0) {
    error = json_error(bhttp::status::bad_request, -32000, "Bad Request: Mcp-Session-Id header is required");
    return nullptr;
  }
  if (count > 1) {
    error = json_error(bhttp::status::bad_request, -32000, "Bad Request: Mcp-Session-Id header must be a single value");
    return nullptr;
  }
  const std::string id(first->value());
  std::shared_lock lock(mutex_);
  if (auto it = sessions_.find(id); it != sessions_.end()) {
    it->second->touch();
    return it->second;
  }
  error = json_error(bhttp::status::not_found, -32001, "Session not found");
  return nullptr;
}

asio::awaitable<http::Response> StreamableHttpService::handle(http::Request& request) {
  switch (request.method()) {
    case bhttp::verb::post:
      co_return co_await handle_post(request);
    case bhttp::verb::get:
      co_return co_await handle_get(request);
    case bhttp::verb::delete_:
      co_return handle_delete(request);
    default: {
      auto r = json_error(bhttp::status::method_not_allowed, -32000, "Method not allowed.");
      // HTTP requires a 405 answer to list the allowed methods.
      r.message.set(bhttp::field::allow, "GET, POST, DELETE");
      co_return r;
    }
  }
}

namespace {
http::Response event_stream_response(const std::string& session_id, std::shared_ptr<http::BodyStream> stream) {
  http::Response r = http::make_response(bhttp::status::ok, {}, "text/event-stream");
  r.message.set(bhttp::field::cache_control, "no-cache");
  r.message.set(bhttp::field::connection, "keep-alive");
  r.message.set(kSessionHeader, session_id);
  r.stream = std::move(stream);
  return r;
}
}  // namespace

asio::awaitable<http::Response> StreamableHttpService::handle_post(http::Request& request) {
  const std::string accept = header(request, bhttp::field::accept);
  if (accept.find("application/json") == std::string::npos || accept.find("text/event-stream") == std::string::npos)
    co_return json_error(bhttp::status::not_acceptable, -32000,
                         "Not Acceptable: Client must accept both application/json and text/event-stream");
  if (header(request, bhttp::field::content_type).find("application/json") == std::string::npos)
    co_return json_error(bhttp::status::unsupported_media_type, -32000,
                         "Unsupported Media Type: Content-Type must be application/json");

  auto parsed = parse_json_strict(request.body());
  if (!parsed) co_return json_error(bhttp::status::bad_request, -32700, "Parse error");
  std::vector<Message> messages;
  const bool batch = parsed->is_array();
  // Consumes the value it is given. One invalid member refuses the whole batch before any message
  // of it reaches a session.
  auto take = [&messages](json& value) {
    auto message = to_message(std::move(value));
    if (message) messages.push_back(std::move(*message));
    return message.has_value();
  };
  if (batch) {
    for (auto& value : *parsed)
      if (!take(value)) co_return json_error(bhttp::status::bad_request, -32700, "Parse error: Invalid JSON-RPC message");
  } else if (!take(*parsed)) {
    co_return json_error(bhttp::status::bad_request, -32700, "Parse error: Invalid JSON-RPC message");
  }
  // Reached with an empty array, which is valid JSON but carries no message.
  if (messages.empty())
    co_return json_error(bhttp::status::bad_request, -32700, "Parse error: Invalid JSON-RPC message");
  const bool has_init = std::any_of(messages.begin(), messages.end(), [](const Message& m) {
    return m.is_request("initialize");
  });

  std::shared_ptr<HttpSession> session;
  bool created = false;
  // Without the header, a lone initialize request is the one thing that opens a session; a batch
  // that holds initialize beside other messages is refused with -32600.
  if (request.find(kSessionHeader) == request.end()) {
    if (!has_init)
      co_return json_error(bhttp::status::bad_request, -32000, "Bad Request: Mcp-Session-Id header is required");
    if (messages.size() > 1)
      co_return json_error(bhttp::status::bad_request, -32600,
                           "Invalid Request: Only one initialization request is allowed");
    session = new_session();
    if (!session)
      co_return json_error(bhttp::status::service_unavailable, -32000, "Service Unavailable: server is stopping");
    created = true;
  } else {
    http::Response error;
    session = find_session(request, error);
    if (!session) co_return error;
  }

  std::vector<std::string> keys;
  for (const auto& m : messages)
    if (m.kind == Message::Kind::Request) keys.push_back(m.id.dump());

  std::shared_ptr<EventStream> stream;
  // Only requests are owed answers, so a POST of nothing but notifications or responses gets no
  // stream.
  if (!keys.empty()) {
    std::weak_ptr<HttpSession> weak = session;
    stream = std::make_shared<EventStream>([weak](EventStream* s) {
      if (auto live = weak.lock()) live->forget(s);
    });
    // Registered before any message is queued: an answer can come at once, and send fails when it
    // finds no pending entry for it.
    if (!session->expect(stream, keys)) co_return json_error(bhttp::status::not_found, -32001, "Session not found");
  }
  if (created) {
    // Served where its first connection is, so that a short answer needs no other thread.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [self = shared_from_this(), session]() -> asio::awaitable<void> {
          // The captured pointers keep the service and the session alive until serving is over.
          auto handler = self->factory_();
          Result<void> served = fail("Cancelled");
          // An exception becomes an ordinary failure, so that session_ended below still runs and
          // waiting responses are released.
          try {
            served = co_await serve(std::move(handler), session, session->signal, self->options_.tasks);
          } catch (const std::exception& e) {
            served = fail(e.what());
          }
          // Stored before session_ended ends the streams, because handle_post reads the reason as
          // soon as its wait for the first event comes back empty.
          if (!served) {
            std::lock_guard lock(session->mutex);
            session->failure = served.error();
          }
          self->session_ended(session);
        },
        asio::detached);
  }
  for (auto& m : messages) {
    // Queued at once when there is room: waiting would cost a trip through the event loop. A
    // session served on this thread and waiting for input answers it before this goes on, so a
    // short answer is ready when the stream is first read.
    auto queued = session->inbound.try_push(m, true);
    // The queue is full, so this POST waits for room, which holds back a client that sends faster
    // than its session reads.
    if (!queued) queued = co_await session->inbound.push(std::move(m));
    // False means that the queue has closed; earlier messages of the same batch may already have
    // been taken.
    if (!*queued) co_return json_error(bhttp::status::not_found, -32001, "Session not found");
  }
  if (!stream) co_return http::make_response(bhttp::status::accepted);

  const std::string retry = "retry: " + std::to_string(options_.retry.count()) + "\n\n";
  if (created) {
    // The session exists only once its handshake answer is out: a failed handshake is refused.
    auto first = co_await stream->events.pop();
    // Waiting for the first event before any header is sent is what still allows a 400 here. An
    // empty result means that the stream ended without an answer.
    if (!first) {
      std::string why;
      {
        std::lock_guard lock(session->mutex);
        why = session->failure.empty() ? "Session ended" : session->failure;
      }
      co_return json_error(bhttp::status::bad_request, -32600, "Bad Request: " + why);
    }
    // The event taken above goes back in front, behind the retry hint. The preface must be set
    // before the response is returned, since its reader takes no lock.
    stream->preface_ = retry + *first;
  } else {
    stream->preface_ = retry;
  }
  co_return event_stream_response(session->id, stream);
}

asio::awaitable<http::Response> StreamableHttpService::handle_get(http::Request& request) {
  if (header(request, bhttp::field::accept).find("text/event-stream") == std::string::npos)
    co_return json_error(bhttp::status::not_acceptable, -32000,
                         "Not Acceptable: Client must accept text/event-stream");
  http::Response error;
  auto session = find_session(request, error);
  if (!session) co_return error;
  std::weak_ptr<StreamableHttpService> weak_self = weak_from_this();
  std::weak_ptr<HttpSession> weak = session;
  // A client that drops its standalone stream has left: the session ends and is freed.
  auto stream = std::make_shared<EventStream>([weak_self, weak](EventStream* s) {
    // An expired session needs no more work. Otherwise its stream is forgotten, its map entry
    // removed so that later requests no longer find it, and its signal fired to stop serving.
    auto live = weak.lock();
    if (!live) return;
    live->forget(s);
    if (auto self = weak_self.lock()) self->remove(live->id);
    live->signal->fire();
  });
  {
    // Both tests and the assignment share one lock, so two GETs at once cannot both become the
    // standalone stream, and end_streams cannot slip in between.
    std::lock_guard lock(session->mutex);
    if (session->ended) co_return json_error(bhttp::status::not_found, -32001, "Session not found");
    if (session->standalone)
      co_return json_error(bhttp::status::conflict, -32000, "Conflict: Only one SSE stream is allowed per session");
    session->standalone = stream;
  }
  stream->preface_ = "retry: " + std::to_string(options_.retry.count()) + "\n\n";
  co_return event_stream_response(session->id, stream);
}

http::Response StreamableHttpService::handle_delete(http::Request& request) {
  http::Response error;
  auto session = find_session(request, error);
  if (!session) return error;
  // Also ends the streams of POSTs still waiting for answers in this session.
  end(session);
  return http::make_response(bhttp::status::ok);
}

}  // namespace brindlex::mcp
