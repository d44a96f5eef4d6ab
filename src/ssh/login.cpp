#include "ssh/login.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"

namespace brindlex::ssh {

namespace fs = std::filesystem;

std::string os_error(int err) { return std::strerror(err); }

// libssh2's last error as "[Session(-18)] Authentication failed ...".
std::string session_error(LIBSSH2_SESSION* s) {
  char* msg = nullptr;
  int len = 0;
  int code = libssh2_session_last_error(s, &msg, &len, 0);
  return fmt::format("[Session({})] {}", code, msg && len > 0 ? std::string(msg, static_cast<size_t>(len)) : "");
}

// One open, authenticated session on its socket, carrying up to kChannelsPerSession commands at

namespace {

constexpr int kConnectTimeoutMs = 10'000;
constexpr int kSocketTimeoutSec = 30;
constexpr std::string_view kLogTarget = "brindlex_desktop::ssh";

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
}  // namespace

Result<void> verify_host_key(LIBSSH2_SESSION* s, const std::string& host, std::uint16_t port) {
  size_t key_len = 0;
  int key_type = 0;
  const char* key = libssh2_session_hostkey(s, &key_len, &key_type);
  if (key == nullptr || key_len == 0) return fail("Host key verification failed: the server sent no host key");

  const std::string name = known_host_name(host, port);
  const fs::path own = settings_dir() / "known_hosts";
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

namespace {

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
}  // namespace

Result<void> authenticate(LIBSSH2_SESSION* s, const SshTarget& target, bool& refused) {
  const std::string& user = target.user;
  const auto ulen = static_cast<unsigned int>(user.size());
  refused = false;
  if (const auto* pw = target.auth.as_password()) {
    if (password_auth(s, user, pw->password)) return {};
    refused = auth_refused(s);
    return fail("Password auth failed: " + session_error(s));
  }
  if (const auto* key = target.auth.as_key()) {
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

}  // namespace brindlex::ssh
