/*
 * Turns a set of pipeline files into one text report: rule-based findings first, then the source
 * with line numbers, then fixed instructions for the reader. Each file's text is capped once, when
 * it is wrapped, and the checks and the listing both read just the kept part, so a finding's line
 * number matches the listing. The checks match text line by line and do not parse YAML or Python.
 * The keys of config.yaml are gathered before the Snakefile is examined, because its references
 * are compared with that set.
 */
#include "tools/authoring_review.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "base/clean_content.hpp"
#include "base/text.hpp"

namespace brindlex {
namespace {

// Item 7 speaks of findings "above", so this text has to come after the checks and the source in
// the report.
constexpr std::string_view kInstructions =
    "\n"
    "=== INSTRUCTIONS FOR AI ===\n"
    "Produce a natural-language PIPELINE SUMMARY REPORT for the user, in THEIR chat language, using exactly this "
    "skeleton:\n"
    "1. One-line summary — what the pipeline does.\n"
    "2. Inputs — data/files it needs (from config.yaml and rule inputs).\n"
    "3. Steps (in order) — for each rule: what tool runs, input -> output.\n"
    "4. Outputs — final products (rule all targets).\n"
    "5. Tools & versions — from the Dockerfile.\n"
    "6. Config values — each key and its current value; mark blank ones the user must fill.\n"
    "7. Checks — list EVERY deterministic finding above, plus any logic problems you find yourself in the code. For "
    "each item you MUST cite file:line and quote the offending snippet.\n"
    "EFFICIENCY (do this in THIS one reading pass, so you do not have to re-read the code later): while the full "
    "source is in front of you — the same pass in which you assess safety and write the summary — also draft ONE "
    "concise plain-language line describing each config.yaml variable. Keep these; when the user later runs the "
    "pipeline and you call configure_input, pass them as the `descriptions` map so the input page shows help text "
    "without re-reading the code.\n"
    "Rules: describe ONLY what is present in the code above — do not invent rules, tools, or files. If something is "
    "unclear, or a file was truncated or omitted, say so explicitly instead of guessing. Every finding in section 7 "
    "must point to a real file:line.\n"
    "After presenting the report, ask the user to confirm or request changes BEFORE building or executing (e.g. "
    "'Proceed to build, or should I fix anything?'). For a freshly GENERATED pipeline, always show this report and "
    "get confirmation before build_image. Re-run this review after any edit — never rely on a remembered earlier "
    "approval.";

// Looked up by whole name through named(), so `Dockerfile.gpu` or `sub/Dockerfile` does not stand
// in for `Dockerfile`, while `dockerfile` does.
constexpr std::array<std::string_view, 5> kRequiredFiles = {"Snakefile", "Dockerfile", "config.yaml",
                                                             "ro-crate-metadata.json", "README.md"};

std::string_view last_component(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Leading white space removed (Unicode white space, as everywhere in these checks).
std::string_view trim_start(std::string_view s) {
  // The trimmed view points into s, so the distance between the two starts is the width of the
  // leading space: for "  a " it is 2 and the result is "a ". An all-blank line returns early, as
  // an empty view need not point into s.
  std::string_view t = trim_unicode_space(s);
  if (t.empty()) return {};
  return s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

// Counted in bytes, not columns: a tab adds 1. A blank line's indentation is its whole length.
std::size_t indentation(std::string_view line) { return line.size() - trim_start(line).size(); }

// The kept text split at line feeds, a carriage return before one dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them. Index i is line i + 1 of the
  // file. Empty text gives one empty line, and "a\n" gives "a" and an empty line.
  std::vector<std::string_view> lines;
  while (true) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// A view into f.text, valid only while f lives and its text is unchanged.
std::string_view kept_text(const ShownFile& f) { return std::string_view(f.text).substr(0, f.kept); }

// The first shown file directly in the directory whose name is `name` (ASCII case ignored).
const ShownFile* named(const std::vector<ShownFile>& files, std::string_view name) {
  // Names are compared whole, so `sub/Snakefile` does not match `Snakefile`.
  const std::string want = ascii_lower(name);
  for (const auto& f : files)
    if (ascii_lower(f.name) == want) return &f;
  return nullptr;
}

// Text before a colon that holds anything else, such as a space, a quote or a bracket, is not
// taken as a key.
bool is_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Gathers keys from every nesting level into one flat set: `a:` above an indented `b: 1` adds both
// a and b. List items, starting with a dash, add none.
void check_config_values(const ShownFile& config, std::set<std::string>& keys, std::vector<ReviewFinding>& out) {
  const auto lines = lines_of(kept_text(config));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view rest = trim_start(lines[i]);
    if (rest.empty() || rest.front() == '#' || rest.front() == '-') continue;
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = trim_unicode_space(rest.substr(0, colon));
    if (key.empty() || !std::all_of(key.begin(), key.end(), is_key_char)) continue;
    std::string_view value = trim_unicode_space(rest.substr(colon + 1));
    // The space is part of the match: `4 # cores` becomes `4`, while `a#b` stays whole.
    if (auto comment = value.find(" #"); comment != std::string_view::npos)
      value = trim_unicode_space(value.substr(0, comment));
    // Recorded before the blank test, so a key without a value still counts as present for
    // check_config_references.
    keys.emplace(key);
    if (!(value.empty() || value == "~" || value == "null" || value == "\"\"" || value == "''")) continue;

    // A blank key that opens a nested block or a list is not a missing value.
    bool opens_block = false;
    // Only the next line that is neither blank nor a comment decides. If none follows, the key
    // counts as blank.
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      std::string_view t = trim_unicode_space(lines[j]);
      if (t.empty() || t.front() == '#') continue;
      // YAML lets list items stand at their parent's own indentation, so a dash counts even when
      // the line is not deeper.
      opens_block = indentation(lines[j]) > indentation(lines[i]) || trim_start(lines[j]).front() == '-';
      break;
    }
    if (opens_block) continue;
    out.push_back({"to-fill", "config.yaml", static_cast<std::uint32_t>(i + 1),
                   fmt::format("`{}` has no value — the user must fill this before running.", key)});
  }
}

// A reference is satisfied by a key of that name at any level. From `config["a"]["b"]` only `a` is
// taken, as the second bracket does not follow the word config.
void check_config_references(const ShownFile& snakefile, const std::set<std::string>& keys,
                             std::vector<ReviewFinding>& out) {
  const auto lines = lines_of(kept_text(snakefile));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    std::vector<std::string_view> refs;
    for (std::string_view pattern : {std::string_view("config["), std::string_view("config.get(")}) {
      // The search resumes just past each match, so several references in one line are all found,
      // and a `continue` below still advances.
      for (auto at = line.find(pattern); at != std::string_view::npos; at = line.find(pattern, at + pattern.size())) {
        std::string_view after = line.substr(at + pattern.size());
        auto open = after.find_first_of("'\"");
        if (open == std::string_view::npos) continue;
        // The closing quote must be of the kind that opened, so `config["it's"]` yields `it's`.
        auto close = after.find(after[open], open + 1);
        if (close == std::string_view::npos || close == open + 1) continue;
        refs.push_back(after.substr(open + 1, close - open - 1));
      }
    }
    for (std::string_view ref : refs) {
      if (keys.contains(std::string(ref))) continue;
      out.push_back({"issue", "Snakefile", static_cast<std::uint32_t>(i + 1),
                     fmt::format("References config[\"{}\"] but config.yaml has no `{}` key.", ref, ref)});
    }
  }
}

// Files that run: a host path in them is a path the container will not have.
bool scanned_for_host_paths(std::string_view name) {
  // Lower-cased first, so that `.r` also covers `plot.R`. The prefix test on the last component
  // takes in `Dockerfile.gpu`, and the ending test takes in `sub/Snakefile`.
  const std::string lower = ascii_lower(name);
  const std::string_view base = last_component(lower);
  if (base.starts_with("dockerfile") || base.starts_with("containerfile")) return true;
  for (std::string_view end : {"snakefile", "dockerfile", ".py", ".sh", ".r", ".smk", ".nf"})
    if (lower.ends_with(end)) return true;
  return false;
}

void check_host_paths(const ShownFile& file, std::vector<ReviewFinding>& out) {
  const auto lines = lines_of(kept_text(file));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // Only lines that are comments from the start are skipped; a path in a comment after code is
    // still looked at.
    if (trim_start(line).starts_with('#')) continue;
    for (std::string_view prefix : {"/home/", "/Users/", "/root/"}) {
      auto at = line.find(prefix);
      if (at == std::string_view::npos) continue;
      // A letter, digit or slash just before means the prefix sits inside a longer path:
      // `/data/home/x` is passed over, `"/home/x"` is reported.
      if (at > 0 && (is_alnum(line[at - 1]) || line[at - 1] == '/')) continue;
      out.push_back({"note", file.name, static_cast<std::uint32_t>(i + 1),
                     fmt::format("Hardcoded host path starting `{}` — pipelines should use /input, /output, /pipeline "
                                 "mount points.",
                                 prefix)});
      // One finding a line is enough, even if it holds several of the prefixes.
      break;
    }
  }
}

}  // namespace

