#include "server/json_edit.hpp"

#include <cstddef>
#include <optional>
#include <vector>

namespace brindlex::json_edit {
namespace {

using ojson = nlohmann::ordered_json;

struct Member {
  std::string key;  // decoded
  std::size_t key_begin = 0;
  std::size_t value_begin = 0;
  std::size_t value_end = 0;  // one past the value
};

struct Object {
  std::size_t open = 0;   // the '{'
  std::size_t close = 0;  // the '}'
  std::vector<Member> members;
};

// Walks text already known to be valid JSON, so it only has to find where things end.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  std::size_t skip_ws(std::size_t i) const {
    while (i < t_.size() && (t_[i] == ' ' || t_[i] == '\t' || t_[i] == '\n' || t_[i] == '\r')) ++i;
    return i;
  }

  std::size_t string_end(std::size_t i) const {  // i at the opening quote
    for (++i; i < t_.size(); ++i) {
      if (t_[i] == '\\') ++i;
      else if (t_[i] == '"') return i + 1;
    }
    return t_.size();
  }

  std::size_t value_end(std::size_t i) const {
    if (t_[i] == '"') return string_end(i);
    if (t_[i] == '{' || t_[i] == '[') {
      int depth = 0;
      for (; i < t_.size(); ++i) {
        const char c = t_[i];
        if (c == '"') {
          i = string_end(i) - 1;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          if (--depth == 0) return i + 1;
        }
      }
      return t_.size();
    }
    while (i < t_.size() && t_[i] != ',' && t_[i] != '}' && t_[i] != ']' && t_[i] != ' ' && t_[i] != '\t' &&
           t_[i] != '\n' && t_[i] != '\r')
      ++i;
    return i;
  }

  Object object_at(std::size_t open) const {
    Object o;
    o.open = open;
    std::size_t i = skip_ws(open + 1);
    while (t_[i] != '}') {
      Member m;
      m.key_begin = i;
      const std::size_t key_end = string_end(i);
      m.key = ojson::parse(t_.substr(i, key_end - i)).get<std::string>();
      i = skip_ws(skip_ws(key_end) + 1);  // past the ':'
      m.value_begin = i;
      m.value_end = value_end(i);
      o.members.push_back(std::move(m));
      i = skip_ws(o.members.back().value_end);
      if (t_[i] == ',') i = skip_ws(i + 1);
    }
    o.close = i;
    return o;
  }

  // The blanks that start the line holding position i.
  std::string line_indent(std::size_t i) const {
    std::size_t start = t_.rfind('\n', i);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::size_t end = start;
    while (end < t_.size() && (t_[end] == ' ' || t_[end] == '\t')) ++end;
    return std::string(t_.substr(start, end - start));
  }

  std::string_view text() const { return t_; }

 private:
  std::string_view t_;
};

std::size_t top_open(std::string_view text) {
  std::size_t i = 0;
  if (text.starts_with("\xEF\xBB\xBF")) i = 3;
  return Scanner(text).skip_ws(i);
}

Result<void> check_object(std::string_view text) {
  std::optional<ojson> doc;
  try {
    doc = ojson::parse(text);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!doc->is_object()) return std::unexpected(std::string("the top level is not a JSON object"));
  return {};
}

struct Servers {
  Object top;
  std::optional<Object> servers;  // absent when the top level has no such member
};

Result<Servers> find_servers(const Scanner& s, std::string_view object_key) {
  Servers out;
  out.top = s.object_at(top_open(s.text()));
  const Member* found = nullptr;
  for (const Member& m : out.top.members) {
    if (m.key != object_key) continue;
    if (found) return std::unexpected(std::string("\"") + std::string(object_key) + "\" is there more than once");
    found = &m;
  }
  if (found) {
    if (s.text()[found->value_begin] != '{')
      return std::unexpected(std::string("\"") + std::string(object_key) + "\" is not an object");
    out.servers = s.object_at(found->value_begin);
  }
  return out;
}

// How the document indents one level: what its top level's first member is indented by, two
// blanks when it has none; empty when the top level is all on one line.
std::string indent_step(const Scanner& s, const Object& top) {
  if (top.members.empty()) return "  ";
  std::string_view gap = s.text().substr(top.open + 1, top.members.front().key_begin - top.open - 1);
  auto nl = gap.rfind('\n');
  if (nl == std::string_view::npos) return "";
  std::string step(gap.substr(nl + 1));
  return step.empty() ? "  " : step;
}

// A value as text standing at a line indented by `indent`, each level by `step` ("" for one line).
std::string render(const ojson& value, const std::string& indent, const std::string& step) {
  if (step.empty()) return value.dump(-1, ' ', false, ojson::error_handler_t::replace);
  const char fill = step.front() == '\t' ? '\t' : ' ';
  std::string text = value.dump(static_cast<int>(step.size()), fill, false, ojson::error_handler_t::replace);
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out += indent;
  }
  return out;
}

