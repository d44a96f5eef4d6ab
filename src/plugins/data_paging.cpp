// Built-in paging of files no plugin offers a data source for: VCF, BED and GFF with their
// comment and header lines skipped, everything else as plain text lines.
#include <fmt/format.h>

#include <array>

#include "base/clean_content.hpp"
#include "plugins/data_source.hpp"

namespace brindlex {

namespace {

using json = nlohmann::json;

enum class Format { Vcf, Bed, Gff, Text };

Format format_of(std::string_view ext) {
  if (ext == "vcf") return Format::Vcf;
  if (ext == "bed") return Format::Bed;
  if (ext == "gff" || ext == "gtf" || ext == "gff3") return Format::Gff;
  return Format::Text;
}

constexpr std::array<const char*, 12> kBedColumns = {"chrom",      "chromStart", "chromEnd",   "name",
                                                     "score",      "strand",     "thickStart", "thickEnd",
                                                     "itemRgb",    "blockCount", "blockSizes", "blockStarts"};
constexpr std::array<const char*, 9> kGffColumns = {"seqid", "source", "type",  "start",     "end",
                                                    "score", "strand", "phase", "attributes"};

// Every command here reads the file as bytes: under a UTF-8 locale GNU grep takes a line that
// is not UTF-8 (a Latin-1 header, say) for binary, drops it and says so instead.
constexpr std::string_view kBytes = "LC_ALL=C ";

// The data lines of a format, as a command that prints them (the file a quoted word).
std::string data_lines(Format f, const std::string& file) {
  switch (f) {
    case Format::Bed: return fmt::format("{}grep -v -E '^#|^track|^browser' {}", kBytes, file);
    default: return fmt::format("{}grep -v '^#' {}", kBytes, file);
  }
}

std::string count_command(Format f, const std::string& file) {
  switch (f) {
    case Format::Vcf:
    case Format::Gff: return fmt::format("{}grep -c -v '^#' {}", kBytes, file);
    case Format::Bed: return fmt::format("{}grep -c -v -E '^#|^track|^browser' {}", kBytes, file);
    // sed's last line number counts a last line without a line feed, which wc -l misses.
    case Format::Text: return fmt::format("{}sed -n '$=' {}", kBytes, file);
  }
  return {};
}

// sed stops reading at the page's last line (or its first, for a window that ends before it
// starts): a page costs what reading up to it costs, not the whole file. A pipeline ends with
// sed's status, so a file that cannot be read is read alone, for grep's message and status.
std::string rows_command(Format f, const std::string& file, PageWindow w) {
  std::string script = fmt::format("{},{}p", w.start, w.end);
  if (const std::uint64_t last = std::max(w.start, w.end); last > 0) script += fmt::format(";{}q", last);
  if (f == Format::Text) return fmt::format("{}sed -n '{}' {}", kBytes, script, file);
  return fmt::format("if [ -r {0} ]; then {1} | {2}sed -n '{3}'; else {1}; fi", file, data_lines(f, file), kBytes,
                     script);
}

// What page 0 adds to the rows, read once per view of the file: VCF the "##" lines and the
// "#CHROM" names, BED as many names as its first data line has fields, GFF the nine names and
// every "#" line. Plain text adds nothing.
std::string head_command(Format f, const std::string& file) {
  switch (f) {
    case Format::Vcf:
    case Format::Gff: return fmt::format("{}grep '^#' {}", kBytes, file);
    case Format::Bed: return data_lines(f, file) + " | head -n 1";
    case Format::Text: return {};
  }
  return {};
}

json read_head(Format f, const CommandParts::Part& part) {
  json head = json::object();
  std::vector<std::string> col_headers;
  const bool ran = part.status == 0;
  if (f == Format::Vcf && ran) read_metadata("vcf_style", part.output, head, col_headers);
  if (f == Format::Bed && ran) {
    std::size_t fields = 1;
    for (char c : trim_unicode_space(part.output)) fields += c == '\t' ? 1 : 0;
    for (std::size_t i = 0; i < fields && i < kBedColumns.size(); ++i) col_headers.emplace_back(kBedColumns[i]);
  }
  if (f == Format::Gff) {
    col_headers.assign(kGffColumns.begin(), kGffColumns.end());
    if (ran) read_metadata("none", part.output, head, col_headers);
  }
  if (!col_headers.empty()) head["col_headers"] = col_headers;
  return head;
}

}  // namespace

boost::asio::awaitable<json> answer_builtin(std::string name, std::string remote_path, std::string extension,
                                            DataQuery query, DataRunner run, RowCountStore cache) {
  query.page_size = std::min(query.page_size, kMaxPageSize);
  const Format format = format_of(extension);
  const std::string file = quote_path(remote_path);
  const bool first_page = query.page == 0;
  constexpr auto none = static_cast<std::size_t>(-1);

  std::optional<std::uint64_t> total = co_await cache.get(name);
  const std::optional<FileMemo> memo = cache.memo ? co_await cache.memo(name) : std::nullopt;
  std::optional<json> head = memo ? memo->head : std::nullopt;

  // The count and the page-0 keys, when wanted, go in the same command as the rows.
  struct Wanted {
    std::size_t count = none, head = none;
  };
  auto ask = [&](CommandParts& parts, bool count, bool page_keys) {
    Wanted w;
    if (count) w.count = parts.add(count_command(format, file));
    if (page_keys && format != Format::Text) w.head = parts.add(head_command(format, file));
    if (page_keys && format == Format::Text) head = json::object();
    return w;
  };
  auto take = [&](const CommandParts& parts, Wanted w) -> boost::asio::awaitable<void> {
    if (const auto& c = parts.part(w.count); c && c->status == 0) {
      total = read_count(c->output).value_or(0);
      co_await cache.put(name, *total);
    }
    // grep's 1 (nothing found) is an answer too; a failure to read the file is not kept.
    if (const auto& h = parts.part(w.head); h && (h->status == 0 || h->status == 1)) head = read_head(format, *h);
  };

  CommandParts parts(remote_path);
  Wanted wanted = ask(parts, !total, first_page && !head);
  auto out = co_await run(parts.command(rows_command(format, file, page_window(query))));
  if (!out) co_return data_error(out.error());
  parts.read(out->output);
  co_await take(parts, wanted);
  const std::string stamp = parts.stamp();
  if (memo && !memo->stamp.empty() && !stamp.empty() && stamp != memo->stamp) {
    // The file changed since what was kept of it was read: that is read again.
    const bool recount = wanted.count == none, reread = wanted.head == none;
    if (recount) {
      if (cache.drop) co_await cache.drop(name);
      total.reset();
    }
    if (reread) head.reset();
    if (recount || (first_page && reread)) {
      CommandParts again(remote_path);
      const Wanted more = ask(again, recount, first_page && reread);
      if (auto out2 = co_await run(again.command(":"))) {
        again.read(out2->output);
        co_await take(again, more);
      }
    }
  }
  if (cache.remember) co_await cache.remember(name, FileMemo{stamp, head});
  if (out->exit_status != 0) co_return data_error(parts.failure());

  json answer = json::object();
  std::vector<std::string> col_headers;
  if (first_page && head)
    for (const auto& [key, value] : head->items()) {
      if (key == "col_headers") col_headers = value.get<std::vector<std::string>>();
      else answer[key] = value;
    }
  co_return page_answer(std::move(answer), parts.last(), total.value_or(0), query, col_headers);
}

}  // namespace brindlex
