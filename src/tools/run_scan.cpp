#include "tools/run_scan.hpp"

#include <charconv>
#include <deque>
#include <optional>
#include <vector>

#include "base/shell_escape.hpp"

namespace brindlex {
namespace {

// The template with each @T@, @B@ and @OLD@ replaced in one pass: what is put in is not read again.
std::string fill(std::string_view pattern, std::string_view tag, std::string_view base, std::string_view old) {
  std::string out;
  for (std::size_t at = 0; at < pattern.size();) {
    const std::size_t mark = pattern.find('@', at);
    out += pattern.substr(at, mark - at);
    if (mark == std::string_view::npos) break;
    const std::string_view rest = pattern.substr(mark);
    if (rest.starts_with("@T@")) out += tag, at = mark + 3;
    else if (rest.starts_with("@B@")) out += base, at = mark + 3;
    else if (rest.starts_with("@OLD@")) out += old, at = mark + 5;
    else out += '@', at = mark + 1;
  }
  return out;
}

}  // namespace

// Output parts, each after a line "{tag} {kind}": D the containers of runs (`docker ps -a`, or
// its error), X {its exit status} right after them; M {folder name} (N
// when the name holds a line feed) for each marker in glob order; S each marker's text in the
// same order; Q {status} each run's log check in that order (3 with what the log is instead); U
// the log tail of each run whose check gave 0, in order (after the checks of its runs); E at the
// end. One `cat` reads the markers and one `tail` the logs of every 200 runs (the argument list
// stays far below the system's limit), a separator file of the tag's line before each; Docker
// runs meanwhile and has ended before the logs are read, so a run that ends during the scan shows
// its finished log rather than a stale one. The separator files are made with noclobber under a
// random name. The argument lists are words naming variables (m1, g1, ...), expanded by eval:
// any file name passes as it is, and the lists grow in linear time ("set -- "$@" x" would copy
// the whole list at each step).
std::string runs_command(std::string_view base, std::string_view tag) {
  static constexpr std::string_view pattern = R"({ t=${TMPDIR:-/tmp}/@T@; )"
      R"(if (set -C; printf '\n%s S\n' @T@ > "$t.s" && printf '\n%s U\n' @T@ > "$t.u" && : > "$t.d") 2>/dev/null; then )"
      R"({ docker ps -a --filter 'name=-run' --format '{{.Names}} {{.Status}}' 2>&1; printf '\n%s X %s\n' @T@ "$?"; } > "$t.d" & )"
      R"(i=0; a=; for f in @B@/*/.brindlex-run.json; do if [ -f "$f" ]; then i=$((i + 1)); eval "m$i=\$f"; )"
      R"(a="$a \"\$t.s\" \"\$m$i\""; n=${f%/.brindlex-run.json}; n=${n##*/}; )"
      R"(case $n in *')" "\n" R"('*) printf '\n%s N\n' @T@;; *) printf '\n%s M %s\n' @T@ "$n";; esac; )"
      R"(if [ $((i % 200)) -eq 0 ]; then eval "cat -- $a"; a=; fi; fi; done; )"
      R"(if [ -n "$a" ]; then eval "cat -- $a"; fi; wait; j=0; b=; while [ $j -lt $i ]; do j=$((j + 1)); )"
      R"(eval "l=\${m$j%/.brindlex-run.json}/pipeline.log"; )"
      R"(if test -L "$l"; then printf '\n%s Q 3\na symbolic link\n' @T@; )"
      R"(elif test -e "$l" && ! test -f "$l"; then if test -d "$l"; then printf '\n%s Q 3\na directory\n' @T@; )"
      R"(else printf '\n%s Q 3\nnot a regular file\n' @T@; fi; )"
      R"(elif test -f "$l" && test -r "$l"; then printf '\n%s Q 0\n' @T@; eval "g$j=\$l"; b="$b \"\$t.u\" \"\$g$j\""; )"
      R"(else printf '\n%s Q 1\n' @T@; fi; if [ $((j % 200)) -eq 0 ] && [ -n "$b" ]; then eval "tail -q -n 3 -- $b"; b=; fi; done; )"
      R"(if [ -n "$b" ]; then eval "tail -q -n 3 -- $b"; fi; printf '\n%s D\n' @T@; cat -- "$t.d"; )"
      R"(rm -f -- "$t.s" "$t.u" "$t.d"; printf '\n%s E\n' @T@; )"
      R"(else rm -f -- "$t.s" "$t.u"; @OLD@; fi; } 2>/dev/null)";
  return fill(pattern, quote_word(tag), quote_path(base), runs_command_per_item(base, tag));
}

// Parts as runs_command's, except that each marker's text follows its M or N line (with a line
// feed added), its log tail follows a line L, and R {tail's exit status} ends the run's parts.
std::string runs_command_per_item(std::string_view base, std::string_view tag) {
  const std::string t = quote_word(tag);
  return "{ printf '%s D\\n' " + t +
         "; docker ps -a --filter 'name=-run' --format '{{.Names}} {{.Status}}' 2>&1; printf '\\n%s X %s\\n' " + t +
         " \"$?\"; for f in " + quote_path(base) +
         "/*/.brindlex-run.json; do if [ -f \"$f\" ]; then d=${f%/.brindlex-run.json}; n=${d##*/}; "
         "case $n in *'\n'*) printf '\\n%s N\\n' " + t + ";; *) printf '\\n%s M %s\\n' " + t +
         " \"$n\";; esac; cat -- \"$f\"; echo; l=$d/pipeline.log; printf '\\n%s L\\n' " + t +
         "; if test -L \"$l\"; then echo 'a symbolic link'; r=3; elif test -e \"$l\" && ! test -f \"$l\"; then "
         "if test -d \"$l\"; then echo 'a directory'; else echo 'not a regular file'; fi; r=3; "
         "else tail -3 -- \"$l\"; r=$?; fi; printf '\\n%s R %s\\n' " + t + " \"$r\"; fi; done; printf '\\n%s E\\n' " +
         t + "; } 2>/dev/null";
}

RunsScan parse_runs_output(std::string_view output, std::string_view tag) {
  RunsScan scan;
  const std::string split = "\n" + std::string(tag) + " ";
  const std::string text = "\n" + std::string(output);
  auto status_of = [](std::string_view digits) {
    int status = -1;
    std::from_chars(digits.data(), digits.data() + digits.size(), status);
    return status;
  };
  std::vector<std::string> folders;      // every marker's folder name in order; empty: not nameable
  std::size_t checked = 0;               // runs whose log check (Q) came
  std::deque<std::size_t> tail_pending;  // runs whose log tail (U) is still to come
  std::optional<std::string> folder;     // per-item form: the folder whose parts come now
  std::string tail;
  auto keep = [&](const std::string& name, LogTail log) {
    if (!name.empty()) scan.tails[name] = std::move(log);
  };
  for (std::size_t at = text.find(split); at != std::string::npos;) {
    const std::size_t header_at = at + split.size();
    const std::size_t line_end = std::min(text.find('\n', header_at), text.size());
    const std::string_view header = std::string_view(text).substr(header_at, line_end - header_at);
    const std::size_t body_at = std::min(line_end + 1, text.size());
    at = text.find(split, body_at);
    const std::string_view body =
        std::string_view(text).substr(body_at, (at == std::string::npos ? text.size() : at) - body_at);
    if (header == "D") {
      scan.containers = body;
    } else if (header.starts_with("X ")) {
      scan.docker_status = status_of(header.substr(2));
    } else if (header == "N" || header.starts_with("M ")) {
      folder = header == "N" ? std::string() : std::string(header.substr(2));
      folders.push_back(*folder);
      scan.markers += body;
    } else if (header == "S") {
      scan.markers += body;
      scan.markers += '\n';
    } else if (header.starts_with("Q ")) {
      if (checked >= folders.size()) continue;
      const int status = status_of(header.substr(2));
      if (status == 0)
        tail_pending.push_back(checked);
      else
        keep(folders[checked], LogTail{status, status == 3 ? std::string(body) : std::string()});
      ++checked;
    } else if (header == "U") {
      if (tail_pending.empty()) continue;
      keep(folders[tail_pending.front()], LogTail{0, std::string(body)});
      tail_pending.pop_front();
    } else if (header == "L") {
      tail = body;
    } else if (header.starts_with("R ") && folder) {
      keep(*folder, LogTail{status_of(header.substr(2)), std::move(tail)});
      folder.reset();
      tail.clear();
    }
  }
  return scan;
}

}  // namespace brindlex
