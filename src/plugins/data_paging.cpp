// Built-in paging of files no plugin offers a data source for: VCF, BED and GFF with their
// comment and header lines skipped, everything else as plain text lines.
#include <fmt/format.h>

#include <array>

#include "core/clean_content.hpp"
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

// The data lines of a format, as a command that prints them (the file a quoted word).
std::string data_lines(Format f, const std::string& file) {
  switch (f) {
    case Format::Bed: return fmt::format("grep -v -E '^#|^track|^browser' {}", file);
    default: return fmt::format("grep -v '^#' {}", file);
  }
}

std::string count_command(Format f, const std::string& file) {
  switch (f) {
    case Format::Vcf:
    case Format::Gff: return fmt::format("grep -c -v '^#' {}", file);
    case Format::Bed: return fmt::format("grep -c -v -E '^#|^track|^browser' {}", file);
    // sed's last line number counts a last line without a line feed, which wc -l misses.
    case Format::Text: return fmt::format("sed -n '$=' {}", file);
  }
  return {};
}

std::string rows_command(Format f, const std::string& file, PageWindow w) {
  if (f == Format::Text) return fmt::format("sed -n '{},{}p' {}", w.start, w.end, file);
  return fmt::format("{} | sed -n '{},{}p'", data_lines(f, file), w.start, w.end);
}

}  // namespace

boost::asio::awaitable<json> answer_builtin(std::string name, std::string remote_path, std::string extension,
                                            DataQuery query, DataRunner run, RowCountStore cache) {
  query.page_size = std::min(query.page_size, kMaxPageSize);
  const Format format = format_of(extension);
  const std::string file = single_quoted(remote_path);

  std::uint64_t total = 0;
  if (auto cached = co_await cache.get(name)) {
    total = *cached;
  } else {
    auto out = co_await run(count_command(format, file));
    if (out && out->exit_status == 0) {
      total = read_count(out->output).value_or(0);
      co_await cache.put(name, total);
    }
  }

  json answer = json::object();
  std::vector<std::string> col_headers;
  if (query.page == 0) {
    if (format == Format::Vcf) {
      auto out = co_await run(fmt::format("grep '^#' {}", file));
      if (out && out->exit_status == 0) read_metadata("vcf_style", out->output, answer, col_headers);
    } else if (format == Format::Bed) {
      auto out = co_await run(data_lines(format, file) + " | head -1");
      if (out && out->exit_status == 0) {
        std::string_view first = trim_unicode_space(out->output);
        std::size_t fields = 1;
        for (char c : first) fields += c == '\t' ? 1 : 0;
        for (std::size_t i = 0; i < fields && i < kBedColumns.size(); ++i) col_headers.emplace_back(kBedColumns[i]);
      }
    } else if (format == Format::Gff) {
      col_headers.assign(kGffColumns.begin(), kGffColumns.end());
      auto out = co_await run(fmt::format("grep '^#' {}", file));
      // Every "#" line, directives included, as one text.
      if (out && out->exit_status == 0) read_metadata("none", out->output, answer, col_headers);
    }
  }

  auto out = co_await run(rows_command(format, file, page_window(query)));
  if (!out) co_return data_error(out.error());
  if (out->exit_status != 0) co_return data_error(std::string(trim_unicode_space(out->output)));
  co_return page_answer(std::move(answer), out->output, total, query, col_headers);
}

}  // namespace brindlex