// Decides by name alone, without looking at the content.
bool is_code_review_target(std::string_view relative_path) {
  const std::string lower = ascii_lower(relative_path);
  const std::string_view base = last_component(lower);
  if (base == "makefile" || base == "dockerfile" || base == "snakefile") return true;
  // Variants such as Dockerfile.gpu build images just the same.
  if (base.starts_with("dockerfile") || base.starts_with("containerfile")) return true;
  // The size must equal the number of entries: a spare slot would be an empty view, which every
  // name ends with, and all files would match. Entries must be lower case, as the path is lowered
  // before the comparison.
  static constexpr std::array<std::string_view, 24> kEndings = {
      ".py",  ".r",   ".rmd", ".sh", ".bash", ".zsh", ".yaml", ".yml", ".json", ".jsonl", ".toml", ".md",
      ".txt", ".ipynb", ".sql", ".pl", ".rb", ".js",  ".ts",   ".smk", ".nf",   ".config", ".wdl", ".cwl"};
  return std::any_of(kEndings.begin(), kEndings.end(), [&](std::string_view e) { return lower.ends_with(e); });
}

// The full text stays in the result; `kept` marks how much of it is used.
ShownFile make_shown_file(std::string name, std::string text) {
  ShownFile f{std::move(name), std::move(text), 0, false};
  if (f.text.size() <= kReviewFileCap) {
    f.kept = f.text.size();
  } else {
    // text[k] is the first byte dropped. While it is a UTF-8 continuation byte the cut would split
    // a character, so it moves back: if a three-byte character starts one byte before the cap, k
    // ends at cap - 1 and the whole character is left out.
    std::size_t k = kReviewFileCap;
    while (k > 0 && (static_cast<unsigned char>(f.text[k]) & 0xC0) == 0x80) --k;
    f.kept = k;
    f.truncated = true;
  }
  return f;
}

