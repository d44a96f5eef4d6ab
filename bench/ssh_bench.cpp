// Remote commands and result-file reads against `ssh` through a ControlMaster socket, on a test
// host of the benchmark's own, each case side by side in the same run (the two alternate, so load
// from other work on the machine falls on both), at each round-trip time asked for (both sides
// through the same latency relay; 0 is loopback without one):
//   - `true`: ssh_exec on a cached session;
//   - `ls -la` of a folder of 30 entries: ssh_exec, and the list_files tool, against the same `ls -la`;
//   - 64 KiB and 1 MiB ranges of a 256 MiB file through the viewer's /file route (the viewer runs
//     in this process, reached over HTTP on loopback) against the `bash -l -c 'dd …'` that reads
//     the same range;
//   - the whole file in consecutive 8 MiB ranges through /file (as a plugin reads it), and in one
//     GET without a range (the Download button), against `ssh cat` of it;
//   - the whole file by `cat` on one channel (ssh_exec_into) against the same `cat`.
// Every answer's bytes are checked against the local copy.
//   cmake --build build --target bench && sudo build/bench/bench_ssh_bench [runs] [cipher] [--rtt 0,40,100]
// With a cipher name (aes128-ctr, chacha20-poly1305@openssh.com, ...) everything runs against a
// private sshd of that test host offering only that cipher, so both sides use it. At a round-trip
// time above 0 each case runs min(runs, 20) times (at least 5).
// Needs root: it brings up a test host keyed to a directory of its own
// (tests/support/testhost/testhost.sh) and stops it after; other test hosts are not touched.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>

#include "base/platform.hpp"
#include "core/config.hpp"
#include "ssh/remote.hpp"
#include "ssh/pool.hpp"
#include "remote_bench_util.hpp"
#include "support/run_to_end.hpp"
#include "tools/file_tools.hpp"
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
namespace bhttp = boost::beast::http;
using brindlex::bench::capture;
using brindlex::bench::RemoteBench;
using brindlex::bench::run;
using brindlex::bench::side_by_side;

constexpr std::size_t kMiB = 1024 * 1024, kBigSize = 256 * kMiB;

