/*
 * Turns a host name, port and user into the list of SSH hops that leads there, nearest hop first
 * and the target last. The settings of each hop come from `ssh -G` when an ssh program is on the
 * PATH and from the configuration reader here otherwise; both routes fill a Destination and end in
 * the same expansion step. Jump hosts are resolved by recursion, each as a destination of its own.
 * A process-wide cache under a mutex keeps finished chains for a short time and drops them when a
 * configuration file changes. Names are checked before any configuration is read, because they can
 * end up inside a proxy command.
 */
#include "ssh/destination.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "base/platform.hpp"

extern char** environ;

namespace brindlex::ssh {

namespace fs = std::filesystem;

namespace {


// The home directory in the password database, whatever $HOME says; empty when the account has no
// entry. Callers compare it with the home in use to notice a redirected $HOME.
std::string account_home() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return {};
}

// The password database comes first, so $USER counts only for an account without an entry there.
std::string account_name() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
  if (const char* u = std::getenv("USER")) return u;
  return {};
}

// Only a bare `~` and a leading `~/` are replaced; a path such as `~bob/key` comes back unchanged.
std::string expand_home(std::string path, const fs::path& home) {
  if (path == "~") return home.string();
  if (path.starts_with("~/")) return (home / path.substr(2)).string();
  return path;
}

// OpenSSH's tokens in IdentityFile, CertificateFile and ProxyCommand.
std::string expand_tokens(std::string_view text, const std::string& host, std::uint16_t port, const std::string& user,
                          const std::string& name, const fs::path& home) {
  // One pass from left to right: inserted text is not scanned again, so a `%` inside a host or
  // user name stays as it is. With host "db" and port 22, "%h:%p" becomes "db:22".
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A lone `%` at the very end has no letter after it and is copied, which also keeps text[++i]
    // below within range.
    if (text[i] != '%' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case 'h': out += host; break;
      case 'p': out += std::to_string(port); break;
      case 'r': out += user; break;
      case 'n': out += name; break;
      case 'd': out += home.string(); break;
      case 'u': out += account_name(); break;
      case '%': out += '%'; break;
      // An unknown token keeps its percent sign, so it reaches the user of the text unaltered.
      default: out += '%', out += text[i];
    }
  }
  return out;
}

// Words of a configuration line: white space or one '=' between keyword and arguments,
// double quotes grouping.
std::vector<std::string> words(std::string_view line) {
  // "Port=22" gives "Port" and "22", while "SetEnv A=b" gives "SetEnv" and "A=b": `first` lets '='
  // separate only around the keyword.
  std::vector<std::string> out;
  std::size_t i = 0;
  bool first = true;
  while (i < line.size()) {
    while (i < line.size() && (std::isspace(static_cast<unsigned char>(line[i])) || (first && line[i] == '='))) ++i;
    // A '#' opens a comment only where a word would begin; inside a word, as in "a#b", it is an
    // ordinary character.
    if (i >= line.size() || line[i] == '#') break;
    std::string word;
    if (line[i] == '"') {
      ++i;
      while (i < line.size() && line[i] != '"') word += line[i++];
      // Steps over the closing quote. Without one the word has run to the end of the line and
      // there is nothing to step over. An empty pair of quotes still yields an empty word.
      if (i < line.size()) ++i;
    } else {
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])) && !(first && line[i] == '='))
        word += line[i++];
    }
    out.push_back(std::move(word));
    if (first && i < line.size()) {
      // "Keyword = value" and "Keyword=value" alike.
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i < line.size() && line[i] == '=') ++i;
    }
    first = false;
  }
  return out;
}

// A Host line's patterns against the name as given (case counts, as in OpenSSH): any positive
// match and no negated one.
bool host_matches(const std::vector<std::string>& patterns, const std::string& name) {
  // A negated match ends the search at once, wherever it stands in the line: "* !db" refuses "db"
  // although `*` matched first. A line with nothing but negated patterns can therefore match no
  // name.
  bool any = false;
  for (const auto& p : patterns) {
    const bool negated = p.starts_with('!');
    if (wildcard_match(std::string_view(p).substr(negated ? 1 : 0), name)) {
      if (negated) return false;
      any = true;
    }
  }
  return any;
}