std::vector<ReviewFinding> run_review_checks(const std::vector<ShownFile>& files) {
  std::vector<ReviewFinding> out;
  for (std::string_view required : kRequiredFiles)
    if (!named(files, required))
      out.push_back({"issue", std::string(required), std::nullopt, fmt::format("Required file '{}' is missing.", required)});

  // Null when the file is absent. The loop above has reported that already, so the Snakefile
  // checks are then skipped.
  const ShownFile* snakefile = named(files, "Snakefile");
  if (snakefile && kept_text(*snakefile).find("rule all") == std::string_view::npos)
    out.push_back({"issue", "Snakefile", std::nullopt,
                   "No `rule all` found — Snakemake needs a target rule defining final outputs."});

  // Stays empty without a config.yaml, so that each reference in the Snakefile is reported as well
  // as the missing file.
  std::set<std::string> keys;
  if (const ShownFile* config = named(files, "config.yaml")) check_config_values(*config, keys, out);
  if (snakefile) check_config_references(*snakefile, keys, out);
  for (const auto& f : files)
    if (scanned_for_host_paths(f.name)) check_host_paths(f, out);
  return out;
}

std::string build_review_report(const ReviewInput& input) {
  const auto findings = run_review_checks(input.shown);
  std::string out = fmt::format("PIPELINE REVIEW — {} ({} file{})\n\n", input.dir, input.shown.size(),
                                input.shown.size() == 1 ? "" : "s");
  out += "=== DETERMINISTIC CHECKS (facts to anchor your report; cite these with file:line) ===\n";
  for (const auto& f : findings) {
    // A kind other than the two named is shown as NOTE.
    const std::string_view kind = f.kind == "issue" ? "ISSUE" : f.kind == "to-fill" ? "TO-FILL" : "NOTE";
    // Findings about a whole file carry no line and show its name alone, such as `Snakefile`
    // rather than `Snakefile:12`.
    const std::string where = f.line ? fmt::format("{}:{}", f.file, *f.line) : f.file;
    out += fmt::format("[{}] {} — {}\n", kind, where, f.message);
  }
  if (findings.empty())
    out += "No structural problems found by static checks. Still read the code below and summarize the actual logic.\n";
  out += '\n';
  if (!input.left_out.empty())
    out += fmt::format("NOTE: {} file(s) not shown (unreadable or size cap reached): {}\n\n", input.left_out.size(),
                       fmt::join(input.left_out, ", "));
  if (!input.not_reviewed.empty())
    out += fmt::format("NOTE: {} file(s) not reviewed (not source code): {}\n\n", input.not_reviewed.size(),
                       fmt::join(input.not_reviewed, ", "));
  out += "=== SOURCE CODE (line-numbered) ===\n";
  for (const auto& f : input.shown) {
    out += fmt::format("\n----- {} -----\n", f.name);
    std::string_view text = kept_text(f);
    std::size_t number = 0;
    // Numbers lines as lines_of does, which the findings rely on, but prints no empty last line
    // after a final line feed: "a\n" is one line here. An empty file prints only its heading.
    while (!text.empty()) {
      auto nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      out += fmt::format("{:>4}  {}\n", ++number, line);
      text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    }
    // The cut can fall inside a line, so the last one printed above may be incomplete.
    if (f.truncated) out += "... [truncated — file exceeds the per-file size cap] ...\n";
  }
  out += kInstructions;
  return out;
}

}  // namespace brindlex