// A private sshd of the test host offering only `cipher`: its port.
std::uint16_t cipher_server(const RemoteBench& bench, const std::string& cipher) {
  const std::string script = brindlex::quote_word(bench.script().string());
  // Started as the test host starts one, then again with a Ciphers line first.
  const std::string started = capture("bash " + script + " sshd-start " + brindlex::quote_word(bench.work()) + " 2>/dev/null").second;
  const auto line = started.substr(started.rfind('\n') + 1);
  const auto sp = line.find(' ');
  if (sp == std::string::npos) throw std::runtime_error("no private sshd: " + started);
  const std::string sshd_dir = line.substr(0, sp);
  capture("kill $(cat " + brindlex::quote_word(sshd_dir + "/sshd.pid") + ")");
  std::string config;
  {
    std::ifstream in(sshd_dir + "/sshd_config");
    config.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::ofstream(sshd_dir + "/sshd_config.cipher") << "Ciphers " << cipher << "\n" << config;
  int status = 2;
  // The port is taken until the stopped server has let go of it.
  for (int tries = 0; tries < 50 && status == 2; ++tries) {
    status = run({"bash", bench.script().string(), "sshd-run", sshd_dir + "/sshd_config.cipher", sshd_dir + "/sshd.log",
                  sshd_dir + "/sshd.pid"});
    if (status == 2) ::usleep(100'000);
  }
  if (status != 0) throw std::runtime_error(fmt::format("sshd with Ciphers {} did not start (see {}/sshd.log)", cipher, sshd_dir));
  return static_cast<std::uint16_t>(std::stoi(line.substr(sp + 1)));
}

bool same_bytes(std::string_view got, std::string_view want, std::size_t at) {
  if (got.size() == want.size() && std::memcmp(got.data(), want.data(), want.size()) == 0) return true;
  std::fprintf(stderr, "at %zu: %zu bytes for %zu, %s\n", at, got.size(), want.size(),
               got.size() == want.size() ? "different bytes" : "wrong size");
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  brindlex::platform::limit_allocator_caches();  // as the program does at start
  try {
    const auto rtts = brindlex::bench::take_rtts(argc, argv);
    const int runs = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    RemoteBench bench;
    std::uint16_t sshd_port = 0;
    if (argc > 2) {
      sshd_port = cipher_server(bench, argv[2]);
      std::printf("cipher: %s only (sshd on port %u)\n", argv[2], sshd_port);
    }
    const auto& setup = bench.link(0, sshd_port);

    // The folder list_files reads, and the file the viewer serves (random bytes, kept here too).
    const std::string work = bench.work();
    const std::string dir = bench.env("ACCOUNT_HOME") + "/t/" + fs::path(work).filename().string();
    const std::string big = dir + "/big.bin";
    std::string local(kBigSize, '\0');
    {
      std::mt19937_64 rng(29);
      for (std::size_t i = 0; i < local.size(); i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(local.data() + i, &v, 8);
      }
      std::ofstream(work + "/big.bin", std::ios::binary).write(local.data(), static_cast<std::streamsize>(local.size()));
    }
    // 28 files, with . and .. 30 entries.
    if (setup.master(fmt::format("mkdir -p '{0}/ls' && cd '{0}/ls' && for i in $(seq 1 28); do echo $i > file-$i.txt; done", dir)) != 0)
      throw std::runtime_error("cannot make the folder");
    if (setup.master("cat > '" + big + "'", work + "/big.bin") != 0) throw std::runtime_error("cannot upload the file");
    fs::remove(work + "/big.bin");

    brindlex::bench::ViewerClient::take_handoffs();
    brindlex::bench::Table table(runs);

    for (const int rtt : rtts) {
      const auto& link = bench.link(rtt, sshd_port);
      const brindlex::AppConfig cfg = bench.use(link);
      const int n = brindlex::bench::runs_at(rtt, runs);
      if (auto warm = brindlex::ssh::exec(cfg, "true"); !warm) throw std::runtime_error("ssh_exec failed: " + warm.error());
      auto master = [&](const std::string& command) { return link.master(command) == 0; };

      table.time("true", rtt, side_by_side(n, [&](int) {
        auto r = brindlex::ssh::exec(cfg, "true");
        return r && r->exit_status == 0;
      }, [&](int) { return master("true"); }));

      const std::string ls = "ls -la -- '" + dir + "/ls'";
      table.time("ls -la (30 entries), ssh_exec", rtt, side_by_side(n, [&](int) {
        auto r = brindlex::ssh::exec(cfg, ls);
        return r && r->exit_status == 0 && r->output.find("file-28.txt") != std::string::npos;
      }, [&](int) { return master(ls); }));

      brindlex::ToolSet server(cfg);
      table.time("list_files, 30 entries", rtt, side_by_side(n, [&](int) {
        auto r = tool_outcome(list_files(server, {.path = dir + "/ls"}));
        return r && !r->is_error && r->text.find("file-28.txt") != std::string::npos;
      }, [&](int) { return master(ls); }));

      // write_file of 1 MiB (the big file's start) against `cat >` of the same bytes, checked after.
      const std::string written = dir + "/written.bin", upload = work + "/written.bin";
      std::ofstream(upload, std::ios::binary).write(local.data(), static_cast<std::streamsize>(kMiB));
      table.rate("write_file 1 MiB vs cat >", rtt, 1, side_by_side(n, [&](int) {
        auto r = tool_outcome(write_file(server, {.path = written, .content = local.substr(0, kMiB)}));
        return r && !r->is_error;
      }, [&](int) { return link.master("cat > '" + written + "'", upload) == 0; }));
      if (auto same = brindlex::ssh::exec(cfg, "head -c " + std::to_string(kMiB) + " -- '" + big + "' | cmp -s - '" + written + "'");
          !same || same->exit_status != 0)
        throw std::runtime_error("write_file wrote other bytes");

      // The viewer, shown as the result tool shows a remote file, through this link.
      auto shown = brindlex::test::run_to_end(brindlex::viewer::show_files(
          {.remote_files = {{"big.bin", big, kBigSize, "application/octet-stream", true}}, .config = cfg}));
      if (!shown) throw std::runtime_error("the viewer did not start: " + shown.error());
      brindlex::bench::ViewerClient viewer(*shown);
      // Every answer is checked byte for byte as it comes (OpenSSH's output goes to /dev/null).
      auto same_as_local = [&](std::size_t from) {
        return [&, from](std::string_view piece, std::uint64_t at) {
          return same_bytes(piece, {local.data() + from + at, piece.size()}, from + at);
        };
      };
      auto range = [&](std::size_t at, std::size_t size) {
        return viewer.get_streamed("/file/big.bin", fmt::format("bytes={}-{}", at, at + size - 1),
                                   bhttp::status::partial_content, size, same_as_local(at));
      };
      for (std::size_t piece : {64 * 1024ul, kMiB}) {
        // Consecutive ranges, as a plugin reads a file.
        const std::size_t count = kBigSize / piece;
        auto at = [&](int i) { return static_cast<std::size_t>(i) % count * piece; };
        auto dd = [&](int i) {
          return "bash -l -c " + brindlex::quote_word(fmt::format(
                                     "dd status=none bs=64K iflag=skip_bytes,count_bytes skip={} count={} -- if={}",
                                     at(i), piece, brindlex::quote_word(big)));
        };
        range(0, piece);  // warm
        table.time(fmt::format("{} range through /file vs dd", piece >= kMiB ? "1 MiB" : "64 KiB"), rtt,
                   side_by_side(n, [&](int i) { return range(at(i), piece); }, [&](int i) { return master(dd(i)); }));
      }

      // The whole file, three ways against the same `cat`.
      const std::string cat = "cat -- '" + big + "'";
      const int whole_runs = std::max(3, n / 20);
      table.rate("256 MiB in 8 MiB ranges via /file vs cat", rtt, 256, side_by_side(whole_runs, [&](int) {
        for (std::size_t at = 0; at < kBigSize; at += 8 * kMiB)
          if (!range(at, 8 * kMiB)) return false;
        return true;
      }, [&](int) { return master(cat); }));
      table.rate("256 MiB in one GET of /file vs cat", rtt, 256, side_by_side(whole_runs, [&](int) {
        return viewer.get_streamed("/file/big.bin", {}, bhttp::status::ok, kBigSize, same_as_local(0));
      }, [&](int) { return master(cat); }));
      // The reader under both, without HTTP: what the viewer's own path adds is the difference.
      table.rate("256 MiB by RemoteFileReader vs cat", rtt, 256, side_by_side(whole_runs, [&](int) {
        auto reader = brindlex::remote::stream(cfg, big, 0, kBigSize);
        std::size_t at = 0;
        for (;;) {
          auto piece = brindlex::test::run_to_end(reader->next());
          if (!piece || !*piece) return piece.has_value() && at == kBigSize;
          if (!same_bytes(**piece, {local.data() + at, (*piece)->size()}, at)) return false;
          at += (*piece)->size();
        }
      }, [&](int) { return master(cat); }));
      std::string into(kBigSize, '\0');
      table.rate("256 MiB by ssh_exec_into vs cat", rtt, 256, side_by_side(whole_runs, [&](int) {
        auto r = brindlex::ssh::exec_into(cfg, cat, into);
        return r && r->exit_status == 0 && r->size == kBigSize && same_bytes(into, local, 0);
      }, [&](int) { return master(cat); }));
    }

    std::vector<double> fresh, spawn;
    for (int i = 0; i < std::max(10, runs / 10); ++i)
      fresh.push_back(brindlex::bench::time_ms([&] {
        auto a = setup.ssh_args;
        a.erase(a.end() - 2, a.end());  // without the master
        a.insert(a.end(), {setup.target, "true"});
        return run(a) == 0;
      }));
    for (int i = 0; i < std::max(10, runs / 4); ++i)
      spawn.push_back(brindlex::bench::time_ms([&] { return run({"/bin/bash", "-c", "true"}) == 0; }));
    const auto f = brindlex::bench::stats(fresh), sp = brindlex::bench::stats(spawn);
    std::printf("  (on loopback: a fresh ssh process `true` %.2f / %.2f ms; a local spawn of bash -c true %.2f / %.2f "
                "ms, part of every OpenSSH command)\n",
                f.p50_ms, f.p95_ms, sp.p50_ms, sp.p95_ms);
    table.print();
    setup.master("rm -rf -- '" + dir + "'");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