// The files an Include line names, relative ones beside the user's or the system's file.
std::vector<fs::path> included(const ConfigSource& source, const std::string& pattern, bool user_file) {
  // `~` is expanded before the test for an absolute path, or "~/x" would be taken as relative.
  std::string p = expand_home(pattern, source.home);
  if (!p.starts_with('/')) p = (user_file ? source.home / ".ssh" / p : source.system_file.parent_path() / p).string();
  std::vector<fs::path> out;
  // Zeroed so that globfree can be called whatever glob returned. The matches come sorted, which
  // matters because the first value read wins; a pattern without a match gives an empty list.
  glob_t g{};
  if (::glob(p.c_str(), 0, nullptr, &g) == 0)
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  ::globfree(&g);
  return out;
}

// Gathers the raw text of the settings that apply to one name; read_config turns them into numbers
// and flags afterwards. An unset optional means that no active line named the keyword, which is
// how defaults are told from given values. The source is held by reference and must outlive the
// reader.
struct Reader {
  Reader(const ConfigSource& from, std::string host) : source(from), name(std::move(host)) {}
  const ConfigSource& source;
  std::string name;
  // First value wins, as in OpenSSH; multi-valued keys gather.
  std::optional<std::string> hostname, user, port, identities_only, proxy_jump, proxy_command, connect_timeout,
      alive_interval, alive_count, strict_host_keys, host_key_alias, hash_known_hosts;
  std::optional<std::vector<std::string>> user_known, global_known;
  std::vector<std::string> identity_files, certificate_files;
  // How many files are open one inside another through Include lines.
  int depth = 0;

  void file(const fs::path& path, bool user_file) {
    // Ends an Include cycle: the outermost file runs at depth 0, so at most 17 files are nested,
    // and deeper ones are passed over without an error.
    if (depth > 16) return;
    std::ifstream in(path);
    if (!in) return;
    ++depth;
    // Lines before the first Host or Match apply to every name. The flag belongs to this call, so
    // a Host line in an included file does not change which block the including file is in.
    bool active = true;
    std::string line;
    while (std::getline(in, line)) {
      auto w = words(line);
      if (w.empty()) continue;
      const std::string key = ascii_lower(w[0]);
      // Arguments only, without the keyword; the patterns of a Host line are passed on in this
      // form.
      std::vector<std::string> args(w.begin() + 1, w.end());
      if (key == "host") {
        active = host_matches(args, name);
        continue;
      }
      if (key == "match") {
        // Only "Match all" is evaluated; other criteria need OpenSSH itself.
        active = args.size() == 1 && ascii_lower(args[0]) == "all";
        continue;
      }
      // Must come after Host and Match, which have to be seen in inactive blocks too. It also
      // guarantees that set and its args[0] have at least one argument.
      if (!active || args.empty()) continue;
      if (key == "include") {
        // Read in place, so values from the included file come before the lines that follow here
        // and win over them.
        for (const auto& a : args) include(a, user_file);
      } else {
        set(key, args);
      }
    }
    --depth;
  }

  void include(const std::string& pattern, bool user_file) {
    for (const auto& f : included(source, pattern, user_file)) file(f, user_file);
  }

  void set(const std::string& key, const std::vector<std::string>& args) {
    // Fills a slot the first time and leaves it alone after that; arguments beyond the first are
    // ignored.
    auto once = [&](std::optional<std::string>& slot) {
      if (!slot) slot = args[0];
    };
    if (key == "hostname") once(hostname);
    else if (key == "user") once(user);
    else if (key == "port") once(port);
    else if (key == "identitiesonly") once(identities_only);
    else if (key == "proxyjump") once(proxy_jump);
    else if (key == "connecttimeout") once(connect_timeout);
    else if (key == "serveraliveinterval") once(alive_interval);
    else if (key == "serveralivecountmax") once(alive_count);
    else if (key == "stricthostkeychecking") once(strict_host_keys);
    else if (key == "hostkeyalias") once(host_key_alias);
    else if (key == "hashknownhosts") once(hash_known_hosts);
    else if (key == "proxycommand") {
      // The command spans the rest of the line, so its words are joined again with one space
      // between each two. Its tokens stay unexpanded until finish knows host, port and user.
      if (!proxy_command) {
        std::string joined;
        for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
        proxy_command = joined;
      }
    } else if (key == "identityfile") identity_files.push_back(args[0]);
    else if (key == "certificatefile") certificate_files.push_back(args[0]);
    else if (key == "userknownhostsfile") {
      // Takes every file on the line as one list; a later line does not add to it.
      if (!user_known) user_known = args;
    } else if (key == "globalknownhostsfile") {
      if (!global_known) global_known = args;
    }
  }
};

