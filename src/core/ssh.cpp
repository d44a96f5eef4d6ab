#include "core/ssh.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <libssh2.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/ssh_methods.hpp"
#include "core/token.hpp"

namespace brindlex {

namespace {

namespace fs = std::filesystem;

constexpr int kAttempts = 3;
constexpr int kConnectTimeoutMs = 10'000;
constexpr int kSocketTimeoutSec = 30;
constexpr int kKeepaliveSec = 30;
constexpr std::string_view kLogTarget = "brindlex_desktop::ssh";
// Commands on one connection at a time (with the watcher and a spare below OpenSSH's default
// MaxSessions of 10), and connections per target: a command that never ends holds one channel,
// not the target.
constexpr int kChannelsPerSession = 7;
constexpr std::size_t kSessionsPerTarget = 4;


std::atomic<long long> g_session_timeout_ms{30'000};
std::atomic<bool> g_session_watcher{true};
std::atomic<const std::function<void(int)>*> g_between_stream_reads{nullptr};

std::string os_error(int err) { return std::strerror(err); }

// libssh2's last error as "[Session(-18)] Authentication failed ...".
std::string session_error(LIBSSH2_SESSION* s) {
  char* msg = nullptr;
  int len = 0;
  int code = libssh2_session_last_error(s, &msg, &len, 0);
  return fmt::format("[Session({})] {}", code, msg && len > 0 ? std::string(msg, static_cast<size_t>(len)) : "");
}

// One open, authenticated session on its socket, carrying up to kChannelsPerSession commands at
// once, each on its own channel, beside the session's watcher (see start_watcher). Every libssh2
// call on it or its channels holds `lock`; between calls the session is in non-blocking mode. One
// waiting command at a time polls the socket and the wake pipe (`polling`); the others wait on
// `changed`. Whoever takes socket data into libssh2's buffers, where it waits for the channel it
// belongs to, wakes them all (wake_others), so no command sleeps while its data has already come.
// The last reference frees the session and closes the connection.
struct Session {
  LIBSSH2_SESSION* s = nullptr;
  int sock = -1;
  int wake[2] = {-1, -1};  // a byte written to wake[1] ends the poller's wait
  std::mutex lock;
  std::condition_variable changed;
  std::uint64_t generation = 0;
  bool polling = false;
  int waiting = 0;  // threads waiting on `changed`
  int channels = 0;  // commands on it; guarded by the cache lock
  // Commands it may carry at once: lowered to what the server allowed when it refused a channel
  // (its MaxSessions, less the watcher's channel). Read under the cache lock, written under `lock`.
  std::atomic<int> capacity{kChannelsPerSession};
  int open_commands = 0;  // command channels open now; guarded by `lock`
  // The watcher's channel and folder on the host; null and empty when it could not be started,
  // and then each command brings a watcher of its own.
  LIBSSH2_CHANNEL* watch = nullptr;
  std::string watch_dir;
  std::uint64_t next_tag = 0;
  // A shell started ahead of the next command, waiting for its text on the channel's input (see
  // registered_line); null when none is ready. `spares` turns off for good when one cannot be opened.
  LIBSSH2_CHANNEL* spare = nullptr;
  bool spares = true;
  // Random per session: the POSIX shell of every channel prints it first on both streams (what
  // the login shell's start-up files printed comes before it and is dropped), and it is the line
  // that ends a command's text on the channel's input.
  std::string token;

  Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Ends the poller's wait (the byte is read back by the poller).
  void wake_poller() {
    const char byte = 0;
    [[maybe_unused]] auto n = ::write(wake[1], &byte, 1);
  }
  // After libssh2 calls that may have read the socket: the data may be another command's.
  void wake_others() {
    if (polling) wake_poller();
    if (waiting > 0) {
      ++generation;
      changed.notify_all();
    }
  }
};

// Every session alive, so that cancelling reaches commands on sessions the cache has dropped too.
struct LiveSessions {
  std::mutex lock;
  std::vector<Session*> all;
};
LiveSessions& live_sessions() {
  static LiveSessions* l = new LiveSessions();
  return *l;
}

Session::Session() {
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
  auto& l = live_sessions();
  std::lock_guard g(l.lock);
  l.all.push_back(this);
}

Session::~Session() {
  {
    auto& l = live_sessions();
    std::lock_guard g(l.lock);
    std::erase(l.all, this);
  }
  if (s != nullptr) {
    // Never wait long on a connection that may be dead. Closing the connection ends the
    // watcher's input, which ends the commands still running.
    libssh2_session_set_blocking(s, 1);
    libssh2_session_set_timeout(s, 1000);
    libssh2_session_disconnect(s, "closing");
    libssh2_session_free(s);
  }
  if (sock >= 0) ::close(sock);
  for (int fd : wake)
    if (fd >= 0) ::close(fd);
}

// A target's sessions, and how many are being opened for it (outside the cache lock).
struct Pool {
  std::vector<std::shared_ptr<Session>> sessions;
  std::size_t opening = 0;
};

struct SessionCache {
  std::mutex lock;
  std::condition_variable freed;  // a channel slot was given back, or a session was opened
  bool poisoned = false;
  std::map<std::string, Pool> map;
};

// Created on first use and never torn down (sessions may still be in use at exit).
SessionCache& sessions() {
  static SessionCache* cache = new SessionCache();
  return *cache;
}

// Calls started before the epoch was last raised are cancelled.
std::atomic<std::uint64_t> g_cancel_epoch{0};
struct Running {
  std::mutex lock;
  std::condition_variable ended;
  int count = 0;
};
Running& running() {
  static Running* r = new Running();
  return *r;
}

void ensure_libssh2_init() {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

// ---- known hosts --------------------------------------------------------------------------

struct KnownHosts {
  LIBSSH2_KNOWNHOSTS* kh;
  explicit KnownHosts(LIBSSH2_SESSION* s) : kh(libssh2_knownhost_init(s)) {}
  ~KnownHosts() {
    if (kh) libssh2_knownhost_free(kh);
  }
  KnownHosts(const KnownHosts&) = delete;
  KnownHosts& operator=(const KnownHosts&) = delete;
};

int knownhost_key_bits(int hostkey_type) {
  switch (hostkey_type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA: return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS: return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case LIBSSH2_HOSTKEY_TYPE_ED25519: return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default: return LIBSSH2_KNOWNHOST_KEY_UNKNOWN;
  }
}

// OpenSSH's name for a host: "host" on port 22, "[host]:port" otherwise.
std::string known_host_name(const std::string& host, std::uint16_t port) {
  return port == 22 ? host : fmt::format("[{}]:{}", host, port);
}

// Appends one OpenSSH known_hosts line for the key to `file` (created owner-only).
Result<void> record_host_key(LIBSSH2_SESSION* s, const fs::path& file, const std::string& name,
                             const char* key, size_t key_len, int key_bits) {
  KnownHosts one(s);
  if (!one.kh) return fail(session_error(s));
  libssh2_knownhost* entry = nullptr;
  if (libssh2_knownhost_addc(one.kh, name.c_str(), nullptr, key, key_len, nullptr, 0,
                             LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | key_bits, &entry) != 0)
    return fail(session_error(s));
  std::string line(16384, '\0');
  size_t out_len = 0;
  if (libssh2_knownhost_writeline(one.kh, entry, line.data(), line.size(), &out_len,
                                  LIBSSH2_KNOWNHOST_FILE_OPENSSH) != 0)
    return fail(session_error(s));
  line.resize(out_len);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error(errno));
  // One write with O_APPEND keeps concurrent writers' lines whole.
  ssize_t n = ::write(fd, line.data(), line.size());
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) return fail(n < 0 ? os_error(err) : "short write");
  return {};
}

// Checks the server's key against ~/.ssh/known_hosts and the program's own known_hosts; a host
// that neither knows is recorded in the program's file (OpenSSH's accept-new).
Result<void> verify_host_key(LIBSSH2_SESSION* s, const std::string& host, std::uint16_t port) {
  size_t key_len = 0;
  int key_type = 0;
  const char* key = libssh2_session_hostkey(s, &key_len, &key_type);
  if (key == nullptr || key_len == 0) return fail("Host key verification failed: the server sent no host key");

  const std::string name = known_host_name(host, port);
  const fs::path own = AppConfig::config_path().parent_path() / "known_hosts";
  std::vector<fs::path> files;
  if (auto home = platform::home_dir()) files.push_back(*home / ".ssh" / "known_hosts");
  files.push_back(own);

  bool matched = false;
  for (const auto& file : files) {
    std::error_code ec;
    if (!fs::exists(file, ec)) continue;
    KnownHosts kh(s);
    if (!kh.kh) return fail("Host key verification failed: " + session_error(s));
    // Lines libssh2 cannot parse (markers, unknown key types) end its reading; what came
    // before them is still checked.
    libssh2_knownhost_readfile(kh.kh, file.c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH);
    // Key type 0: compare against every key stored for the name, whatever its type.
    int rc = libssh2_knownhost_check(kh.kh, name.c_str(), key, key_len,
                                     LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW, nullptr);
    if (rc == LIBSSH2_KNOWNHOST_CHECK_MISMATCH)
      return fail(fmt::format(
          "Host key verification failed: the host key of {} port {} differs from the one recorded for {} in {}; "
          "if the server's key was changed on purpose, delete that line from the file",
          host, port, name, file.string()));
    if (rc == LIBSSH2_KNOWNHOST_CHECK_MATCH) matched = true;
  }
  if (matched) return {};

  int bits = knownhost_key_bits(key_type);
  if (bits == LIBSSH2_KNOWNHOST_KEY_UNKNOWN)
    return fail(fmt::format("Host key verification failed: {} port {} uses an unsupported host key type", host, port));
  if (auto rec = record_host_key(s, own, name, key, key_len, bits); !rec) {
    // Accepting a first-seen key without recording it is what accept-new does too.
    log::warn(kLogTarget, "could not record the host key",
              {{"host", name}, {"file", own.string()}, {"error", rec.error()}});
  } else {
    log::info(kLogTarget, "recorded a new host key", {{"host", name}, {"file", own.string()}});
  }
  return {};
}

// ---- opening a session --------------------------------------------------------------------

Result<int> connect_tcp(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (gai != 0) return fail(std::string("DNS resolve failed: ") + (gai == EAI_SYSTEM ? os_error(errno) : gai_strerror(gai)));
  if (res == nullptr) return fail("No address resolved");
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);

  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, res->ai_protocol);
  if (fd < 0) return fail("TCP connect failed: " + os_error(errno));
  auto close_with = [fd](std::string msg) {
    ::close(fd);
    return fail(std::move(msg));
  };
  if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return close_with("TCP connect failed: " + os_error(errno));
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do rc = ::poll(&p, 1, kConnectTimeoutMs);
    while (rc < 0 && errno == EINTR);
    if (rc == 0) return close_with("TCP connect failed: " + os_error(ETIMEDOUT));
    if (rc < 0) return close_with("TCP connect failed: " + os_error(errno));
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return close_with("TCP connect failed: " + os_error(err));
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  timeval tv{kSocketTimeoutSec, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return close_with("Set read timeout failed: " + os_error(errno));
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return close_with("Set write timeout failed: " + os_error(errno));
  // Commands are small request/answer exchanges: don't let Nagle hold them back.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Whether the private key file at `path` is protected by a passphrase: PEM marked encrypted,
// PKCS#8 "ENCRYPTED PRIVATE KEY", or OpenSSH's own format with a cipher other than "none".
bool key_has_passphrase(const std::string& path) {
  std::string text;
  {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[16384];
    ssize_t n;
    while (text.size() < 65536 && (n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  }
  if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
      text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos)
    return true;
  constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----", kEnd = "-----END OPENSSH PRIVATE KEY-----";
  const auto begin = text.find(kBegin), end = text.find(kEnd);
  if (begin == std::string::npos || end == std::string::npos || end < begin) return false;
  std::string body;
  for (char c : std::string_view(text).substr(begin + kBegin.size(), end - begin - kBegin.size()))
    if (!std::isspace(static_cast<unsigned char>(c))) body += c;
  auto raw = base64_decode(body);
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (!raw || raw->size() < kMagic.size() + 4 || !raw->starts_with(kMagic)) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(raw->data() + kMagic.size());
  const std::size_t len = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
  if (raw->size() < kMagic.size() + 4 + len) return false;
  return std::string_view(*raw).substr(kMagic.size() + 4, len) != "none";
}

// The server refused the key or the password: asking again gets the same answer.
bool auth_refused(LIBSSH2_SESSION* s) {
  const int code = libssh2_session_last_errno(s);
  return code == LIBSSH2_ERROR_AUTHENTICATION_FAILED || code == LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED;
}

// Answers keyboard-interactive prompts with the saved password: each prompt that does not echo
// (PAM's "Password: "), for a few rounds at most; any other prompt gets an empty answer.
struct KbdPassword {
  std::string_view password;
  int rounds = 0;
};
void answer_prompts(const char*, int, const char*, int, int num_prompts, const LIBSSH2_USERAUTH_KBDINT_PROMPT* prompts,
                    LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses, void** abstract) {
  auto* kbd = static_cast<KbdPassword*>(*abstract);
  const bool answer = kbd != nullptr && ++kbd->rounds <= 3;
  for (int i = 0; i < num_prompts; ++i) {
    const std::string_view text = answer && prompts[i].echo == 0 ? kbd->password : std::string_view();
    // libssh2 frees the answer with its default allocator.
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) {
      responses[i].text = nullptr;
      responses[i].length = 0;
      continue;
    }
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    responses[i].text = copy;
    responses[i].length = static_cast<unsigned int>(text.size());
  }
}

// Password authentication, or, where the server offers keyboard-interactive and not password
// (PAM asking for it), the password as the answer to its prompts.
bool password_auth(LIBSSH2_SESSION* s, const std::string& user, const std::string& password) {
  const auto ulen = static_cast<unsigned int>(user.size());
  const char* methods = libssh2_userauth_list(s, user.data(), ulen);
  if (methods == nullptr && libssh2_userauth_authenticated(s)) return true;
  auto offers = [&](std::string_view method) {
    if (methods == nullptr) return false;
    std::string_view list(methods);
    for (std::size_t at = 0; at <= list.size();) {
      const auto comma = std::min(list.find(',', at), list.size());
      if (list.substr(at, comma - at) == method) return true;
      at = comma + 1;
    }
    return false;
  };
  if (methods != nullptr && !offers("password") && offers("keyboard-interactive")) {
    KbdPassword kbd{password};
    void** abstract = libssh2_session_abstract(s);
    void* before = *abstract;
    *abstract = &kbd;
    const int rc = libssh2_userauth_keyboard_interactive_ex(s, user.data(), ulen, answer_prompts);
    *abstract = before;
    return rc == 0;
  }
  return libssh2_userauth_password_ex(s, user.data(), ulen, password.data(), static_cast<unsigned int>(password.size()),
                                      nullptr) == 0;
}

// `refused`: the server refused what was offered, or the key cannot be used without a passphrase
// (the settings hold none), so that trying again would only be refused again.
Result<void> authenticate(LIBSSH2_SESSION* s, const AppConfig& config, bool& refused) {
  const std::string& user = config.ssh_user;
  const auto ulen = static_cast<unsigned int>(user.size());
  refused = false;
  if (const auto* pw = config.ssh_auth.as_password()) {
    if (password_auth(s, user, pw->password)) return {};
    refused = auth_refused(s);
    return fail("Password auth failed: " + session_error(s));
  }
  if (const auto* key = config.ssh_auth.as_key()) {
    if (libssh2_userauth_publickey_fromfile_ex(s, user.data(), ulen, nullptr, key->key_path.c_str(), nullptr) == 0)
      return {};
    if (key_has_passphrase(key->key_path)) {
      refused = true;
      return fail(fmt::format("Key auth failed: the private key {} is protected by a passphrase; add it to the SSH "
                              "agent (ssh-add) and choose agent authentication",
                              key->key_path));
    }
    refused = auth_refused(s);
    return fail("Key auth failed: " + session_error(s));
  }
  LIBSSH2_AGENT* agent = libssh2_agent_init(s);
  if (agent == nullptr) return fail("Agent auth failed: " + session_error(s));
  std::unique_ptr<LIBSSH2_AGENT, void (*)(LIBSSH2_AGENT*)> guard(agent, [](LIBSSH2_AGENT* a) {
    libssh2_agent_disconnect(a);
    libssh2_agent_free(a);
  });
  if (libssh2_agent_connect(agent) != 0) return fail("Agent auth failed: " + session_error(s));
  if (libssh2_agent_list_identities(agent) != 0) return fail("Agent auth failed: " + session_error(s));
  libssh2_agent_publickey* identity = nullptr;
  int rc = libssh2_agent_get_identity(agent, &identity, nullptr);
  if (rc == 1 || identity == nullptr) return fail("Agent auth failed: no identities found in the ssh agent");
  if (rc < 0) return fail("Agent auth failed: " + session_error(s));
  if (libssh2_agent_userauth(agent, user.c_str(), identity) != 0) {
    refused = auth_refused(s);
    return fail("Agent auth failed: " + session_error(s));
  }
  return {};
}

// ---- the session's watcher ----------------------------------------------------------------

// The folder the watcher made, if its first line names one plainly (it goes into command lines).
std::optional<std::string> watcher_folder(std::string_view line) {
  if (line.size() < 2 || line.front() != '/') return std::nullopt;
  for (char c : line)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-'))
      return std::nullopt;
  return std::string(line);
}

// ---- the POSIX shell of every channel -----------------------------------------------------

// sshd hands the exec line to the account's login shell (bash, zsh, dash, mksh, tcsh, fish, ...),
// which must all read it alike: one single-quoted word without a single quote, backslash, line
// break or history `!` (only "$!"), for /bin/sh to run. Its script prints the session's token on
// both streams (what the login shell's start-up files printed comes before it and is dropped),
// reads a header line "<word> <length>" and the text to run from the channel's input, and runs
// `wrap`, which finds the word in $_bt and the text in $_bc. With a length the text is that many
// bytes, read by head at once (the shell reads its input a byte per call); without, it is lines.
// Either way the token's line ends it: an input that ends early runs nothing. A newline is the
// last of IFS, which every POSIX shell sets itself. Builtins only, for short texts.
std::string boot_line(const Session& session, std::string_view wrap) {
  const std::string& t = session.token;
  return fmt::format(
      "exec /bin/sh -c 'printf %s {0}; printf %s {0} >&2; _bN=${{IFS#??}}; IFS=\" \" read -r _bt _bn || exit 0; "
      "case $_bn in \"\"|0) _bc= _bl=; while IFS= read -r _bl; do [ \"$_bl\" = {0} ] && break; _bc=\"$_bc$_bl$_bN\"; "
      "done ;; *) _bc=$(head -c \"$_bn\"; echo x); _bc=${{_bc%x}}; IFS= read -r _bl ;; esac; "
      "[ \"$_bl\" = {0} ] || exit 0; {1}'",
      t, wrap);
}

// What follows the exec line on the channel's input: the header, the text and the token's line.
std::string boot_input(const Session& session, std::string_view word, std::string_view text) {
  constexpr std::size_t kMaxLines = 4096;
  const bool as_lines = text.size() <= kMaxLines && text.find(session.token) == std::string_view::npos;
  if (as_lines) return fmt::format("{} 0\n{}\n{}\n", word, text, session.token);
  return fmt::format("{} {}\n{}{}\n", word, text.size(), text, session.token);
}

// One long-lived command per session keeps the rest from leaving anything running on the host:
// every command registers its process group (sshd makes each command a session of its own) in the
// watcher's fifo before it runs and unregisters when its shell exits. A tag sent on the watcher's
// input ends that command's group (a cancelled call); the end of the input (the connection is
// gone, or was closed) ends every group still registered, and any command registering later sees
// "dead" (or no fifo at all) and does not run. Registrations and kill requests meet in the fifo in
// order, so a request for a command that has not registered yet ends it as soon as it does.
// Shell builtins only in the loop: no process is started per command. Its text is read from the
// channel's input, the requests follow it there.
constexpr std::string_view kWatcher = R"(umask 077
D=$(mktemp -d "${TMPDIR:-/tmp}/brindlex-watch.XXXXXXXX") || exit 1
mkfifo "$D/f" || { rm -rf "$D"; exit 1; }
exec 3<>"$D/f" 4<&0 2>/dev/null
echo "$D"
{ while read -r n; do echo "c $n" >&3; done; echo e >&3; } <&4 >/dev/null &
exec <&- 4<&-
live=' ' cut=' ' dead=
while read -r op p n <&3; do
  case $op in
  +) case $p in ''|*[!0-9]*|0|1) continue ;; esac
     case $dead$cut in 1*|*" $n "*) kill -9 -$p ;; *) live="$live$p.$n " ;; esac ;;
  -) case $live in *" $p."*) r=${live#*" $p."}; live="${live%%" $p."*} ${r#* }" ;; esac ;;
  c) case $p in ''|*[!0-9]*) continue ;; esac
     case $live in
     *".$p "*) r=${live%%".$p "*}; kill -9 -${r##* }; live="${r% *} ${live#*".$p "}" ;;
     *) cut="$cut$p " ;;
     esac ;;
  e) : >"$D/dead"; dead=1
     for x in $live; do kill -9 -${x%.*}; done
     live=' '; echo x >&3 ;;
  x) mv "$D" "$D.gone" && rm -rf "$D.gone"; exit 0 ;;
  esac
