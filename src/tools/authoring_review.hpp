#pragma once
// The pieces of the pipeline review that need no remote host: which files are source, the
// consistency checks over the files read, and the report built from them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlex {

// Whether a file (path relative to the pipeline directory) is source that the review and the
// pre-download listing show: code and configuration, and every kind of file a pipeline can run
// (.smk rule files, Nextflow scripts, Dockerfile.<variant>, Containerfile ...).
bool is_code_review_target(std::string_view relative_path);

struct ReviewFinding {
  std::string kind;  // "issue", "to-fill" or "note"
  std::string file;
  std::optional<std::uint32_t> line;
  std::string message;
  bool operator==(const ReviewFinding&) const = default;
};

// One file whose text enters the report.
struct ShownFile {
  std::string name;     // relative path
  std::string text;     // as read
  std::size_t kept = 0; // leading bytes shown and checked
  bool truncated = false;
};

inline constexpr std::size_t kReviewFileCap = 40'000;
inline constexpr std::size_t kReviewBudget = 200'000;

// `text` as a shown file: at most kReviewFileCap bytes kept, never cutting a UTF-8 character.
ShownFile make_shown_file(std::string name, std::string text);

// The deterministic checks over the shown files (in their order): required files, the target
// rule, blank config values, config keys the Snakefile uses but config.yaml lacks, host paths.
std::vector<ReviewFinding> run_review_checks(const std::vector<ShownFile>& files);

struct ReviewInput {
  std::string dir;                        // the review directory, no trailing "/"
  std::vector<ShownFile> shown;           // in source-list order
  std::vector<std::string> left_out;      // source files not shown (unreadable, budget spent)
  std::vector<std::string> not_reviewed;  // files of the directory that are not source
};

// The whole report: header, findings, the not-shown and not-reviewed notes, the line-numbered
// source and the instructions for the assistant.
std::string build_review_report(const ReviewInput& input);

}  // namespace brindlex