// Order matters: parse_ssh_g compares this list element by element with what `ssh -G` printed to
// tell whether the user named any identity file.
const std::vector<std::string>& default_identity_files() {
  static const std::vector<std::string> files = {"~/.ssh/id_rsa",     "~/.ssh/id_ecdsa", "~/.ssh/id_ecdsa_sk",
                                                 "~/.ssh/id_ed25519", "~/.ssh/id_ed25519_sk", "~/.ssh/id_xmss",
                                                 "~/.ssh/id_dsa"};
  return files;
}

// Accepts digits only, from 1 to 65535; empty text, "0", "22a" and "70000" give the fallback.
// Timeouts and counts are read with it too and share that range.
std::uint16_t port_of(std::string_view text, std::uint16_t fallback) {
  int value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return fallback;
    value = value * 10 + (c - '0');
    // Tested after each digit, so value is at most 65535 before the next multiplication and a long
    // run of digits cannot overflow the int.
    if (value > 65535) return fallback;
  }
  return value > 0 ? static_cast<std::uint16_t>(value) : fallback;
}

// StrictHostKeyChecking as the configuration writes it or `ssh -G` prints it.
StrictHostKeys strict_of(std::string_view text) {
  const std::string v = ascii_lower(text);
  if (v == "yes" || v == "true") return StrictHostKeys::yes;
  if (v == "no" || v == "off" || v == "false") return StrictHostKeys::no;
  if (v == "accept-new") return StrictHostKeys::accept_new;
  // Whatever is not recognized, empty text included, falls to asking rather than to accepting
  // keys.
  return StrictHostKeys::ask;
}

bool is_ipv6_address(const std::string& host) {
  in6_addr addr{};
  return ::inet_pton(AF_INET6, host.c_str(), &addr) == 1;
}

// Empty entries are dropped, so "a,,b" gives a and b. "none" gives an empty list, the same as
// having no jump hosts.
std::vector<std::string> split_jumps(std::string_view text) {
  std::vector<std::string> out;
  if (ascii_lower(text) == "none") return out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view one = text.substr(0, comma);
    if (!one.empty()) out.emplace_back(one);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
  }
  return out;
}

// Expansion shared by both readers, once host, port and user are known.
void finish(Destination& d, const fs::path& home) {
  // OpenSSH lowercases the name it connects to (an address stays as written): the known_hosts
  // lines are looked up, and hashed names compared, by that form.
  if (!is_ipv6_address(d.host)) d.host = ascii_lower(d.host);
  d.host_key_alias = ascii_lower(d.host_key_alias);
  // "none" has to be recognized before the paths are expanded, and only when it stands alone in
  // the list.
  for (auto* list : {&d.user_known_hosts, &d.global_known_hosts})
    if (list->size() == 1 && ascii_lower(list->front()) == "none") list->clear();
  // Tokens are replaced before `~`. The host is already in lower case here, so %h gives that form,
  // while %n gives the name as it was typed.
  for (auto* list : {&d.identity_files, &d.certificate_files, &d.user_known_hosts, &d.global_known_hosts})
    for (auto& f : *list) f = expand_home(expand_tokens(f, d.host, d.port, d.user, d.name, home), home);
  if (ascii_lower(d.proxy_command) == "none") d.proxy_command.clear();
  if (!d.jumps.empty()) d.proxy_command.clear();  // ProxyJump wins, as it does in OpenSSH
  if (!d.proxy_command.empty()) d.proxy_command = expand_tokens(d.proxy_command, d.host, d.port, d.user, d.name, home);
}