done)";

// What a command's shell prints when the session's watcher is gone, before running nothing.
constexpr std::string_view kWatcherGone = "brindlex: the session watcher has gone";

// A command on a session with a watcher (fresh channel or spare): the shell registers itself,
// refusing to run when the watcher has ended (or gone), unregisters on exit, and runs the text
// with its input at /dev/null or, with "i" after the tag, the channel's (what follows the text).
std::string registered_line(const Session& session) {
  return boot_line(session, fmt::format("_bg=; trap \"{{ echo - $$ 1<>{0}/f; }} 2>/dev/null\" EXIT; "
                                        "{{ echo + $$ ${{_bt%i}} 1<>{0}/f; }} 2>/dev/null || _bg=1; "
                                        "[ -e {0}/dead ] && _bg=1; [ -z \"$_bg\" ] || {{ echo {1} >&2; exit 255; }}; "
                                        "case $_bt in *i) eval \"$_bc\" ;; *) eval \"$_bc\" </dev/null ;; esac",
                                        session.watch_dir, kWatcherGone));
}

// Without a session watcher: the text runs with its input at /dev/null. Beside it a watcher waits
// on the channel's input, which is never written to it: when the channel closes (the call was
// cancelled, the connection dropped) the input ends and the watcher kills the command's process
// group, so nothing is left running. A command that ends by itself stops the watcher; what it
// started in the background stays. With a word other than 0, exactly that many bytes of input are
// read from the channel first (before the watcher starts) and piped into the command; they are
// held in a shell variable, never in an argument, so no process list shows them (input holding
// NUL bytes cannot pass).
std::string watched_line(const Session& session) {
  return boot_line(session,
                   "exec 3<&0 </dev/null; case $_bt in 0) eval \"$_bc\" 3<&- & ;; *) _bi=$(head -c \"$_bt\" <&3; "
                   "echo x); _bi=${_bi%x}; printf %s \"$_bi\" | eval \"$_bc\" 3<&- & ;; esac; _bp=$!; "
                   "{ while read -r _; do :; done <&3; kill -9 0; } & _bw=$!; exec 3<&-; "
                   "wait \"$_bp\"; _bs=$?; kill \"$_bw\" 2>/dev/null; exit \"$_bs\"");
}

