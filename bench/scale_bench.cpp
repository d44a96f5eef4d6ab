// How the tools' cost grows with the work, each case beside plain `ssh` through a ControlMaster
// socket reading the same information in the same run (the two alternate, so load from other
// work on the machine falls on both), every answer checked:
//   - list_running_pipelines at 10 and 100 runs, against one loop that prints every marker and
//     log tail and Docker's running containers;
//   - show_results' file list of a folder of 100 and 1,000 .bed files, against find + stat of the
//     200 files the list holds;
//   - read_file of a 2 MB text file, against `cat`; with where read_file's time goes;
//   - list_files of a folder of 100,000 entries, against `ls -la` of it.
//   cmake --build build --target bench_scale_bench && sudo build/bench/bench_scale_bench [runs]
// Needs root: it brings up a test host keyed to a directory of its own
// (tests/support/testhost/testhost.sh) and stops it after; other test hosts are not touched.
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/clean_content.hpp"
#include "core/http_client.hpp"
#include "core/config.hpp"
#include "core/platform.hpp"
#include "core/shell_escape.hpp"
#include "core/ssh.hpp"
#include "support/run_to_end.hpp"
#include "tools/file_tools.hpp"
#include "tools/result_tools.hpp"
#include "tools/status_tools.hpp"
#include "tools/tool_set.hpp"
#include "viewer/viewer.hpp"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using brindlex::quote_word;

// stdout of a local shell command line, trailing line feeds dropped; the exit status.
std::pair<int, std::string> capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, out};
  std::array<char, 65536> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int st = ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

struct Stats {
  double p50_ms = 0, p95_ms = 0;
};