// Runs `argv` and gives its standard output; its standard error when it fails. Bounded at 10 s.
Result<std::string> run_capture(const std::vector<std::string>& argv) {
  // The child writes standard output and standard error into this one pipe, so neither can fill up
  // unread while the other is waited for.
  int out[2];
  // Close-on-exec keeps both ends out of programs that other threads start meanwhile; a stray
  // write end would hold back the end of the output. The dup2 copies made for the child do not
  // carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return fail("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  // With an empty standard input the child cannot wait for, or take, input meant for this process.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // These pointers lead into argv's strings, which have to stay unchanged until the spawn call
  // returns. The null pointer added next ends the list.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  // posix_spawnp returns the error number itself instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    ::close(out[0]);
    return fail(fmt::format("cannot start {}: {}", argv[0], std::strerror(rc)));
  }
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero is the end of the output: no write end is open any more. That can only happen because
    // the parent closed its own copy right after the spawn.
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  // Collects the child so that it does not remain a zombie; a signal merely starts the wait again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return fail(fmt::format("{} did not answer within 10 s", argv[0]));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // Makes the message fit on one line. Trailing white space goes first, so that "a\nb\n" becomes
    // "a; b" without a separator at the end.
    std::erase(text, '\r');
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    for (std::size_t at; (at = text.find('\n')) != std::string::npos;) text.replace(at, 1, "; ");
    return fail(text.empty() ? fmt::format("{} failed", argv[0]) : text);
  }
  return text;
}

// Looks through PATH without starting anything. An unset PATH falls back to two usual directories,
// while one that is set but empty finds nothing. Empty entries are skipped.
bool have_ssh_client() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const fs::path dir(std::string(dirs.substr(0, colon)));
    if (!dir.empty() && ::access((dir / "ssh").c_str(), X_OK) == 0) return true;
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
  }
  return false;
}

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // The cast matters for bytes above 127: a negative char passed to tolower is undefined
  // behaviour.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The pattern has to cover the whole name. "db*" against "db1" uses up d and b, then the star
// tries to take nothing, which leaves "1" unmatched, and then "1", which leaves both sides empty.
bool wildcard_match(std::string_view pat, std::string_view name) {
  if (pat.empty()) return name.empty();
  if (pat.front() == '*') {
    // The bound includes name.size(), so a star can swallow all that is left, or match an empty
    // rest.
    for (std::size_t i = 0; i <= name.size(); ++i)
      if (wildcard_match(pat.substr(1), name.substr(i))) return true;
    return false;
  }
  if (name.empty()) return false;
  if (pat.front() != '?' && pat.front() != name.front()) return false;
  return wildcard_match(pat.substr(1), name.substr(1));
}

ConfigSource default_config_source() {
  ConfigSource src;
  src.home = platform::home_dir().value_or(fs::path(account_home()));
  src.local_user = account_name();
  const std::string own = account_home();
  // ssh finds the user's configuration through the account's home, not through $HOME. When the two
  // differ the file is therefore named outright, and resolve_destination passes it on with -F.
  if (!own.empty() && fs::path(own) != src.home) src.config_file = src.home / ".ssh" / "config";
  return src;
}