// How an object with members lays them out: on one line, or one a line at `indent`, nested
// values `step` deeper (what the member lines add to the object's own line, else the document's).
struct Layout {
  bool one_line = false;
  std::string indent;
  std::string step;
};

Layout layout_of(const Scanner& s, const Object& o, const std::string& doc_step) {
  Layout l;
  std::string_view gap = s.text().substr(o.open + 1, o.members.front().key_begin - o.open - 1);
  l.one_line = gap.find('\n') == std::string_view::npos;
  if (l.one_line) return l;
  l.indent = s.line_indent(o.members.front().key_begin);
  const std::string outer = s.line_indent(o.open);
  if (l.indent.size() > outer.size() && l.indent.starts_with(outer)) l.step = l.indent.substr(outer.size());
  else l.step = doc_step.empty() ? "  " : doc_step;
  return l;
}

// The text with `member: value` added at the end of object `o`.
std::string add_member(const Scanner& s, const Object& o, std::string_view member, const ojson& value,
                       const std::string& doc_step) {
  std::string_view t = s.text();
  const std::string key = ojson(std::string(member)).dump();
  std::string out;
  if (!o.members.empty()) {
    const Layout l = layout_of(s, o, doc_step);
    // The gap before the first member is the one every member of this object starts with.
    const std::string gap(t.substr(o.open + 1, o.members.front().key_begin - o.open - 1));
    const std::size_t at = o.members.back().value_end;
    out.append(t.substr(0, at));
    out += "," + (l.one_line ? std::string(" ") : gap) + key + ": " + render(value, l.indent, l.one_line ? "" : l.step);
    out.append(t.substr(at));
    return out;
  }
  // An empty object: its contents are laid out from the line it stands on.
  const std::string base = s.line_indent(o.open);
  out.append(t.substr(0, o.open + 1));
  if (doc_step.empty()) {
    out += key + ": " + render(value, "", "");
  } else {
    out += "\n" + base + doc_step + key + ": " + render(value, base + doc_step, doc_step) + "\n" + base;
  }
  out.append(t.substr(o.close));
  return out;
}

std::string replace(std::string_view t, std::size_t begin, std::size_t end, std::string_view with) {
  std::string out(t.substr(0, begin));
  out.append(with);
  out.append(t.substr(end));
  return out;
}

// The text with member `index` of object `o` taken out together with one separator.
std::string drop_member(std::string_view t, const Object& o, std::size_t index) {
  if (o.members.size() == 1) return replace(t, o.open + 1, o.close, "");
  if (index + 1 < o.members.size()) return replace(t, o.members[index].key_begin, o.members[index + 1].key_begin, "");
  return replace(t, o.members[index - 1].value_end, o.members[index].value_end, "");
}

std::vector<std::size_t> indices_of(const Object& o, std::string_view key) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < o.members.size(); ++i)
    if (o.members[i].key == key) found.push_back(i);
  return found;
}

}  // namespace

namespace {

// Runs `step` on the text until it says it is done: each step sees the text as the one before
// left it, parsed afresh, and answers {done, text}.
template <class Step>
Result<std::string> edit(std::string_view text, std::string_view object_key, Step step) {
  if (auto ok = check_object(text); !ok) return std::unexpected(ok.error());
  std::string out(text);
  for (;;) {
    Scanner s(out);
    auto found = find_servers(s, object_key);
    if (!found) return std::unexpected(found.error());
    auto [done, next] = step(s, *found);
    if (done) return next;
    out = std::move(next);
  }
}

}  // namespace

Result<std::string> set_member(std::string_view text, std::string_view object_key, std::string_view member,
                               const ojson& value) {
  return edit(text, object_key, [&](const Scanner& s, const Servers& found) -> std::pair<bool, std::string> {
    const std::string step = indent_step(s, found.top);
    if (!found.servers) return {true, add_member(s, found.top, object_key, ojson{{std::string(member), value}}, step)};
    const Object& servers = *found.servers;
    const std::vector<std::size_t> same = indices_of(servers, member);
    if (same.empty()) return {true, add_member(s, servers, member, value, step)};
    // Later duplicates go first, one at a time, so that the first one keeps its place.
    if (same.size() > 1) return {false, drop_member(s.text(), servers, same.back())};
    const Member& m = servers.members[same.front()];
    const Layout l = layout_of(s, servers, step);
    return {true, replace(s.text(), m.value_begin, m.value_end,
                          render(value, s.line_indent(m.key_begin), l.one_line ? "" : l.step))};
  });
}

Result<std::string> remove_member(std::string_view text, std::string_view object_key, std::string_view member) {
  return edit(text, object_key, [&](const Scanner& s, const Servers& found) -> std::pair<bool, std::string> {
    if (!found.servers) return {true, std::string(s.text())};
    const std::vector<std::size_t> same = indices_of(*found.servers, member);
    if (same.empty()) return {true, std::string(s.text())};
    return {false, drop_member(s.text(), *found.servers, same.back())};
  });
}

}  // namespace brindlex::json_edit
