/*
 * Picks a handler by trying routes in the order they were added, and lets a running handler learn
 * that its client disappeared. Route paths are split into segments once, on adding; dispatch()
 * compares the still-encoded request path with them and moves the captures into the request before
 * the handler runs. Layers are folded around dispatch() when handler() is called. ClientGone
 * guards its state with one mutex, and end() closes it for good.
 */
#include "http/router.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include "base/utf8.hpp"

namespace brindlex::http {
namespace asio = boost::asio;

Response make_response(bhttp::status status, std::string body, std::string_view content_type) {
  Response r;
  // A default: serve_connection() replaces it with the request's version. No Content-Length is set
  // here either; that is left to prepare_payload() later.
  r.message.version(11);
  r.message.result(status);
  if (!content_type.empty()) r.message.set(bhttp::field::content_type, content_type);
  r.message.body() = std::move(body);
  return r;
}

std::string request_path(const Request& request) {
  std::string_view target = request.target();
  std::string path;
  // The usual origin form: the path is all before "?" whether or not the rest parses.
  if (target.starts_with('/') && !target.starts_with("//") && target.find('#') == std::string_view::npos)
    path = std::string(target.substr(0, target.find('?')));
  else if (auto parsed = boost::urls::parse_uri_reference(target))
    path = std::string(parsed->encoded_path());
  else
    path = std::string(target.substr(0, target.find('?')));
  return path.empty() ? "/" : path;
}

std::string_view Request::param(std::string_view name) const {
  // The first of duplicate names wins. The view points into params, so it lasts only as long as
  // they stay unchanged.
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

void Request::on_client_gone(std::function<void()> fn) const {
  if (client_gone) client_gone->on_gone(std::move(fn));
}

void ClientGone::on_gone(std::function<void()> fn) {
  std::unique_lock lock(mutex_);
  if (ended_) return;
  if (fired_) {
    // Released first, because `fn` may call back into this object and the mutex is not recursive.
    lock.unlock();
    fn();
    return;
  }
  callbacks_.push_back(std::move(fn));
  // Under the lock, so that end() leaves no watch starting behind it.
  if (start_watch_) std::exchange(start_watch_, nullptr)();
}

void ClientGone::fire() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mutex_);
    // A close noticed after end() leaves fired_ false, so fired() tells only of a loss during the
    // handler's run.
    if (fired_ || ended_) return;
    fired_ = true;
    run.swap(callbacks_);
  }
  // Run outside the lock, in the order they were registered.
  for (auto& fn : run) fn();
}

void ClientGone::end() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  callbacks_.clear();
  // The server's starter points into the frame of answer_watched(), so it must not be callable
  // once the handler is done.
  start_watch_ = nullptr;
}

bool ClientGone::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