// Reads lines of the form "keyword value", with the keywords in lower case as ssh prints them.
// Unknown keywords are passed over, and a field whose keyword does not occur keeps its initial
// value.
Destination parse_ssh_g(std::string_view text, const std::string& name, const fs::path& home) {
  Destination d;
  d.name = name;
  std::istringstream in{std::string(text)};
  std::string line;
  std::vector<std::string> identity_files;
  while (std::getline(in, line)) {
    const auto sp = line.find(' ');
    if (sp == std::string::npos) continue;
    const std::string key = line.substr(0, sp);
    // The rest of the line, spaces included, so a single path with a space in it stays whole; only
    // the known_hosts keywords are split into several paths, by `list`.
    const std::string value = line.substr(sp + 1);
    auto list = [&] {
      std::vector<std::string> out;
      std::istringstream v(value);
      for (std::string w; v >> w;) out.push_back(w);
      return out;
    };
    if (key == "hostname") d.host = value;
    else if (key == "port") d.port = port_of(value, 22);
    else if (key == "user") d.user = value;
    else if (key == "identityfile") identity_files.push_back(value);
    else if (key == "certificatefile") d.certificate_files.push_back(value);
    else if (key == "identitiesonly") d.identities_only = value == "yes";
    else if (key == "proxyjump") d.jumps = split_jumps(value);
    else if (key == "proxycommand") d.proxy_command = value;
    else if (key == "userknownhostsfile") d.user_known_hosts = list();
    else if (key == "globalknownhostsfile") d.global_known_hosts = list();
    else if (key == "connecttimeout") d.connect_timeout_s = value == "none" ? 0 : port_of(value, 0);
    else if (key == "serveraliveinterval") d.server_alive_interval_s = port_of(value, 0);
    else if (key == "serveralivecountmax") d.server_alive_count_max = port_of(value, 0);
    else if (key == "stricthostkeychecking") d.strict_host_keys = strict_of(value);
    else if (key == "hostkeyalias") d.host_key_alias = value;
    else if (key == "hashknownhosts") d.hash_known_hosts = value == "yes";
  }
  // Compared while the paths are still as printed; the steps below rewrite them and the defaults
  // would no longer be recognized.
  d.identity_files_named = identity_files != default_identity_files();
  d.identity_files = std::move(identity_files);
  // `ssh` expands `~` with the account's home; a sandbox's $HOME is the home meant here.
  const std::string own = account_home();
  // With account home /home/a and home /tmp/h, "/home/a/.ssh/k" becomes "~/.ssh/k" here and
  // "/tmp/h/.ssh/k" in finish. The slash in the comparison keeps /home/ab from matching. The
  // global files do not depend on a home and are left out.
  if (!own.empty() && fs::path(own) != home)
    for (auto* list : {&d.user_known_hosts, &d.identity_files, &d.certificate_files})
      for (auto& f : *list)
        if (f.starts_with(own + "/")) f = "~" + f.substr(own.size());
  // Has to precede the comparison below, which is made against fully expanded paths.
  finish(d, home);
  // `ssh -G` prints the default files too: only others were named.
  d.user_known_hosts_named =
      !d.user_known_hosts.empty() &&
      d.user_known_hosts != std::vector<std::string>{(home / ".ssh/known_hosts").string(), (home / ".ssh/known_hosts2").string()};
  return d;
}

// Port 0 and an empty user mean "not given"; otherwise the arguments win over the configuration.
Destination read_config(const ConfigSource& source, const std::string& name, std::uint16_t port,
                        const std::string& user) {
  Reader r(source, name);
  // A file named outright replaces both usual files, as ssh's -F does. Otherwise the user's file
  // is read before the system's, so that its values win.
  if (!source.config_file.empty()) {
    r.file(source.config_file, true);
  } else {
    r.file(source.home / ".ssh" / "config", true);
    r.file(source.system_file, false);
  }
  Destination d;
  d.name = name;
  // The host is not settled yet, so %h stands for the name as given: "HostName %h.lan" turns "db"
  // into "db.lan".
  d.host = r.hostname ? expand_tokens(*r.hostname, name, port, user, name, source.home) : name;
  d.port = port != 0 ? port : port_of(r.port.value_or("22"), 22);
  d.user = !user.empty() ? user : r.user.value_or(source.local_user);
  // Also true when neither a caller nor the configuration named a user and the local account name
  // was taken.
  d.user_from_config = user.empty();
  d.identities_only = r.identities_only && ascii_lower(*r.identities_only) == "yes";
  d.identity_files_named = !r.identity_files.empty();
  d.identity_files = d.identity_files_named ? r.identity_files : default_identity_files();
  d.certificate_files = r.certificate_files;
  // "ProxyJump none" leaves the list empty but has still filled the slot, so a later ProxyJump is
  // ignored and a ProxyCommand stays in force.
  if (r.proxy_jump) d.jumps = split_jumps(*r.proxy_jump);
  d.proxy_command = r.proxy_command.value_or("");
  d.user_known_hosts = r.user_known.value_or(std::vector<std::string>{"~/.ssh/known_hosts", "~/.ssh/known_hosts2"});
  d.user_known_hosts_named = r.user_known.has_value();
  d.global_known_hosts =
      r.global_known.value_or(std::vector<std::string>{"/etc/ssh/ssh_known_hosts", "/etc/ssh/ssh_known_hosts2"});
  if (r.connect_timeout && ascii_lower(*r.connect_timeout) != "none") d.connect_timeout_s = port_of(*r.connect_timeout, 0);
  if (r.alive_interval) d.server_alive_interval_s = port_of(*r.alive_interval, 0);
  d.server_alive_count_max = port_of(r.alive_count.value_or("3"), 3);  // OpenSSH's default, as `ssh -G` gives it
  d.strict_host_keys = strict_of(r.strict_host_keys.value_or("ask"));
  d.host_key_alias = r.host_key_alias.value_or("");
  d.hash_known_hosts = r.hash_known_hosts && ascii_lower(*r.hash_known_hosts) == "yes";
  finish(d, source.home);
  if (d.user_known_hosts.empty()) d.user_known_hosts_named = false;  // "none"
  return d;
}