// Where a stream's bytes go: a text that grows, or the caller's buffer, filled in place. With a
// `token` set, everything up to and including its first appearance is dropped (`seen` once it
// came); the start of what was dropped is kept in `before` for an error message.
struct Sink {
  std::string text;
  std::span<char> place;
  bool in_place = false;
  bool overflow = false;  // more came than `place` holds
  std::size_t size = 0;
  std::string_view token;
  bool seen = true;
  std::string before;

  void reset() {
    text.clear();
    size = 0;
    overflow = false;
    seen = token.empty();
    before.clear();
  }
  void drop_until(std::string_view t) {
    token = t;
    reset();
  }
  // libssh2_channel_read_ex of what the channel holds for stream `id`. Reads go straight into the
  // text, larger as it grows: libssh2 copies every packet it holds for the channel in one call,
  // and nothing is copied twice. libssh2 widens the channel's window by the size of a read, so a
  // read is at most 1 MiB: what the server may send ahead stays bounded.
  ssize_t read(LIBSSH2_CHANNEL* ch, int id) {
    if (!seen) return read_to_token(ch, id);
    constexpr std::size_t kMinRead = 32 * 1024, kMaxRead = 1024 * 1024;
    ssize_t n = 0;
    if (!in_place) {
      const std::size_t want = std::clamp(size, kMinRead, kMaxRead);
      text.resize_and_overwrite(size + want, [&](char* p, std::size_t) {
        n = libssh2_channel_read_ex(ch, id, p + size, want);
        return size + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
      });
      size = text.size();
    } else if (size < place.size()) {
      n = libssh2_channel_read_ex(ch, id, place.data() + size, std::min(place.size() - size, kMaxRead));
      size += static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    } else {
      char spill[4096];
      n = libssh2_channel_read_ex(ch, id, spill, sizeof spill);
      if (n > 0) overflow = true;
    }
    return n;
  }

