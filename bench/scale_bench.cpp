// How the tools' cost grows with the work, each case beside plain `ssh` through a ControlMaster
// socket reading the same information in the same run (the two alternate, so load from other
// work on the machine falls on both), at each round-trip time asked for (both sides through the
// same latency relay; 0 is loopback without one), every answer checked:
//   - list_running_pipelines at 10 and 100 runs, against one `ssh` call that prints every marker
//     and log tail and Docker's running containers;
//   - show_results' file list of a folder of 100 and 1,000 .bed files, against find + stat of the
//     200 files the list holds;
//   - show_results of a folder of 1,000 text files (the browse view), against `find | wc -l`, and
//     the viewer's /api/browse listing of it that the page then asks for, against `find -printf`;
//   - read_file of 2,000,000 bytes of text, against the `head -c` it runs; with where its time goes;
//   - list_files of a folder of 100,000 entries, against `ls -la` of it.
//   cmake --build build --target bench_scale_bench && sudo build/bench/bench_scale_bench [runs] [--rtt 0,40,100]
// At a round-trip time above 0 each case runs min(runs, 20) times (at least 5).
// Needs root: it brings up a test host keyed to a directory of its own
// (tests/support/testhost/testhost.sh) and stops it after; other test hosts are not touched.
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "core/config.hpp"
#include "base/clean_content.hpp"
#include "http/client.hpp"
#include "base/platform.hpp"
#include "ssh/pool.hpp"
#include "remote_bench_util.hpp"
#include "support/run_to_end.hpp"
#include "tools/file_tools.hpp"
#include "tools/result_tools.hpp"
#include "tools/status_tools.hpp"
#include "tools/tool_set.hpp"
#include "viewer/viewer.hpp"