namespace {

// The name as an error can show it: control characters as '?'.
std::string shown(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (std::iscntrl(static_cast<unsigned char>(c))) c = '?';
  return out;
}

// Whether `text` holds white space, a control character or one of `refused`.
bool holds_any(std::string_view text, std::string_view refused) {
  return std::ranges::any_of(text, [&](char c) {
    return std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c)) ||
           refused.contains(c);
  });
}

}  // namespace

// An empty user passes, since it means that none was given; an empty name passes too and is
// refused by resolve_destination beforehand.
Result<void> check_names(std::string_view name, std::string_view user) {
  // A name that reads as an option would change what `ssh -G` does.
  if (name.starts_with('-')) return fail(fmt::format("'{}' is not a host name", shown(name)));
  if (user.starts_with('-')) return fail(fmt::format("'{}' is not a user name", shown(user)));
  // What OpenSSH's client refuses in names from its command line. A user name may hold `$` (a
  // Samba machine account ends in one) and `\` but not at its end; white space is refused in
  // it too, where OpenSSH refuses it only before a `-`: a ProxyCommand's %r would split there.
  if (holds_any(name, "'`\"$\\;&<>|(){}"))
    return fail(fmt::format("the host name '{}' contains invalid characters (quotes, $ \\ ; & < > | ( ) {{ }}, white "
                            "space or control characters)",
                            shown(name)));
  if (user.ends_with('\\') || holds_any(user, "'`\";&<>|(){}"))
    return fail(fmt::format("the user name '{}' contains invalid characters (quotes, ; & < > | ( ) {{ }}, white space, "
                            "control characters or a closing \\)",
                            shown(user)));
  return {};
}

// Both routes get the same name, port and user, and what was not given is left for the
// configuration to decide. chain_of calls this once for each hop, so jump hosts taken from a
// configuration go through the name check as well.
Result<Destination> resolve_destination(const std::string& name, std::uint16_t port, const std::string& user) {
  if (name.empty()) return fail("no host name is set");
  // Before the configuration is read: its ProxyCommand may hold them as %h and %r.
  if (auto ok = check_names(name, user); !ok) return fail(ok.error());
  const ConfigSource src = default_config_source();
  if (!have_ssh_client()) return read_config(src, name, port, user);
  std::vector<std::string> argv = {"ssh", "-G"};
  if (!src.config_file.empty()) {
    std::error_code ec;
    // ssh gives up when a file named with -F cannot be opened, so a missing one is replaced by an
    // empty configuration.
    argv.insert(argv.end(), {"-F", fs::exists(src.config_file, ec) ? src.config_file.string() : "/dev/null"});
  }
  if (port != 0) argv.insert(argv.end(), {"-p", std::to_string(port)});
  if (!user.empty()) argv.insert(argv.end(), {"-l", user});
  // "--" ends the options, so what follows is read as the host.
  argv.insert(argv.end(), {"--", name});
  auto text = run_capture(argv);
  if (!text) return fail("the SSH configuration could not be read: " + text.error());
  Destination d = parse_ssh_g(*text, name, src.home);
  // The printed settings contain a user in either case, so only the caller's argument tells where
  // it came from.
  d.user_from_config = user.empty();
  return d;
}

