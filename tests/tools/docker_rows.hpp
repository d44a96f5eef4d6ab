#pragma once
// Private sshd rows of the test host whose sessions cannot ask Docker, the shared engine left
// alone: no `docker` on PATH, DOCKER_HOST at a socket nobody listens on (a daemon that is down),
// DOCKER_HOST at a root-only socket (no permission); a row without `tail` on PATH, and one whose
// image commands alone cannot reach the daemon. A row's PATH without a program is a folder of
// links to the system's programs, less the one left out.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_host.hpp"

namespace brindlex::test {

struct HostRow {
  std::string name;
  std::string words;  // what Docker or the shell says there (part of it)
  std::unique_ptr<SshServer> sshd;
};

class HostRows {
 public:
  // `scratch`: a folder of the test account's for the PATH folders, removed by the caller.
  HostRows(const TestHost& host, const std::string& scratch) : host_(host) {
    auto links = [&](const std::string& name, const std::string& left_out) {
      const std::string bin = scratch + "/" + name;
      // One ln for them all (a process per link takes a minute on a loaded machine).
      auto r = host.run_as_user("mkdir -p " + quote_word(bin) + " && cd " + quote_word(bin) +
                                " && { ln -s /usr/bin/* /usr/sbin/* . 2>/dev/null; rm -f " + left_out + "; }");
      if (r.status != 0) throw std::runtime_error("links: " + r.output);
      return bin;
    };
    const std::string system = "/usr/local/bin:/usr/bin:/bin";
    // A root-only folder holding a socket nobody may connect to, and a path where none is.
    auto made = host.run_as_root(
        "d=$(mktemp -d /tmp/brindlex-sockets-XXXXXX) && chmod 755 \"$d\" && /usr/bin/python3 -c 'import socket,sys; "
        "socket.socket(socket.AF_UNIX).bind(sys.argv[1])' \"$d/docker.sock\" && chmod 600 \"$d/docker.sock\" && echo \"$d\"");
    if (made.status != 0) throw std::runtime_error("socket: " + made.output);
    sockets_ = made.output.substr(0, made.output.find('\n'));
    auto row = [&](std::string name, std::string words, const std::string& env) {
      rows_.push_back({std::move(name), std::move(words), host.start_private_sshd("SetEnv " + env)});
    };
    row("no docker", "docker: command not found", "PATH=" + links("nodocker", "docker*"));
    row("daemon down", "Cannot connect to the Docker daemon",
        "PATH=" + system + " DOCKER_HOST=unix://" + sockets_ + "/missing.sock");
    row("no permission", "permission denied", "PATH=" + system + " DOCKER_HOST=unix://" + sockets_ + "/docker.sock");
    no_tail_ = host.start_private_sshd("SetEnv PATH=" + links("notail", "tail"));
    // A `docker` first on PATH that sends the image commands to a daemon that is not there.
    const std::string wrapper = scratch + "/imageless";
    auto w = host.run_as_user(
        "real=$(PATH=" + system + "; command -v docker) && mkdir -p " + quote_word(wrapper) + " && printf '%s\\n' '#!/bin/sh' " +
        quote_word("case $1 in image|images) export DOCKER_HOST=unix://" + sockets_ + "/missing.sock;; esac") +
        " \"exec $real \\\"\\$@\\\"\" > " + quote_word(wrapper + "/docker") + " && chmod 755 " + quote_word(wrapper + "/docker"));
    if (w.status != 0) throw std::runtime_error("wrapper: " + w.output);
    imageless_ = host.start_private_sshd("SetEnv PATH=" + wrapper + ":" + system);
  }
  ~HostRows() { host_.run_as_root("rm -rf " + quote_word(sockets_)); }
  HostRows(const HostRows&) = delete;
  HostRows& operator=(const HostRows&) = delete;

  // The rows where Docker cannot be asked.
  const std::vector<HostRow>& dockerless() const { return rows_; }
  // The row without `tail`; Docker as usual.
  const SshServer& no_tail() const { return *no_tail_; }
  // The row whose `docker images` and `docker image ...` cannot reach the daemon; the rest can.
  const SshServer& imageless() const { return *imageless_; }

 private:
  const TestHost& host_;
  std::string sockets_;
  std::vector<HostRow> rows_;
  std::unique_ptr<SshServer> no_tail_, imageless_;
};

}  // namespace brindlex::test