 private:
  // Reads before the token has come: what precedes it is dropped, what follows it is kept.
  ssize_t read_to_token(LIBSSH2_CHANNEL* ch, int id) {
    constexpr std::size_t kKeptBefore = 2000;
    char buf[16 * 1024];
    const ssize_t n = libssh2_channel_read_ex(ch, id, buf, sizeof buf);
    if (n <= 0) return n;
    const std::size_t kept = before.size();
    before.append(buf, static_cast<std::size_t>(n));
    const auto at = before.find(token, kept >= token.size() ? kept - token.size() + 1 : 0);
    if (at == std::string::npos) {
      // Bounded: the start for the message, the end for a token split between reads.
      if (before.size() > 2 * kKeptBefore + token.size())
        before.erase(kKeptBefore, before.size() - kKeptBefore - token.size());
      return n;
    }
    std::string_view rest = std::string_view(before).substr(at + token.size());
    seen = true;
    if (in_place) {
      const std::size_t fits = std::min(rest.size(), place.size());
      std::copy_n(rest.data(), fits, place.data());
      size = fits;
      overflow = fits < rest.size();
    } else {
      text.assign(rest);
      size = text.size();
    }
    before.resize(at);
    return n;
  }
};

// Starts the watcher on a session still in blocking mode (bounded by the session timeout).
// Without one (no mktemp or mkfifo on the host) each command brings its own watcher instead.
void start_watcher(Session& session) {
  LIBSSH2_SESSION* s = session.s;
  LIBSSH2_CHANNEL* ch = libssh2_channel_open_session(s);
  if (ch == nullptr) return;
  const std::string line = boot_line(session, "eval \"$_bc\"");
  const std::string text = boot_input(session, "0", kWatcher);
  Sink first;
  first.drop_until(session.token);
  if (libssh2_channel_exec(ch, line.c_str()) == 0 &&
      libssh2_channel_write(ch, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
    while (first.text.find('\n') == std::string::npos && first.size < 4096)
      if (first.read(ch, 0) <= 0) break;
  }
  const auto nl = first.text.find('\n');
  auto dir = nl == std::string::npos ? std::nullopt : watcher_folder(std::string_view(first.text).substr(0, nl));
  if (!dir) {
    log::warn(kLogTarget, "the session watcher did not start; each command watches itself",
              {{"output", (first.seen ? first.text : first.before).substr(0, 200)}});
    libssh2_channel_free(ch);
    return;
  }
  session.watch = ch;
  session.watch_dir = std::move(*dir);
}

void start_spare(Session& session);
void stop_watcher(Session& session);

// `refused`: authentication failed for good (see authenticate).
Result<std::shared_ptr<Session>> open_session(const AppConfig& config, bool& refused) {
  refused = false;
  auto fd = connect_tcp(config.ssh_host, config.ssh_port);
  if (!fd) return fail(fd.error());
  auto session = std::make_shared<Session>();  // owns the socket from here on
  session->sock = *fd;
  if (session->wake[0] < 0) return fail("SSH session error: " + os_error(errno));

  ensure_libssh2_init();
  session->s = libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr);
  if (session->s == nullptr) return fail("SSH session error: [Session(-6)] Unable to allocate a session");
  LIBSSH2_SESSION* s = session->s;
  libssh2_session_set_blocking(s, 1);
  // Bounds handshake and authentication: a host that accepts TCP and then stalls must not hold
  // the session cache forever. Commands run without a limit afterwards.
  libssh2_session_set_timeout(s, static_cast<long>(g_session_timeout_ms.load()));
  if (!set_method_preferences(s)) return fail("SSH session error: " + session_error(s));
  if (libssh2_session_handshake(s, session->sock) != 0) return fail("SSH handshake failed: " + session_error(s));

  if (auto v = verify_host_key(s, config.ssh_host, config.ssh_port); !v) return fail(v.error());
  if (auto a = authenticate(s, config, refused); !a) return fail(a.error());
  session->token = generate_token();
  if (g_session_watcher) start_watcher(*session);

  libssh2_keepalive_config(s, 1, kKeepaliveSec);
  libssh2_session_set_timeout(s, 0);
  // Between calls the session never blocks: several commands share it.
  libssh2_session_set_blocking(s, 0);
  start_spare(*session);
  return session;
}