Result<JumpSpec> parse_jump(std::string_view entry) {
  JumpSpec j;
  if (entry.starts_with("ssh://")) entry.remove_prefix(6);
  // The last '@' separates the user, so a user name may contain one itself.
  if (const auto at = entry.rfind('@'); at != std::string_view::npos) {
    j.user = std::string(entry.substr(0, at));
    entry.remove_prefix(at + 1);
  }
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return fail(fmt::format("the jump host '{}' has no closing ']'", entry));
    j.host = std::string(entry.substr(1, close - 1));
    entry.remove_prefix(close + 1);
    // A port that cannot be read becomes 0, which resolve_destination treats as not given.
    if (entry.starts_with(':')) j.port = port_of(entry.substr(1), 0);
  } else if (const auto colon = entry.find(':'); colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    // Reached only with exactly one colon; an unbracketed entry with several is taken whole as an
    // IPv6 address.
    j.host = std::string(entry.substr(0, colon));
    j.port = port_of(entry.substr(colon + 1), 0);
  } else {
    j.host = std::string(entry);
  }
  if (j.host.empty()) return fail("a jump host has no name");
  return j;
}

namespace {

// For a target t with the jumps "a,b", t is resolved first, then b with {a} as its override, then
// a by its own configuration. Each is appended once its recursion has returned, so `out` receives
// a, b, t: the order in which the connections are made.
Result<void> chain_of(const std::string& name, std::uint16_t port, const std::string& user,
                      const std::vector<std::string>* jumps_override, std::vector<Destination>& out, int depth) {
  // The target is depth 0, which leaves room for eight hops. A host that jumps through itself ends
  // here too, before ssh is run again.
  if (depth > 8) return fail(fmt::format("the jump hosts to {} form a loop or exceed 8 hops", name));
  auto d = resolve_destination(name, port, user);
  if (!d) return fail(d.error());
  std::vector<std::string> jumps = jumps_override != nullptr ? *jumps_override : d->jumps;
  // The override replaces the jumps of the hop's own configuration. finish ran before the override
  // was known, so the rule that jumps beat a proxy command has to be applied again.
  if (jumps_override != nullptr) {
    d->jumps = jumps;
    if (!jumps.empty()) d->proxy_command.clear();
  }
  if (!jumps.empty()) {
    auto last = parse_jump(jumps.back());
    if (!last) return fail(last.error());
    std::vector<std::string> before(jumps.begin(), jumps.end() - 1);
    // The last hop is reached through those before it, or as its own configuration says.
    if (auto r = chain_of(last->host, last->port, last->user, before.empty() ? nullptr : &before, out, depth + 1); !r)
      return r;
  }
  out.push_back(std::move(*d));
  return {};
}

}  // namespace

// A successful result is never empty and has the target last; on failure the hops gathered so far
// are thrown away.
Result<std::vector<Destination>> resolve_chain(const SshTarget& target) {
  std::vector<Destination> chain;
  // Port 22 is the settings' default: the configuration's Port is taken then.
  if (auto r = chain_of(target.host, target.port == 22 ? 0 : target.port, target.user, nullptr, chain, 0); !r)
    return fail(r.error());
  return chain;
}

namespace {

// The configuration files as they are now: a file's change (or its coming or going) changes this.
struct FileStamp {
  fs::path path;
  std::int64_t mtime_ns = 0;
  // -1 marks a file that could not be examined, so a missing file differs from an empty one and
  // its creation is noticed.
  std::int64_t size = -1;
  // Shows a file replaced by another of the same size and time.
  std::uint64_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp(const fs::path& path) {
  FileStamp f{path};
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    // Widened to 64 bits before the multiplication, so the nanoseconds fit whatever the width of
    // time_t.
    f.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    f.size = static_cast<std::int64_t>(st.st_size);
    f.inode = st.st_ino;
  }
  return f;
}

// The files OpenSSH reads for this source: the user's (or the -F one) and the system's, and what
// their Include lines name, whatever Host block they stand in.
void collect(const ConfigSource& source, const fs::path& path, bool user_file, std::vector<fs::path>& out) {
  // The search through `out` ends Include cycles, and the size limit bounds the work on wide
  // trees.
  if (out.size() > 64 || std::ranges::find(out, path) != out.end()) return;
  // Added before it is opened, so a file that does not exist yet is watched as well.
  out.push_back(path);
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto w = words(line);
    if (w.size() < 2 || ascii_lower(w[0]) != "include") continue;
    for (std::size_t i = 1; i < w.size(); ++i)
      for (const auto& f : included(source, w[i], user_file)) collect(source, f, user_file, out);
  }
}

