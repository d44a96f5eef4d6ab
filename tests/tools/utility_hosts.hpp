#pragma once
// The command texts the tools send, run on this machine under /bin/sh as two kinds of analysis
// machine would run them: one with GNU's utilities, one with BusyBox's head, find, stat, xargs,
// sort, sed and grep first on PATH (as on Alpine and other BusyBox-based hosts). Both under a
// UTF-8 locale and a clean environment. The answer comes back as the SSH layer hands it over:
// standard output, then standard error after a line feed, invalid UTF-8 replaced, cleaned.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clean_content.hpp"
#include "http/client.hpp"  // decode_text
#include "ssh/pool.hpp"          // RemoteOutput
#include "support/test_host.hpp"  // run_local, quote_word

namespace brindlex::test {

class UtilityHosts {
 public:
  struct Host {
    std::string name;
    std::string path;   // PATH on that host
    std::string shell;  // what runs the commands, /bin/sh when empty
  };

  UtilityHosts() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brindlex-utilities-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    scratch_ = tmpl;
    std::filesystem::path busybox = "/usr/bin/busybox";
    if (!std::filesystem::exists(busybox)) busybox = "/bin/busybox";
    if (!std::filesystem::exists(busybox)) throw std::runtime_error("busybox is not installed (scripts/install-deps)");
    const auto links = scratch_ / "busybox";
    std::filesystem::create_directory(links);
    for (const char* name : {"head", "find", "stat", "xargs", "sort", "sed", "grep"})
      std::filesystem::create_symlink(busybox, links / name);
    const std::string system = "/usr/local/bin:/usr/bin:/bin";
    hosts_ = {{"gnu", system, ""}, {"busybox", links.string() + ":" + system, ""}};
  }
  ~UtilityHosts() {
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
  }
  UtilityHosts(const UtilityHosts&) = delete;
  UtilityHosts& operator=(const UtilityHosts&) = delete;

  const std::vector<Host>& hosts() const { return hosts_; }

  // Hosts with BusyBox alone on PATH: Alpine-like (every applet, its sh running the commands; no
  // bash, no GNU utility), and a chroot's that lacks tail, tr and xargs, under dash (BusyBox's sh
  // would run its own applets where a chroot's, without /proc, cannot).
  std::vector<Host> busybox_only_hosts() const {
    std::vector<Host> out;
    for (const auto& [name, missing] : {std::pair<std::string, std::vector<std::string>>{"alpine", {}},
                                        {"chroot", {"tail", "tr", "xargs"}}}) {
      const auto links = scratch_ / ("only-" + name);
      if (!std::filesystem::exists(links)) {
        std::filesystem::create_directory(links);
        std::string skip;
        for (const auto& m : missing) skip += m + "|";
        run_local("for a in $(/usr/bin/busybox --list); do case \"|" + skip + "\" in *\"|$a|\"*) ;; *) ln -s /usr/bin/busybox " +
                  quote_word(links.string()) + "/\"$a\" ;; esac; done");
      }
      out.push_back({name, links.string(), name == "alpine" ? (links / "sh").string() : std::string()});
    }
    return out;
  }

  // hosts() and busybox_only_hosts().
  std::vector<Host> every_userland() const {
    auto all = hosts_;
    for (auto& h : busybox_only_hosts()) all.push_back(std::move(h));
    return all;
  }

  // A fresh folder for a test's files, removed with the rest.
  std::string fixture(const std::string& name) const {
    const auto dir = scratch_ / name;
    std::filesystem::create_directories(dir);
    return dir.string();
  }

  // Runs `command` in `dir` with `input` on its standard input, under `shell` -c.
  RemoteOutput run(const Host& host, const std::string& command, const std::string& dir,
                   const std::string& input = "", const std::string& shell_in = "") const {
    const std::string shell = !shell_in.empty() ? shell_in : !host.shell.empty() ? host.shell : "/bin/sh";
    const auto in = scratch_ / "in", out = scratch_ / "out", err = scratch_ / "err";
    std::ofstream(in, std::ios::binary) << input;
    const auto ran = run_local("cd " + quote_word(dir) + " && env -i PATH=" + quote_word(host.path) + " HOME=" +
                               quote_word(dir) + " LANG=C.UTF-8 " + quote_word(shell) + " -c " +
                               quote_command(command) + " <" + quote_word(in.string()) + " >" +
                               quote_word(out.string()) + " 2>" + quote_word(err.string()));
    const std::string o = slurp(out), e = slurp(err);
    const std::string joined = e.empty() ? o : o.empty() ? e : o + "\n" + e;
    return RemoteOutput{clean_content(decode_text(joined, "utf-8")), ran.status};
  }

 private:
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }

  std::filesystem::path scratch_;
  std::vector<Host> hosts_;
};

}  // namespace brindlex::test