// ---- running a command -------------------------------------------------------------------

bool cancelled(std::uint64_t epoch) { return g_cancel_epoch.load() > epoch; }

// Waits, holding `lock` on entry and exit, until socket data may have come in for any channel of
// the session, another command took some into libssh2's buffers, or calls were cancelled (the
// wake pipe); at most until the next keep-alive is due. Returns an error text when the keep-alive
// or the poll fails.
std::string wait_for_data(Session& session, std::unique_lock<std::mutex>& lock, std::uint64_t epoch) {
  if (session.polling) {
    const auto seen = session.generation;
    ++session.waiting;
    // The poller wakes everyone when it returns; the bound only covers a wake-up lost to a race.
    session.changed.wait_for(lock, std::chrono::seconds(1), [&] { return session.generation != seen; });
    --session.waiting;
    return {};
  }
  // Checked with `polling` set: a cancel after this point finds the poller through the pipe.
  session.polling = true;
  if (cancelled(epoch)) {
    session.polling = false;
    return {};
  }
  int next = 0;
  if (libssh2_keepalive_send(session.s, &next) != 0) {
    session.polling = false;
    return session_error(session.s);
  }
  int dirs = libssh2_session_block_directions(session.s);
  pollfd p[2] = {{session.sock, 0, 0}, {session.wake[0], POLLIN, 0}};
  if (dirs & LIBSSH2_SESSION_BLOCK_INBOUND) p[0].events |= POLLIN;
  if (dirs & LIBSSH2_SESSION_BLOCK_OUTBOUND) p[0].events |= POLLOUT;
  if (p[0].events == 0) p[0].events = POLLIN;
  lock.unlock();
  int rc = ::poll(p, 2, next > 0 ? next * 1000 : kKeepaliveSec * 1000);
  int err = errno;
  if (p[1].revents & POLLIN) {
    char drain[64];
    while (::read(session.wake[0], drain, sizeof drain) > 0) {
    }
  }
  lock.lock();
  session.polling = false;
  ++session.generation;
  session.changed.notify_all();
  if (rc < 0 && err != EINTR) return os_error(err);
  return {};
}

