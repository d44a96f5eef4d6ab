#pragma once
// Structured logging facade. The program installs no sink; tests install a capturing one.
// Never pass a token or an Authorization header as a field.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlex::log {

enum class Level { Trace, Debug, Info, Warn, Error };

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Event {
  Level level;
  std::string target;
  std::string message;
  Fields fields;
  std::string span;     // name of the enclosing span, empty when none
  Fields span_fields;   // the span's own fields
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) = 0;
};

// Replaces the process-wide sink; nullptr removes it.
void set_sink(std::shared_ptr<Sink> sink);
bool enabled();

void emit(Event event);

inline void event(Level level, std::string_view target, std::string_view message, Fields fields = {}) {
  if (enabled()) emit(Event{level, std::string(target), std::string(message), std::move(fields), {}, {}});
}
inline void debug(std::string_view t, std::string_view m, Fields f = {}) { event(Level::Debug, t, m, std::move(f)); }
inline void info(std::string_view t, std::string_view m, Fields f = {}) { event(Level::Info, t, m, std::move(f)); }
inline void warn(std::string_view t, std::string_view m, Fields f = {}) { event(Level::Warn, t, m, std::move(f)); }
inline void error(std::string_view t, std::string_view m, Fields f = {}) { event(Level::Error, t, m, std::move(f)); }

// A named span whose fields accompany every event emitted through it. Passed explicitly,
// since one request's work hops between threads.
class Span {
 public:
  Span(std::string name, Fields fields) : name_(std::move(name)), fields_(std::move(fields)) {}
  void event(Level level, std::string_view target, std::string_view message, Fields fields = {}) const {
    if (enabled())
      emit(Event{level, std::string(target), std::string(message), std::move(fields), name_, fields_});
  }
  void add_field(std::string key, std::string value) { fields_.emplace_back(std::move(key), std::move(value)); }
  const std::string& name() const { return name_; }
  const Fields& fields() const { return fields_; }

 private:
  std::string name_;
  Fields fields_;
};

// Captures events for tests.
class CaptureSink : public Sink {
 public:
  void write(const Event& event) override;
  std::vector<Event> events() const;
  void clear();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_ = make_impl();
  static std::shared_ptr<Impl> make_impl();
};

}  // namespace brindlex::log