namespace {
// "/a/{id}" gives "a" and "{id}"; a trailing slash gives an empty last segment, which the request
// must then have too. An empty result marks an exact path for match().
std::vector<std::string> pattern_segments(const std::string& path) {
  if (path.find('{') == std::string::npos) return {};
  std::vector<std::string> segments;
  std::string_view rest(path);
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  for (;;) {
    auto slash = rest.find('/');
    segments.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return segments;
}

// Percent-decodes one captured part; none when it is badly encoded or not UTF-8 once decoded.
std::optional<std::string> decode_capture(std::string_view encoded) {
  auto pct = boost::urls::make_pct_string_view(encoded);
  if (!pct) return std::nullopt;
  std::string out = pct->decode();
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}
}  // namespace

void Router::route(bhttp::verb method, std::string path, Handler handler) {
  // Split before the path is moved into the route, which would leave nothing to split.
  auto pattern = pattern_segments(path);
  routes_.push_back({std::move(path), std::move(pattern), method, std::move(handler)});
}

void Router::route_any(std::string path, Handler handler) {
  auto pattern = pattern_segments(path);
  routes_.push_back({std::move(path), std::move(pattern), std::nullopt, std::move(handler)});
}

void Router::layer(Layer layer) { layers_.push_back(std::move(layer)); }

Router::Match Router::match(const Route& route, std::string_view path,
                            std::vector<std::pair<std::string, std::string>>& params) {
  // The caller reuses one vector for all routes, and a failed match can leave captures behind.
  params.clear();
  if (route.pattern.empty()) return route.path == path ? Match::yes : Match::no;
  if (path.empty() || path.front() != '/') return Match::no;
  std::string_view rest = path.substr(1);
  // Remembered rather than returned at once: a later segment may still differ, and then the route
  // does not match at all.
  bool bad = false;
  for (size_t i = 0; i < route.pattern.size(); ++i) {
    const std::string& seg = route.pattern[i];
    const bool capture = seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
    if (capture && seg[1] == '*') {
      if (rest.empty()) return Match::no;
      auto value = decode_capture(rest);
      if (!value) bad = true;
      else params.emplace_back(seg.substr(2, seg.size() - 3), std::move(*value));
      return bad ? Match::bad_capture : Match::yes;
    }
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    const bool last = i + 1 == route.pattern.size();
    // Pattern and path must run out together: "/a/{id}" refuses "/a/5/x" here. It also ensures
    // that a slash exists whenever another segment follows.
    if (last != (slash == std::string_view::npos)) return Match::no;
    if (capture) {
      if (part.empty()) return Match::no;
      // Decoded after splitting, so "%2F" puts a slash in the value without starting a new
      // segment.
      auto value = decode_capture(part);
      if (!value) bad = true;
      else params.emplace_back(seg.substr(1, seg.size() - 2), std::move(*value));
    } else if (part != seg) {
      return Match::no;
    }
    rest = last ? std::string_view{} : rest.substr(slash + 1);
  }
  return bad ? Match::bad_capture : Match::yes;
}

asio::awaitable<Response> Router::dispatch(Request& request) const {
  const std::string path = request_path(request);
  // In a valid encoding every "%" starts an escape, so this finds exactly the encoded NULs.
  if (path.find("%00") != std::string::npos)
    co_return make_response(bhttp::status::bad_request, "Invalid URL: the path holds a NUL byte",
                            "text/plain; charset=utf-8");
  std::string allow;
  std::vector<std::pair<std::string, std::string>> params;
  const bool head = request.method() == bhttp::verb::head;
  for (const auto& r : routes_) {
    const Match m = match(r, path, params);
    if (m == Match::no) continue;
    // The method is checked before a bad capture is reported, so a route for another method adds
    // to Allow instead of answering 400.
    if (!r.method || *r.method == request.method() || (head && *r.method == bhttp::verb::get)) {
      if (m == Match::bad_capture)
        co_return make_response(bhttp::status::bad_request, "Invalid URL: cannot parse path parameter",
                                "text/plain; charset=utf-8");
      request.params = std::move(params);
      co_return co_await r.handler(request);
    }
    // Only routes with a method get here, so the dereference holds. GET and POST routes on one
    // path give "GET,HEAD,POST".
    if (!allow.empty()) allow += ",";
    allow += std::string(bhttp::to_string(*r.method));
    if (*r.method == bhttp::verb::get) allow += ",HEAD";
  }
  if (allow.empty()) co_return make_response(bhttp::status::not_found);
  Response r = make_response(bhttp::status::method_not_allowed);
  r.message.set(bhttp::field::allow, allow);
  co_return r;
}

// Layers are copied now, so later ones are left out, while routes added later are still found
// through `this`.
Handler Router::handler() const {
  auto chain = std::make_shared<Handler>([this](Request& req) { return dispatch(req); });
  for (const auto& l : layers_) {
    auto inner = chain;
    auto layer = std::make_shared<Layer>(l);
    // With layers A then B, B runs first and gets A as its next. The shared pointers keep the
    // inner links alive as long as the outer one.
    chain = std::make_shared<Handler>([inner, layer](Request& req) { return (*layer)(req, *inner); });
  }
  return [chain](Request& req) { return (*chain)(req); };
}

}  // namespace brindlex::http