// Reads standard output and standard error to their ends. Both are drained as data comes, so
// a command that fills one stream while the other is being waited for cannot stall, and the wait
// has no time limit (libssh2's own blocking wait gives up after a keep-alive interval of silence).
// Returns the empty text, the error message of the stream that failed, or "Cancelled".
std::string read_streams(Session& session, std::unique_lock<std::mutex>& lock, LIBSSH2_CHANNEL* ch, Sink& out,
                         Sink& err, std::uint64_t epoch) {
  LIBSSH2_SESSION* s = session.s;
  bool done[2] = {false, false};
  Sink* into[2] = {&out, &err};
  const int ids[2] = {0, SSH_EXTENDED_DATA_STDERR};
  const char* names[2] = {"Read stdout error: ", "Read stderr error: "};
  unsigned long held_before = 0;
  bool ended_before = false;
  while (!done[0] || !done[1]) {
    if (cancelled(epoch)) return "Cancelled";
    bool progress = false;
    for (int i = 0; i < 2; ++i) {
      if (done[i]) continue;
      if (i == 1 && !done[0]) {
        if (auto hook = g_between_stream_reads.load()) (*hook)(session.sock);
      }
      for (;;) {
        ssize_t n = into[i]->read(ch, ids[i]);
        if (into[i]->overflow) return names[i] + std::string("more output than the buffer holds");
        if (n > 0) {
          progress = true;
        } else if (n == 0) {
          if (libssh2_channel_eof(ch)) done[i] = true;
          break;
        } else if (n == LIBSSH2_ERROR_EAGAIN) {
          break;
        } else {
          return names[i] + session_error(s);
        }
      }
    }
    // Reading took in whatever the socket held, for every channel.
    session.wake_others();
    if (progress || (done[0] && done[1])) continue;
    // Each read takes in what the socket holds for both streams: what the second read took in for
    // the first stream, or the end of the output, is already here, and no more may come to wake
    // the wait. Data held that no read takes (the same amount twice) is left to the wait, as is an
    // end a read could not act on (the window's widening waits to be sent, say).
    unsigned long held = 0;
    libssh2_channel_window_read_ex(ch, &held, nullptr);
    const bool ended = libssh2_channel_eof(ch) == 1;
    const bool came = (ended && !ended_before) || (held > 0 && held != held_before);
    ended_before = ended;
    held_before = held;
    if (came) continue;
    if (auto failed = wait_for_data(session, lock, epoch); !failed.empty()) return names[done[0] ? 1 : 0] + failed;
  }
  return {};
}

// Runs `fn` (a libssh2 call on the session or a channel) in blocking mode, bounded by `timeout_ms`
// (0: no bound beyond the keep-alive), and puts the session back into non-blocking mode. What it
// read from the socket may be another command's: they are woken.
template <class F>
auto blocking_call(Session& session, long timeout_ms, F fn) {
  LIBSSH2_SESSION* s = session.s;
  libssh2_session_set_blocking(s, 1);
  libssh2_session_set_timeout(s, timeout_ms);
  auto result = fn();
  libssh2_session_set_timeout(s, 0);
  libssh2_session_set_blocking(s, 0);
  session.wake_others();
  return result;
}

// Ends the session's watcher, whose channel a command needs (a server that allows one channel per
// connection). Only while no command runs: the end of its input ends what is registered.
void stop_watcher(Session& session) {
  LIBSSH2_CHANNEL* gone = std::exchange(session.watch, nullptr);
  session.watch_dir.clear();
  if (gone != nullptr) blocking_call(session, 2000, [&] { return libssh2_channel_free(gone); });
}

bool refused(LIBSSH2_SESSION* s) { return libssh2_session_last_errno(s) == LIBSSH2_ERROR_CHANNEL_FAILURE; }

// Starts a spare for the next command when the session has none (and may have one).
void start_spare(Session& session) {
  if (session.watch == nullptr || !session.spares || session.spare != nullptr) return;
  LIBSSH2_SESSION* s = session.s;
  LIBSSH2_CHANNEL* ch = blocking_call(session, 0, [&] { return libssh2_channel_open_session(s); });
  const std::string line = registered_line(session);
  if (ch != nullptr && blocking_call(session, 0, [&] { return libssh2_channel_exec(ch, line.c_str()); }) == 0) {
    session.spare = ch;
    return;
  }
  // The server allows no more channels: commands go without spares, on the channels open now.
  // When only the watcher's is, it makes way for them.
  const bool full = ch == nullptr && refused(s);
  if (ch != nullptr) blocking_call(session, 2000, [&] { return libssh2_channel_free(ch); });
  session.spares = false;
  if (full) {
    session.capacity = std::max(session.open_commands, 1);
    if (session.open_commands == 0) stop_watcher(session);
  }
}

// A channel for a command. A refusal (the connection holds no more channels) first takes the
// spare's channel, then, with no command running, the watcher's; else the command waits for one
// of those running (`full`), and the session carries no more than those from now on.
LIBSSH2_CHANNEL* open_command_channel(Session& session, bool& full) {
  LIBSSH2_SESSION* s = session.s;
  full = false;
  // A channel closed just now may not be given back by the server yet.
  constexpr int kRefusalsWithNoneOpen = 5;
  for (int none_open = 0;;) {
    LIBSSH2_CHANNEL* ch = blocking_call(session, 0, [&] { return libssh2_channel_open_session(s); });
    if (ch != nullptr || !refused(s)) return ch;
    if (session.spare != nullptr) {
      LIBSSH2_CHANNEL* gone = std::exchange(session.spare, nullptr);
      blocking_call(session, 2000, [&] { return libssh2_channel_free(gone); });
      session.spares = false;
    } else if (session.open_commands > 0) {
      session.capacity = session.open_commands;
      full = true;
      return nullptr;
    } else if (session.watch != nullptr) {
      stop_watcher(session);
      session.capacity = 1;
    } else if (++none_open < kRefusalsWithNoneOpen) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20 * none_open));
    } else {
      return nullptr;
    }
  }
}

std::string cache_key(const AppConfig& c) { return fmt::format("{}@{}:{}", c.ssh_user, c.ssh_host, c.ssh_port); }

// Drops `session` from the cache entry of `key` (newer sessions stay).
void forget(const std::string& key, const std::shared_ptr<Session>& session) {
  auto& cache = sessions();
  std::lock_guard lock(cache.lock);
  auto it = cache.map.find(key);
  if (it == cache.map.end()) return;
  std::erase(it->second.sessions, session);
  if (it->second.sessions.empty() && it->second.opening == 0) cache.map.erase(it);
}

