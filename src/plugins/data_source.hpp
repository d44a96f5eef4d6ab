#pragma once
// The data endpoint's engine: pages of table rows of a file that stays on the analysis machine,
// read through the data source of the first plugin that claims the file's extension (command
// templates run on the host, or in a throw-away container, with one level of fallbacks), or
// through the built-in paging of VCF, BED, GFF and plain text.
//
// The viewer's "/data/{*filename}" handler looks the file and the settings up in its state, finds
// the data source in its plugin list and hands the rest to answer_data, together with the way it
// runs remote commands and its row-count cache. Every answer, error or not, is one JSON object
// sent with status 200; an error carries "error".
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "ssh/remote.hpp"  // RemoteOutput, quote_word
#include "plugins/manifest.hpp"

namespace brindlex {

// The query of one request. Pages hold at most kMaxPageSize rows: a larger page_size is cut down.
struct DataQuery {
  std::uint64_t page = 0;
  std::uint64_t page_size = 100;
};
inline constexpr std::uint64_t kMaxPageSize = 10'000;

// The 1-based inclusive lines of one page: start = page * size + 1, end = page * size + size
// (unsigned arithmetic that wraps).
struct PageWindow {
  std::uint64_t start = 1;
  std::uint64_t end = 0;
};
PageWindow page_window(const DataQuery& query);

// Runs one command on the analysis machine under a login shell (the viewer's: remote::run_in_shell),
// giving its cleaned output and exit status; an error when it did not run.
using DataRunner = std::function<boost::asio::awaitable<Result<RemoteOutput>>(std::string command)>;

// What a view remembers of a file beside its row total: the file as the host described it
// (size, modification time, inode) when the total was counted, and what page 0 adds to the rows
// (metadata, column names), so that neither is read again while the file stays the same.
struct FileMemo {
  std::string stamp;                   // empty: not known
  std::optional<nlohmann::json> head;  // the page-0 keys ("meta", "header", "refs", "col_headers")
};

// The row-count cache: per registered name N the file's row total (key N) and the index of its
// working data source (key method_key(N)); `drop` removes a key. The memo of each name, when the
// cache keeps one (without, every view of a page reads what it needs afresh).
struct RowCountStore {
  std::function<boost::asio::awaitable<std::optional<std::uint64_t>>(std::string key)> get;
  std::function<boost::asio::awaitable<void>(std::string key, std::uint64_t value)> put;
  std::function<boost::asio::awaitable<void>(std::string key)> drop = {};
  std::function<boost::asio::awaitable<std::optional<FileMemo>>(std::string name)> memo = {};
  std::function<boost::asio::awaitable<void>(std::string name, FileMemo memo)> remember = {};
};
std::string method_key(std::string_view name);  // "__ds_method__{name}"

// The extension the data endpoint goes by: the registered name's part after its last ".",
// lower-cased (the whole name when it has no "."; "sample.vcf.gz" gives "gz").
std::string data_extension(std::string_view name);

// A copy of the data source of the first plugin listing `extension` exactly that has one.
std::optional<DataSource> find_data_source(const std::vector<PluginManifest>& plugins, std::string_view extension);

// A container image reference as the docker wrapper accepts it: [A-Za-z0-9][A-Za-z0-9._/:@-]*.
bool valid_image_reference(std::string_view image);

// Fills a command template for `source`: "{file}" as one single-quoted word that no utility
// reads as an option (quote_path; for a docker source the file's path inside the container,
// escaped again for the double-quoted `sh -c` argument), then "{start}" and "{end}". A docker
// source's command is wrapped in the docker run that mounts the file read-only; its image must
// be a valid reference.
Result<std::string> build_data_cmd(const DataSource& source, std::string_view tmpl, std::string_view remote_path,
                                   std::uint64_t start, std::uint64_t end);

// The rows of a command's output: the whole output trimmed, lines (CR LF counts as a line feed,
// the last line counts without one), empty lines dropped, fields split at tabs.
std::vector<std::vector<std::string>> read_rows(std::string_view output);

// A count: optional "+", then decimal digits only, below 2^64, after trimming white space.
std::optional<std::uint64_t> read_count(std::string_view output);
// The same without trimming; the error says what is wrong ("invalid digit found in string").
Result<std::uint64_t> parse_count(std::string_view text);

// `text` in single quotes, each single quote written as '\''; nothing else changes.
inline std::string single_quoted(std::string_view text) { return quote_word(text); }

// Reads a metadata output by `meta_parse` into `answer`: "bam_style" gives "header" and "refs",
// "vcf_style" "meta" (the "##" lines) and, while `col_headers` is empty, the column names of the
// "#CHROM" line; any other value the trimmed text as "meta" when it is not empty.
void read_metadata(std::string_view meta_parse, std::string_view output, nlohmann::json& answer,
                   std::vector<std::string>& col_headers);

// `answer` completed with the page's rows, total, page, page_size and non-empty col_headers.
nlohmann::json page_answer(nlohmann::json answer, std::string_view rows_output, std::uint64_t total,
                           const DataQuery& query, const std::vector<std::string>& col_headers);

// {"error": message}.
nlohmann::json data_error(std::string message);

// One remote command made of parts run one after another, each but the last followed by a
// boundary line that carries its exit status, so that one round trip does the work of several;
// the last part's output and status are the command's own. The first part is always the file's
// stamp, a line of its own. Only the last part's standard error is kept, apart from its output.
class CommandParts {
 public:
  explicit CommandParts(std::string_view remote_path);
  // Adds a part whose output is read back by its index (the stamp is 0).
  std::size_t add(std::string command);
  // The whole command with `last` as its final part.
  std::string command(std::string_view last) const;

  struct Part {
    std::string output;  // as the part printed it, cleaned as a command's output is
    int status = 0;
  };
  // Reads an output of command(): the parts that ran (fewer when it was cut short) and the last
  // part's standard output and error (cleaned); its output is the whole output when no boundary
  // came.
  void read(std::string_view output);
  const std::optional<Part>& part(std::size_t index) const;
  const std::string& last() const { return last_; }
  // What the last part printed on both streams, output first: the message of a failed command.
  std::string failure() const;
  std::string stamp() const;

 private:
  std::string boundary_;
  std::vector<std::string> commands_;
  std::vector<std::optional<Part>> parts_;
  std::string last_;
  std::string last_error_;
};

// Answers one request for the registered file `name` at `remote_path`: through `source` and its
// fallbacks when a plugin offers one, else through the built-in paging.
boost::asio::awaitable<nlohmann::json> answer_data(std::string name, std::string remote_path,
                                                   std::optional<DataSource> source, DataQuery query, DataRunner run,
                                                   RowCountStore cache);

// The built-in paging alone (VCF, BED, GFF and GTF/GFF3, every other extension as plain text).
boost::asio::awaitable<nlohmann::json> answer_builtin(std::string name, std::string remote_path, std::string extension,
                                                      DataQuery query, DataRunner run, RowCountStore cache);

}  // namespace brindlex