namespace {

// A tool body's outcome; a failure it hands up to the tool boundary counts as an error here.
brindlex::mcp::ToolOutcome tool_outcome(brindlex::ToolSet::Outcome task) {
  auto answer = brindlex::test::run_to_end(std::move(task));
  if (!answer) return std::unexpected(brindlex::mcp::RpcError{brindlex::mcp::kInternalError, answer.error().text});
  return std::move(*answer);
}
namespace fs = std::filesystem;
using brindlex::quote_word;
using brindlex::bench::side_by_side;

// The last answer a check saw, shown when it was wrong.
std::string last_answer;

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  brindlex::platform::limit_allocator_caches();
  try {
    const auto rtts = brindlex::bench::take_rtts(argc, argv);
    const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
    brindlex::bench::RemoteBench bench;
    const auto& setup = bench.link(0);
    const std::string work = bench.work();
    const std::string dir = bench.env("ACCOUNT_HOME") + "/t/" + fs::path(work).filename().string();
    auto& settings = bench.settings;
    settings.plugins_dir = work + "/plugins";
    fs::create_directories(settings.plugins_dir + "/bed");
    std::ofstream(settings.plugins_dir + "/bed/manifest.json") << R"({"name":"bed","version":"1","extensions":["bed"]})";
    auto remote = [&](const std::string& command) {
      if (setup.plain(command).first != 0) throw std::runtime_error("setup failed: " + command);
    };

    // Everything the cases read, made once on loopback.
    for (int n : {10, 100})
      remote(fmt::format(
          "mkdir -p {0} && cd {0} && for i in $(seq 1 {1}); do r=run-$i; mkdir -p $r; "
          "printf '{{\"run_name\":\"%s\",\"image_name\":\"brindlex-p:1\",\"container_name\":\"%s-run\",\"started_at\":\"t%s\"}}' "
          "$r $r $i > $r/.brindlex-run.json; case $((i % 3)) in 0) l='3 of 3 steps (100%) done';; 1) l='Error in rule x';; "
          "*) l='rule y:';; esac; printf 'Building DAG of jobs...\\nline two\\n%s\\n' \"$l\" > $r/pipeline.log; done",
          quote_word(fmt::format("{}/runs{}/pipelines_output", dir, n)), n));
    for (int n : {100, 1000})
      remote(fmt::format("mkdir -p {0} && cd {0} && for i in $(seq 1 {1}); do printf 'chr1\\t%s\\t%s\\n' $i $((i+1)) "
                         "> r$i.bed; done",
                         quote_word(fmt::format("{}/beds{}", dir, n)), n));
    constexpr int kBrowsed = 1000;
    const std::string browsed = dir + "/browse";
    remote(fmt::format("mkdir -p {0} && cd {0} && seq -f 'notes-%04g.txt' {1} | xargs touch", quote_word(browsed), kBrowsed));
    constexpr std::size_t kTwoMB = 2'000'000;
    std::string text(kTwoMB, 'x');
    {
      std::mt19937 rng(11);
      for (std::size_t i = 0; i < text.size(); ++i) text[i] = i % 80 == 79 ? '\n' : static_cast<char>('a' + rng() % 26);
      text.back() = 'z';
      std::ofstream(work + "/two.txt", std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    const std::string two = dir + "/two.txt";
    if (setup.master("cat > " + quote_word(two), work + "/two.txt") != 0) throw std::runtime_error("cannot upload the 2 MB file");
    const std::string huge = dir + "/huge";
    remote("mkdir -p " + quote_word(huge) + " && cd " + quote_word(huge) +
           " && seq -f 'sample-%06g.bed' 1 100000 | xargs touch");
    const std::string huge_ls = "ls -la -- " + quote_word(huge);
    const std::string huge_listing = setup.plain(huge_ls).second;

    brindlex::bench::ViewerClient::take_handoffs();
    brindlex::bench::Table table(runs);

    for (const int rtt : rtts) {
      const auto& link = bench.link(rtt);
      const int n_runs = brindlex::bench::runs_at(rtt, runs);
      auto plain = [&](const std::string& command) { return link.plain(command); };
      auto use = [&] { return bench.use(link); };
      const brindlex::AppConfig cfg = use();
      brindlex::ToolSet server(cfg);
      if (auto warm = brindlex::ssh::exec(cfg, "true"); !warm) throw std::runtime_error("ssh_exec failed: " + warm.error());

      // ---- list_running_pipelines: runs whose logs end completed, failed and stopped ----
      for (int n : {10, 100}) {
        const std::string ws = fmt::format("{}/runs{}", dir, n);
        const std::string base = ws + "/pipelines_output";
        settings.repo_path = ws;
        use();
        auto ours = [&](int) {
          auto r = tool_outcome(list_running_pipelines(server));
          last_answer = r ? r->text : r.error().message;
          return r && !r->is_error && r->text.starts_with(fmt::format("Pipeline runs ({}):", n)) &&
                 count_of(r->text, "[COMPLETED]") == static_cast<std::size_t>(n / 3) &&
                 count_of(r->text, "[FAILED]") == static_cast<std::size_t>((n + 2) / 3) &&
                 count_of(r->text, "[STOPPED]") == static_cast<std::size_t>(n - n / 3 - (n + 2) / 3);
        };
        const std::string loop = "for f in " + quote_word(base) +
                                 "/*/.brindlex-run.json; do cat \"$f\"; echo; tail -3 \"${f%/*}/pipeline.log\"; done; "
                                 "docker ps --filter 'name=-run' --format '{{.Names}} {{.Status}}'";
        auto theirs = [&](int) {
          auto [rc, out] = plain(loop);
          return rc == 0 && count_of(out, "\"run_name\"") == static_cast<std::size_t>(n);
        };
        table.time(fmt::format("list_running_pipelines, {} runs", n), rtt, side_by_side(n_runs, ours, theirs));
      }

      // ---- show_results' file list: .bed files need a reference, so the list sizes them ----
      for (int n : {100, 1000}) {
        const std::string beds = fmt::format("{}/beds{}", dir, n);
        const std::size_t shown = std::min(n, 200);
        const std::string header = n > 200 ? fmt::format("Displaying 200 file(s); {} more not shown:", n - 200)
                                           : fmt::format("Displaying {} file(s):", n);
        const std::regex line(R"(\n  r(\d+)\.bed \((\d+) bytes, server-side\))");
        auto ours = [&](int) {
          auto r = tool_outcome(show_results(
              server, {.path = beds, .filter = std::nullopt, .reference = "none", .pipeline_viewer = std::nullopt}));
          last_answer = r ? r->text : r.error().message;
          if (!r || r->is_error || r->text.find(header) == std::string::npos) return false;
          std::size_t right = 0;
          for (std::sregex_iterator it(r->text.begin(), r->text.end(), line), e; it != e; ++it) {
            const long i = std::stol((*it)[1]);
            right += std::stoul((*it)[2]) == fmt::format("chr1\t{}\t{}\n", i, i + 1).size();
          }
          return right == shown;
        };
        const std::string listing = "find " + quote_word(beds) + " -type f | head -200 | xargs -d '\\n' stat -c '%s %n'";
        auto theirs = [&](int) {
          auto [rc, out] = plain(listing);
          return rc == 0 && count_of(out, ".bed") == shown;
        };
        table.time(fmt::format("show_results file list, {} .bed", n), rtt, side_by_side(n_runs, ours, theirs));
      }

      // ---- show_results of a folder: the browse view, then the listing the page asks for ----
      {
        std::string url;
        auto ours = [&](int) {
          auto r = tool_outcome(show_results(
              server, {.path = browsed, .filter = std::nullopt, .reference = std::nullopt, .pipeline_viewer = std::nullopt}));
          last_answer = r ? r->text : r.error().message;
          const std::string opened = "Opened the output directory browser in your browser: ";
          if (!r || r->is_error || !r->text.starts_with(opened)) return false;
          url = r->text.substr(opened.size(), r->text.find('\n') - opened.size());
          return true;
        };
        const std::string count = "find " + quote_word(browsed) + " -mindepth 1 | wc -l";
        auto theirs = [&](int) {
          auto [rc, out] = plain(count);
          return rc == 0 && out == std::to_string(kBrowsed);
        };
        table.time(fmt::format("show_results, browse view of {} files", kBrowsed), rtt, side_by_side(n_runs, ours, theirs));

        brindlex::bench::ViewerClient viewer(url);
        const std::string query = "/api/browse?dir=" + brindlex::percent_encode(browsed);
        auto listed = [&](int) {
          auto r = viewer.get(query);
          last_answer = r.body().substr(0, 2000);
          const auto body = nlohmann::json::parse(r.body(), nullptr, false);
          if (r.result_int() != 200 || !body.is_object() || !body["entries"].is_array()) return false;
          const auto& entries = body["entries"];
          return entries.size() == kBrowsed && entries.front()["name"] == "notes-0001.txt" &&
                 entries.back()["name"] == fmt::format("notes-{:04}.txt", kBrowsed);
        };
        const std::string printf_listing = "find " + quote_word(browsed) + " -mindepth 1 -maxdepth 1 -printf '%f/%Y/%s\\0'";
        auto found = [&](int) {
          auto [rc, out] = plain(printf_listing);
          return rc == 0 && count_of(out, std::string_view("\0", 1)) == kBrowsed;
        };
        table.time(fmt::format("/api/browse of the {} files vs find -printf", kBrowsed), rtt,
                   side_by_side(n_runs, listed, found));
      }

      // ---- read_file of 2,000,000 bytes ----
      {
        settings.repo_path = dir + "/ws";  // the input directory lies elsewhere: the consent check has to ask the host
        use();
        // What read_file runs to read a file: up to its limit and one byte more.
        const std::string head = "head -c 2097153 -- " + quote_word(two);
        // A large text comes back as the answer's JSON string, escaped as it arrived.
        const std::string escaped = nlohmann::json(text).dump();
        auto ours = [&](int) {
          auto r = tool_outcome(read_file(server, {.path = two, .confirm_read = std::nullopt}));
          return r && !r->is_error && r->text == (r->text_is_json ? escaped : text);
        };
        auto theirs = [&](int) {
          auto [rc, out] = plain(head);
          return rc == 0 && out == text;
        };
        table.time("read_file, 2,000,000 bytes vs head -c", rtt, side_by_side(n_runs, ours, theirs));

        // Where the time goes: the command alone, then with the output cleaned, and a round trip.
        auto bare = [&](int) {
          auto r = brindlex::ssh::exec(cfg, head);
          return r && r->output.size() == kTwoMB;
        };
        auto cleaned = [&](int) {
          auto r = brindlex::ssh::exec(cfg, head);
          return r && brindlex::clean_content(r->output).size() == kTwoMB;
        };
        table.time("  of which: ssh_exec of head -c", rtt, side_by_side(n_runs, bare, theirs));
        table.time("  of which: ssh_exec + clean_content", rtt, side_by_side(n_runs, cleaned, theirs));
        auto round_trip = [&](int) {
          auto r = brindlex::ssh::exec(cfg, "true");
          return r && r->exit_status == 0;
        };
        table.time("  a round trip (true)", rtt, side_by_side(n_runs, round_trip, [&](int) { return plain("true").first == 0; }));
      }

      // ---- list_files of 100,000 entries ----
      {
        const std::size_t lines = count_of(huge_listing, "\n") + 1;
        const std::regex note(R"(\n\n\((\d+) more entries not shown: the answer stops at 2 MB\)$)");
        auto ours = [&](int) {
          auto r = tool_outcome(list_files(server, {.path = huge}));
          std::smatch m;
          if (!r || r->is_error || !std::regex_search(r->text, m, note)) return false;
          const std::string shown = r->text.substr(0, static_cast<std::size_t>(m.position(0)));
          return huge_listing.compare(0, shown.size(), shown) == 0 &&
                 count_of(shown, "\n") + 1 + std::stoul(m[1].str()) == lines;
        };
        auto theirs = [&](int) {
          auto [rc, out] = plain(huge_ls);
          return rc == 0 && out.size() == huge_listing.size();
        };
        table.time("list_files, 100,000 entries", rtt, side_by_side(n_runs, ours, theirs));
      }
    }

    // The steps done here on read_file's output, by themselves: no round trip in them.
    const std::string encoded = brindlex::base64_encode(text);
    auto local_ms = [&](const std::function<std::size_t()>& step) {
      std::vector<double> ms;
      for (int i = 0; i < 20; ++i) ms.push_back(brindlex::bench::time_ms([&] { return step() == kTwoMB; }));
      return brindlex::bench::stats(ms).p50_ms;
    };
    std::printf("  local steps on 2 MB: UTF-8 check %.2f ms, clean_content %.2f ms, base64 decode of the same %.2f ms\n",
                local_ms([&] { return brindlex::decode_text(text, "utf-8").size(); }),
                local_ms([&] { return brindlex::clean_content(text).size(); }),
                local_ms([&] { return brindlex::base64_decode(encoded)->size(); }));
    table.print();
    remote("rm -rf -- " + quote_word(dir));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n%s\n", e.what(), last_answer.substr(0, 2000).c_str());
    return 1;
  }
  return 0;
}