// Gives a channel slot back.
void release(const std::shared_ptr<Session>& session) {
  auto& cache = sessions();
  {
    std::lock_guard lock(cache.lock);
    --session->channels;
  }
  cache.freed.notify_all();
}

// What a login shell printed when it could not run the exec line, for the error text.
std::string did_not_run_cause(std::string_view printed) {
  std::string text = decode_text(std::string(printed.substr(0, 500)), "utf-8");
  std::replace(text.begin(), text.end(), '\n', ' ');
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text.empty() ? "it printed nothing" : text;
}

struct ChannelFailure {
  std::string message;
  bool retry;  // channel open failures are retried, exec and read failures are not
  // The connection holds no more channels: the command waits for a free one, here or elsewhere.
  bool full = false;
};

// How a command ended; its standard output is in the caller's sink.
struct Ended {
  std::string err;
  std::int32_t exit_status = 0;
};

std::expected<Ended, ChannelFailure> run_on(Session& session, std::string_view command, std::string_view input,
                                             std::uint64_t epoch, Sink& out) {
  std::unique_lock lock(session.lock);
  LIBSSH2_SESSION* s = session.s;
  // A watcher that has ended (its output closed) guards nothing: this session is done with.
  if (session.watch != nullptr && libssh2_channel_eof(session.watch))
    return std::unexpected(ChannelFailure{"Channel error: the session's watcher has ended", true});
  // A spare that has ended (its input closed, say) is dropped.
  LIBSSH2_CHANNEL* ch = nullptr;
  if (session.spare != nullptr && libssh2_channel_eof(session.spare)) {
    LIBSSH2_CHANNEL* gone = std::exchange(session.spare, nullptr);
    blocking_call(session, 2000, [&] { return libssh2_channel_free(gone); });
  }
  out.drop_until(session.token);
  const bool on_spare = session.spare != nullptr;
  if (on_spare) {
    ch = std::exchange(session.spare, nullptr);
  } else {
    bool full = false;
    ch = open_command_channel(session, full);
    if (full) return std::unexpected(ChannelFailure{"Channel error: " + session_error(s), true, true});
  }
  if (ch == nullptr) return std::unexpected(ChannelFailure{"Channel error: " + session_error(s), true});
  ++session.open_commands;
  const bool watched = session.watch == nullptr;
  const std::uint64_t tag = ++session.next_tag;
  // Freed while the lock is held; a channel whose command still runs (cancelled, failed) has its
  // command ended first: by the session's watcher, or by closing the channel (its own watcher).
  bool running = true;
  auto free_channel = [&] {
    if (running && !watched) {
      const std::string request = fmt::format("{}\n", tag);
      blocking_call(session, 2000, [&] { return libssh2_channel_write(session.watch, request.data(), request.size()); });
    }
    blocking_call(session, 2000, [&] { return libssh2_channel_free(ch); });
    --session.open_commands;
  };
  struct Guard {
    std::function<void()> fn;
    ~Guard() {
      if (fn) fn();
    }
  } guard{free_channel};

  const bool has_input = !input.empty();
  auto write_all = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = blocking_call(session, 0, [&] { return libssh2_channel_write(ch, bytes.data(), bytes.size()); });
      if (n < 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  if (!on_spare) {
    const std::string line = watched ? watched_line(session) : registered_line(session);
    if (blocking_call(session, 0, [&] {
          return libssh2_channel_process_startup(ch, "exec", 4, line.data(), static_cast<unsigned int>(line.size()));
        }) != 0)
      return std::unexpected(ChannelFailure{"Exec error: " + session_error(s), false});
  }
  // The command's text follows on the channel's input. Until it has gone the shell runs nothing:
  // a connection lost by then (a spare of a session the server has dropped) is tried again like a
  // channel that cannot be opened.
  const std::string word = watched ? std::to_string(input.size()) : fmt::format("{}{}", tag, has_input ? "i" : "");
  if (!write_all(boot_input(session, word, command)))
    return std::unexpected(ChannelFailure{"Channel error: " + session_error(s), true});
  if (!write_all(input)) return std::unexpected(ChannelFailure{"Write stdin error: " + session_error(s), false});
  // With a session watcher the command reads the channel itself, to its end. The other wrapper
  // reads exactly the input's size and keeps the channel's input open, as for every command.
  if (!watched && blocking_call(session, 0, [&] { return libssh2_channel_send_eof(ch); }) != 0)
    return std::unexpected(ChannelFailure{"Write stdin error: " + session_error(s), false});
  // The next command's shell starts while this one runs.
  start_spare(session);

  Sink err;
  err.drop_until(session.token);
  if (auto failed = read_streams(session, lock, ch, out, err, epoch); !failed.empty())
    return std::unexpected(ChannelFailure{std::move(failed), false});
  // Without the token the POSIX shell never started (the login shell could not run the line):
  // the command did not run, whatever the exit status says.
  if (!out.seen || !err.seen)
    return std::unexpected(ChannelFailure{"Exec error: the login shell did not run the command: " +
                                              did_not_run_cause(err.before.empty() ? out.before : err.before),
                                          false});
  // Both streams have ended; the exit status comes before the channel's close, which follows the
  // shell's exit. A command that closed its streams and runs on is still ended when cancelled.
  int closed;
  while ((closed = libssh2_channel_wait_closed(ch)) == LIBSSH2_ERROR_EAGAIN) {
    // What it read may be another command's.
    session.wake_others();
    if (cancelled(epoch)) return std::unexpected(ChannelFailure{"Cancelled", false});
    if (auto failed = wait_for_data(session, lock, epoch); !failed.empty())
      return std::unexpected(ChannelFailure{"Read stdout error: " + failed, false});
  }
  running = closed != 0;
  Ended result;
  result.exit_status = libssh2_channel_get_exit_status(ch);
  guard.fn = nullptr;
  free_channel();
  lock.unlock();
  result.err = std::move(err.text);
  if (result.exit_status == 255 && out.size == 0 && result.err == std::string(kWatcherGone) + "\n")
    return std::unexpected(ChannelFailure{"Channel error: the session's watcher has gone", true});
  return result;
}

}  // namespace