Stats stats(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

double time_ms(const std::function<bool()>& once) {
  auto t0 = Clock::now();
  if (!once()) throw std::runtime_error("an answer was wrong");
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::pair<Stats, Stats> side_by_side(int runs, const std::function<bool()>& ours, const std::function<bool()>& theirs) {
  std::vector<double> a, b;
  for (int i = 0; i < runs; ++i) {
    try {
      a.push_back(time_ms(ours));
    } catch (const std::runtime_error&) {
      throw std::runtime_error("our answer was wrong");
    }
    b.push_back(time_ms(theirs));
  }
  return {stats(a), stats(b)};
}

// The last answer a check saw, shown when it was wrong.
std::string last_answer;

void report(const std::string& what, const std::pair<Stats, Stats>& s, double target) {
  const double ratio = s.first.p50_ms / s.second.p50_ms;
  std::printf("  %-36s %8.1f / %8.1f   %8.1f / %8.1f   %5.2fx", what.c_str(), s.first.p50_ms, s.first.p95_ms,
              s.second.p50_ms, s.second.p95_ms, ratio);
  if (target > 0) std::printf("  (target <= %.1fx: %s)", target, ratio <= target ? "met" : "NOT met");
  std::printf("\n");
  std::fflush(stdout);
}

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  brindlex::platform::limit_allocator_caches();
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  const fs::path script = fs::path(__FILE__).parent_path().parent_path() / "tests/support/testhost/testhost.sh";

  std::string work = (fs::temp_directory_path() / "brindlex-bench-XXXXXX").string();
  if (!::mkdtemp(work.data())) return 1;
  ::setenv("HOME", work.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (work + "/.config").c_str(), 1);
  const std::string env_file = capture("bash '" + script.string() + "' up '" + work + "'").second;
  std::map<std::string, std::string> env;
  {
    std::ifstream in(env_file);
    for (std::string line; std::getline(in, line);)
      if (auto eq = line.find('='); eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (env["PORT"].empty()) {
    std::fprintf(stderr, "test host did not come up (run as root)\n");
    return 1;
  }
  const std::string target = env["ACCOUNT_USER"] + "@127.0.0.1";
  const std::string ctl = work + "/ctl";
  const std::string ssh = fmt::format(
      "ssh -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o IdentitiesOnly=yes "
      "-o LogLevel=ERROR -i {} -p {} -S {} {}",
      quote_word(env["KEY"]), env["PORT"], quote_word(ctl), target);
  // A command through the master: its output, or empty on failure.
  auto plain = [&](const std::string& command) { return capture(ssh + " " + quote_word(command) + " 2>/dev/null"); };
  const std::string dir = env["ACCOUNT_HOME"] + "/t/" + fs::path(work).filename().string();
  auto end = [&] {
    capture(ssh + " -O exit 2>/dev/null");
    capture("bash '" + script.string() + "' down '" + work + "' 2>&1");
    fs::remove_all(work);
  };
  auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    end();
    return 1;
  };
  try {
    brindlex::AppConfig cfg;
    cfg.ssh_host = "127.0.0.1";
    cfg.ssh_port = static_cast<std::uint16_t>(std::stoi(env["PORT"]));
    cfg.ssh_user = env["ACCOUNT_USER"];
    cfg.ssh_auth = brindlex::SshAuth::key(env["KEY"]);
    cfg.plugins_dir = work + "/plugins";
    fs::create_directories(cfg.plugins_dir + "/bed");
    std::ofstream(cfg.plugins_dir + "/bed/manifest.json") << R"({"name":"bed","version":"1","extensions":["bed"]})";
    auto save = [&] {
      if (auto saved = cfg.save(); !saved) throw std::runtime_error("cannot save settings: " + saved.error());
    };
    save();
    auto remote = [&](const std::string& command) {
      auto r = brindlex::ssh_exec(cfg, command);
      if (!r || r->exit_status != 0) throw std::runtime_error("setup failed: " + command);
    };
    remote("true");
    capture(fmt::format("ssh -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                        "-o IdentitiesOnly=yes -o LogLevel=ERROR -i {} -p {} -M -S {} -o ControlPersist=yes -fN {}",
                        quote_word(env["KEY"]), env["PORT"], quote_word(ctl), target));
    brindlex::viewer::set_browser_opener([](const std::string&) -> brindlex::Result<void> { return {}; });
    brindlex::ToolSet server(cfg);

    std::printf("ours / ssh through a ControlMaster socket, p50 / p95 in ms, %d runs each\n", runs);
    std::printf("  %-36s %19s   %19s   %s\n", "", "ours", "ControlMaster", "ratio of p50");

    // ---- list_running_pipelines: runs whose logs end completed, failed and stopped ----
    for (int n : {10, 100}) {
      const std::string ws = fmt::format("{}/runs{}", dir, n);
      const std::string base = ws + "/pipelines_output";
      remote(fmt::format(
          "mkdir -p {0} && cd {0} && for i in $(seq 1 {1}); do r=run-$i; mkdir -p $r; "
          "printf '{{\"run_name\":\"%s\",\"image_name\":\"brindlex-p:1\",\"container_name\":\"%s-run\",\"started_at\":\"t%s\"}}' "
          "$r $r $i > $r/.brindlex-run.json; case $((i % 3)) in 0) l='3 of 3 steps (100%) done';; 1) l='Error in rule x';; "
          "*) l='rule y:';; esac; printf 'Building DAG of jobs...\\nline two\\n%s\\n' \"$l\" > $r/pipeline.log; done",
          quote_word(base), n));
      cfg.repo_path = ws;
      save();
      auto ours = [&] {
        auto r = brindlex::test::run_to_end(list_running_pipelines(server));
        last_answer = r ? r->text : r.error().message;
        return r && !r->is_error && r->text.starts_with(fmt::format("Pipeline runs ({}):", n)) &&
               count_of(r->text, "[COMPLETED]") == static_cast<std::size_t>(n / 3) &&
               count_of(r->text, "[FAILED]") == static_cast<std::size_t>((n + 2) / 3) &&
               count_of(r->text, "[STOPPED]") == static_cast<std::size_t>(n - n / 3 - (n + 2) / 3);
      };
      const std::string loop = "for f in " + quote_word(base) +
                               "/*/.brindlex-run.json; do cat \"$f\"; echo; tail -3 \"${f%/*}/pipeline.log\"; done; "
                               "docker ps --filter 'name=-run' --format '{{.Names}} {{.Status}}'";
      auto theirs = [&] {
        auto [rc, out] = plain(loop);
        return rc == 0 && count_of(out, "\"run_name\"") == static_cast<std::size_t>(n);
      };
      report(fmt::format("list_running_pipelines, {} runs", n), side_by_side(runs, ours, theirs), 3);
    }

    // ---- show_results' file list: .bed files need a reference, so the list sizes them ----
    for (int n : {100, 1000}) {
      const std::string beds = fmt::format("{}/beds{}", dir, n);
      remote(fmt::format("mkdir -p {0} && cd {0} && for i in $(seq 1 {1}); do printf 'chr1\\t%s\\t%s\\n' $i $((i+1)) "
                         "> r$i.bed; done",
                         quote_word(beds), n));
      const std::size_t shown = std::min(n, 200);
      const std::string header = n > 200 ? fmt::format("Displaying 200 file(s); {} more not shown:", n - 200)
                                         : fmt::format("Displaying {} file(s):", n);
      const std::regex line(R"(\n  r(\d+)\.bed \((\d+) bytes, server-side\))");
      auto ours = [&] {
        auto r = brindlex::test::run_to_end(
            show_results(server, {.path = beds, .filter = std::nullopt, .reference = "none", .pipeline_viewer = std::nullopt}));
        if (!r || r->is_error || r->text.find(header) == std::string::npos) return false;
        std::size_t right = 0;
        for (std::sregex_iterator it(r->text.begin(), r->text.end(), line), e; it != e; ++it) {
          const long i = std::stol((*it)[1]);
          right += std::stoul((*it)[2]) == fmt::format("chr1\t{}\t{}\n", i, i + 1).size();
        }
        return right == shown;
      };
      const std::string listing = "find " + quote_word(beds) +
                                  " -type f | head -200 | xargs -d '\\n' stat -c '%s %n'";
      auto theirs = [&] {
        auto [rc, out] = plain(listing);
        return rc == 0 && count_of(out, ".bed") == shown;
      };
      report(fmt::format("show_results file list, {} .bed", n), side_by_side(runs, ours, theirs), 0);
    }

    // ---- read_file of 2 MB ----
    constexpr std::size_t kTwoMB = 2'000'000;
    std::string text(kTwoMB, 'x');
    {
      std::mt19937 rng(11);
      for (std::size_t i = 0; i < text.size(); ++i) text[i] = i % 80 == 79 ? '\n' : static_cast<char>('a' + rng() % 26);
      text.back() = 'z';
      std::ofstream(work + "/two.txt", std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    const std::string two = dir + "/two.txt";
    const std::string encoded = brindlex::base64_encode(text);
    if (capture(ssh + " " + quote_word("cat > " + quote_word(two)) + " < " + quote_word(work + "/two.txt")).first != 0)
      return fail("cannot upload the 2 MB file");
    {
      cfg.repo_path = dir + "/ws";  // the input directory lies elsewhere: the consent check has to ask the host
      save();
      auto ours = [&] {
        auto r = brindlex::test::run_to_end(read_file(server, {.path = two, .confirm_read = std::nullopt}));
        return r && !r->is_error && r->text == text;
      };
      auto theirs = [&] {
        auto [rc, out] = plain("cat " + quote_word(two));
        return rc == 0 && out == text;
      };
      report("read_file, 2 MB", side_by_side(runs, ours, theirs), 1.5);

      // Where the time goes: the command alone, then with the output cleaned.
      const std::string head = "head -c 2097153 -- " + quote_word(two);
      auto bare = [&] {
        auto r = brindlex::ssh_exec(cfg, head);
        return r && r->output.size() == kTwoMB;
      };
      auto cleaned = [&] {
        auto r = brindlex::ssh_exec(cfg, head);
        return r && brindlex::clean_content(r->output).size() == kTwoMB;
      };
      report("  of which: ssh_exec of head -c", side_by_side(runs, bare, theirs), 0);
      report("  of which: ssh_exec + clean_content", side_by_side(runs, cleaned, theirs), 0);
      auto round_trip = [&] {
        auto r = brindlex::ssh_exec(cfg, "true");
        return r && r->exit_status == 0;
      };
      auto plain_true = [&] { return plain("true").first == 0; };
      report("  a round trip (true)", side_by_side(runs, round_trip, plain_true), 0);
      // The steps done here on the output, by themselves.
      auto local_ms = [&](const std::function<std::size_t()>& step) {
        std::vector<double> ms;
        for (int i = 0; i < 20; ++i) ms.push_back(time_ms([&] { return step() == kTwoMB; }));
        return stats(ms).p50_ms;
      };
      std::printf("  %-36s UTF-8 check %.2f ms, clean_content %.2f ms, base64 decode of the same %.2f ms\n",
                  "  local steps on 2 MB:", local_ms([&] { return brindlex::decode_text(text, "utf-8").size(); }),
                  local_ms([&] { return brindlex::clean_content(text).size(); }),
                  local_ms([&] { return brindlex::base64_decode(encoded)->size(); }));
    }

    // ---- list_files of 100,000 entries ----
    {
      const std::string huge = dir + "/huge";
      remote("mkdir -p " + quote_word(huge) + " && cd " + quote_word(huge) +
             " && seq -f 'sample-%06g.bed' 1 100000 | xargs touch");
      const std::string ls = "ls -la -- " + quote_word(huge);
      const auto whole = plain(ls).second;
      const std::size_t lines = count_of(whole, "\n") + 1;
      const std::regex note(R"(\n\n\((\d+) more entries not shown: the answer stops at 2 MB\)$)");
      std::size_t answer_size = 0;
      auto ours = [&] {
        auto r = brindlex::test::run_to_end(list_files(server, {.path = huge}));
        std::smatch m;
        if (!r || r->is_error || !std::regex_search(r->text, m, note)) return false;
        answer_size = r->text.size();
        const std::string shown = r->text.substr(0, static_cast<std::size_t>(m.position(0)));
        return whole.compare(0, shown.size(), shown) == 0 &&
               count_of(shown, "\n") + 1 + std::stoul(m[1].str()) == lines;
      };
      auto theirs = [&] {
        auto [rc, out] = plain(ls);
        return rc == 0 && out.size() == whole.size();
      };
      report("list_files, 100,000 entries", side_by_side(runs, ours, theirs), 0);
      std::printf("  %-36s answer %.2f MiB of a %.2f MiB listing\n", "", answer_size / 1048576.0,
                  whole.size() / 1048576.0);
    }

    remote("rm -rf -- " + quote_word(dir));
  } catch (const std::exception& e) {
    return fail(std::string(e.what()) + "\n" + last_answer.substr(0, 2000));
  }
  end();
  return 0;
}