// Has to choose the same files as read_config; a file read there but left out here could change
// without the cache noticing.
std::vector<fs::path> config_files(const ConfigSource& source) {
  std::vector<fs::path> files;
  if (!source.config_file.empty()) {
    collect(source, source.config_file, true, files);
  } else {
    collect(source, source.home / ".ssh" / "config", true, files);
    collect(source, source.system_file, false, files);
  }
  return files;
}

// The chain is shared and constant, so a caller can go on using it after the entry has been erased
// or replaced.
struct CachedChain {
  std::shared_ptr<const std::vector<Destination>> chain;
  // The time taken before the files were read, so slow resolving counts toward the entry's age.
  std::chrono::steady_clock::time_point resolved;
  std::vector<FileStamp> files;
};

bool unchanged(const std::vector<FileStamp>& files) {
  return std::ranges::all_of(files, [](const FileStamp& f) { return stamp(f.path) == f; });
}

// Also bounds what the stamps cannot show, such as a new file that an Include pattern would now
// match: it was not in the list when the chain was resolved.
constexpr auto kChainLifetime = std::chrono::seconds(30);

}  // namespace

Result<std::shared_ptr<const std::vector<Destination>>> cached_chain(const SshTarget& target) {
  // Neither object is ever destroyed, so a thread still running while the process exits can go on
  // using them.
  static auto* lock = new std::mutex();
  static auto* cache = new std::map<std::string, CachedChain>();
  const ConfigSource src = default_config_source();
  // The same name means another place under another home, configuration or client.
  const std::string key = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", target.host, target.port, target.user,
                                      src.home.string(), src.config_file.string(), have_ssh_client());
  const auto now = std::chrono::steady_clock::now();
  {
    // The lock covers the lookup but not the resolving, which may run ssh once per hop. Two
    // threads that miss on the same key both resolve it, and the later one's entry stays.
    std::lock_guard g(*lock);
    if (auto it = cache->find(key); it != cache->end()) {
      if (now - it->second.resolved < kChainLifetime && unchanged(it->second.files)) return it->second.chain;
      cache->erase(it);
    }
  }
  // Stamped before reading, so a change made while it is read is seen next time.
  std::vector<FileStamp> files;
  for (const auto& f : config_files(src)) files.push_back(stamp(f));
  auto chain = resolve_chain(target);
  // Failures are not stored, so the next call tries again.
  if (!chain) return fail(chain.error());
  auto shared = std::make_shared<const std::vector<Destination>>(std::move(*chain));
  std::lock_guard g(*lock);
  (*cache)[key] = CachedChain{shared, now, std::move(files)};
  return shared;
}

// Each hop adds "user@host:port|command>", such as "bob@db:22|>", in connection order. Chains that
// differ only in other settings, for example their identity files, share a key.
std::string chain_key(std::span<const Destination> chain) {
  std::string key;
  for (const auto& d : chain) key += fmt::format("{}@{}:{}|{}>", d.user, d.host, d.port, d.proxy_command);
  return key;
}

// For a target "db" that resolves to db.lan on port 2222 with user bob behind "gate", the text is
// "db → db.lan:2222 as bob, through gate".
std::string describe_chain(const std::vector<Destination>& chain) {
  if (chain.empty()) return {};
  const Destination& t = chain.back();
  std::string text = t.name;
  if (t.host != t.name || t.port != 22) text += fmt::format(" → {}:{}", t.host, t.port);
  text += " as " + t.user;
  if (chain.size() > 1) {
    text += ", through ";
    // Stops before the last element, which is the target itself.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
      if (i > 0) text += ", ";
      text += chain[i].name;
    }
  } else if (!t.proxy_command.empty()) {
    text += ", through the command " + t.proxy_command;
  }
  return text;
}

// Resolves afresh without the cache, and puts a failure into the text instead of returning it.
std::string describe_destination(const SshTarget& target) {
  auto chain = resolve_chain(target);
  if (!chain) return fmt::format("{} (not resolved: {})", target.host, chain.error());
  return describe_chain(*chain);
}

}  // namespace brindlex::ssh