void set_ssh_session_timeout(std::chrono::milliseconds timeout) { g_session_timeout_ms = timeout.count(); }
void set_ssh_session_watcher(bool enabled) { g_session_watcher = enabled; }
void set_ssh_between_stream_reads(std::function<void(int)> hook) {
  // Kept for the process's life: a read may still be calling the one before.
  static std::mutex lock;
  static std::vector<std::unique_ptr<std::function<void(int)>>> kept;
  std::lock_guard g(lock);
  if (!hook) {
    g_between_stream_reads = nullptr;
    return;
  }
  kept.push_back(std::make_unique<std::function<void(int)>>(std::move(hook)));
  g_between_stream_reads = kept.back().get();
}
std::chrono::milliseconds ssh_session_timeout() { return std::chrono::milliseconds(g_session_timeout_ms.load()); }

bool cancel_running_ssh_commands(std::chrono::milliseconds wait) {
  auto& r = running();
  std::unique_lock lock(r.lock);
  ++g_cancel_epoch;
  {
    // The epoch is raised first: a poller woken here, or starting later, sees it.
    auto& l = live_sessions();
    std::lock_guard g(l.lock);
    for (Session* s : l.all) s->wake_poller();
  }
  return r.ended.wait_for(lock, wait, [&] { return r.count == 0; });
}

namespace {

// One command on a pooled session of its target. `spread`: an idle session first, then a new one
// while the pool may grow, so that commands run side by side on connections of their own.
// Sessions are opened outside the cache lock, so opening one holds up no command on another.
Result<Ended> exec_pooled(const AppConfig& config, std::string_view command, std::string_view input, bool spread,
                          Sink& out) {
  const std::uint64_t epoch = g_cancel_epoch.load();
  auto& r = running();
  {
    std::lock_guard lock(r.lock);
    ++r.count;
  }
  struct Done {
    Running& r;
    ~Done() {
      {
        std::lock_guard lock(r.lock);
        --r.count;
      }
      r.ended.notify_all();
    }
  } done{r};

  const std::string key = cache_key(config);
  std::string last_error;
  auto& cache = sessions();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const auto wait = std::chrono::milliseconds(300 << attempt);
    std::shared_ptr<Session> session;
    bool open_new = false;
    {
      std::unique_lock lock(cache.lock);
      if (cache.poisoned) return fail("SSH session store poisoned");
      try {
        for (;;) {
          if (cancelled(epoch)) return fail("Cancelled");
          auto& pool = cache.map[key];
          auto& all = pool.sessions;
          // The least busy session with a free channel slot; a new one while the pool may grow
          // (for light use only when no session is there or on its way); otherwise wait.
          // A session's slots are as many as the server let it open (see open_command_channel).
          std::shared_ptr<Session>* best = nullptr;
          for (auto& one : all)
            if (one->channels < std::min(one->capacity.load(), kChannelsPerSession) &&
                (best == nullptr || one->channels < (*best)->channels))
              best = &one;
          const bool has_slot = best != nullptr;
          const bool idle = has_slot && (*best)->channels == 0;
          const bool may_grow = all.size() + pool.opening < kSessionsPerTarget;
          if (has_slot && (!spread || idle || !may_grow)) {
            session = *best;
          } else if (may_grow && (spread || (!has_slot && pool.opening == 0))) {
            ++pool.opening;
            open_new = true;
            break;
          } else {
            cache.freed.wait_for(lock, std::chrono::milliseconds(250));
            continue;
          }
          ++session->channels;
          break;
        }
      } catch (...) {
        // A holder that ended abnormally leaves the store in an unknown state.
        cache.poisoned = true;
        return fail("SSH session store poisoned");
      }
    }
    if (open_new) {
      // The opening slot is given back whatever happens.
      Result<std::shared_ptr<Session>> opened = fail("SSH session error");
      bool refused = false;
      try {
        opened = open_session(config, refused);
      } catch (const std::exception& e) {
        opened = fail(std::string("SSH session error: ") + e.what());
      }
      {
        std::lock_guard lock(cache.lock);
        auto& pool = cache.map[key];
        --pool.opening;
        if (opened) {
          session = *opened;
          ++session->channels;
          pool.sessions.push_back(session);
        } else {
          last_error = opened.error();
          if (pool.sessions.empty() && pool.opening == 0) cache.map.erase(key);
        }
      }
      cache.freed.notify_all();
      // The server's answer would be the same again.
      if (refused) return fail(last_error);
    }
    if (!session) {
      std::this_thread::sleep_for(wait);
      continue;
    }
    out.reset();
    auto ran = run_on(*session, command, input, epoch, out);
    release(session);
    if (ran) return *ran;
    if (ran.error().message == "Cancelled") return fail("Cancelled");
    if (ran.error().full) {
      // Not a failure: the command waits for a channel, on this connection or another.
      --attempt;
      continue;
    }
    forget(key, session);
    if (!ran.error().retry) return fail(ran.error().message);
    last_error = ran.error().message;
    session.reset();
    std::this_thread::sleep_for(wait);
  }
  return fail(fmt::format("{} (after {} attempts)", last_error, kAttempts));
}

}  // namespace

Result<RemoteOutput> ssh_exec(const AppConfig& config, std::string_view command) { return ssh_exec(config, command, {}); }

Result<RemoteOutput> ssh_exec(const AppConfig& config, std::string_view command, std::string_view input) {
  Sink out;
  auto ran = exec_pooled(config, command, input, false, out);
  if (!ran) return fail(ran.error());
  std::string text = decode_text(out.text, "utf-8");
  std::string err = decode_text(ran->err, "utf-8");
  RemoteOutput result;
  result.exit_status = ran->exit_status;
  if (err.empty()) result.output = std::move(text);
  else if (text.empty()) result.output = std::move(err);
  else result.output = text + "\n" + err;
  return result;
}

Result<SshInto> ssh_exec_into(const AppConfig& config, std::string_view command, std::span<char> out) {
  Sink into;
  into.in_place = true;
  into.place = out;
  auto ran = exec_pooled(config, command, {}, true, into);
  if (!ran) return fail(ran.error());
  return SshInto{into.size, std::move(ran->err), ran->exit_status};
}

bool ssh_command_never_ran(std::string_view error) {
  // Only the failures before a command starts are retried (connection, handshake, host key,
  // authentication, channel), so only they end in the attempts count; an exec request refused
  // or an authentication the server refused fails at once, before anything ran.
  return error.starts_with("Exec error: ") || error.starts_with("Password auth failed: ") ||
         error.starts_with("Key auth failed: ") || error.starts_with("Agent auth failed: ") ||
         (error.ends_with(" attempts)") && error.find(" (after ") != std::string_view::npos);
}

}  // namespace brindlex
