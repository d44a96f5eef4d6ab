#include "ssh/login.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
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
#include <fstream>
#include <optional>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "ssh/known_hosts.hpp"
#include "ssh/methods.hpp"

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

namespace {

constexpr int kConnectTimeoutMs = 10'000;
constexpr int kSocketTimeoutSec = 30;

// One address within `timeout_ms`; the error is the system's.
Result<int> connect_one(const addrinfo* ai, int timeout_ms) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return fail(os_error(errno));
  auto close_with = [fd](std::string msg) {
    ::close(fd);
    return fail(std::move(msg));
  };
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return close_with(os_error(errno));
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do rc = ::poll(&p, 1, timeout_ms);
    while (rc < 0 && errno == EINTR);
    if (rc == 0) return close_with(os_error(ETIMEDOUT));
    if (rc < 0) return close_with(os_error(errno));
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return close_with(os_error(err));
  }
  return fd;
}

}  // namespace

std::string expand_home(const std::string& path) {
  if (path != "~" && !path.starts_with("~/")) return path;
  auto home = platform::home_dir();
  if (!home) return path;
  return path == "~" ? home->string() : (*home / path.substr(2)).string();
}

Result<int> connect_tcp(const std::string& host, std::uint16_t port, bool& permanent, int timeout_s) {
  permanent = false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (gai != 0) {
    // A name that does not resolve is not tried again: OpenSSH does not either, and the seconds
    // lost would only delay the message.
    permanent = gai != EAI_MEMORY && gai != EAI_SYSTEM;
    return fail(fmt::format("DNS resolve failed: {}{}", host.empty() ? "" : host + ": ",
                            gai == EAI_SYSTEM ? os_error(errno) : gai_strerror(gai)));
  }
  if (res == nullptr) return fail("No address resolved");
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  const int timeout_ms = timeout_s > 0 ? timeout_s * 1000 : kConnectTimeoutMs;
  // Every address in the resolver's order, as OpenSSH does: a refused IPv6 gives way to IPv4.
  std::string errors;
  int fd = -1;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    auto one = connect_one(ai, timeout_ms);
    if (one) {
      fd = *one;
      break;
    }
    char addr[INET6_ADDRSTRLEN + 8] = "?";
    ::getnameinfo(ai->ai_addr, ai->ai_addrlen, addr, sizeof addr, nullptr, 0, NI_NUMERICHOST);
    if (!errors.empty()) errors += "; ";
    errors += res->ai_next == nullptr ? one.error() : fmt::format("{}: {}", addr, one.error());
  }
  if (fd < 0) return fail("TCP connect failed: " + errors);
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  auto close_with = [fd](std::string msg) {
    ::close(fd);
    return fail(std::move(msg));
  };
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

// The public key of a key file: `<path>.pub`, or the clear header of OpenSSH's own format (which
// holds it even when the private part is protected by a passphrase).
std::string public_blob_of(const std::string& path) {
  for (const auto& pub_path : {path + ".pub", path}) {
    std::ifstream pub(pub_path);
    std::string type, text;
    if (pub >> type >> text && !type.starts_with("-----"))
      if (auto blob = base64_decode(text)) return *blob;
  }
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----", kEnd = "-----END OPENSSH PRIVATE KEY-----";
  const auto begin = text.find(kBegin), end = text.find(kEnd);
  if (begin == std::string::npos || end == std::string::npos || end < begin) return {};
  std::string body;
  for (char c : std::string_view(text).substr(begin + kBegin.size(), end - begin - kBegin.size()))
    if (!std::isspace(static_cast<unsigned char>(c))) body += c;
  auto raw = base64_decode(body);
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (!raw || !raw->starts_with(kMagic)) return {};
  std::string_view rest = std::string_view(*raw).substr(kMagic.size());
  auto take = [&](std::string_view& from) -> std::optional<std::string_view> {
    if (from.size() < 4) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(from.data());
    const std::size_t len = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
    if (from.size() < 4 + len) return std::nullopt;
    auto out = from.substr(4, len);
    from.remove_prefix(4 + len);
    return out;
  };
  // cipher, kdf name, kdf options, the number of keys, then the first public key.
  for (int i = 0; i < 3; ++i)
    if (!take(rest)) return {};
  if (rest.size() < 4) return {};
  rest.remove_prefix(4);
  auto key = take(rest);
  return key ? std::string(*key) : std::string();
}

// One thing offered to the server: an agent identity or a key file (with a certificate beside it).
struct Offer {
  libssh2_agent_publickey* identity = nullptr;
  std::string file;
  std::string certificate;  // public part offered with `file`, empty: the file's own
  std::string label;
};

struct Agent {
  LIBSSH2_AGENT* agent = nullptr;
  std::string error;  // why it cannot be used
  ~Agent() {
    if (agent != nullptr) {
      libssh2_agent_disconnect(agent);
      libssh2_agent_free(agent);
    }
  }
};

void open_agent(LIBSSH2_SESSION* s, Agent& a, std::vector<libssh2_agent_publickey*>& identities) {
  const char* sock = std::getenv("SSH_AUTH_SOCK");
  if (sock == nullptr || *sock == '\0') {
    a.error = "no SSH agent is running (SSH_AUTH_SOCK is not set)";
    return;
  }
  a.agent = libssh2_agent_init(s);
  if (a.agent == nullptr || libssh2_agent_connect(a.agent) != 0) {
    a.error = fmt::format("the SSH agent at {} does not answer", sock);
    return;
  }
  if (libssh2_agent_list_identities(a.agent) != 0) {
    a.error = "the SSH agent would not list its keys";
    return;
  }
  libssh2_agent_publickey* prev = nullptr;
  for (;;) {
    libssh2_agent_publickey* id = nullptr;
    if (libssh2_agent_get_identity(a.agent, &id, prev) != 0 || id == nullptr) break;
    identities.push_back(id);
    prev = id;
  }
  if (identities.empty()) a.error = "the SSH agent holds no keys";
}

std::string identity_label(const libssh2_agent_publickey* id) {
  const std::string comment = id->comment != nullptr ? id->comment : "";
  return comment.empty() ? "an agent key" : "agent key " + comment;
}

// Set when the server ended the connection during authentication (its MaxAuthTries reached):
// libssh2 reports what comes after as refusals.
thread_local bool t_disconnected = false;
LIBSSH2_DISCONNECT_FUNC(note_disconnect) {
  (void)session, (void)reason, (void)message, (void)message_len, (void)language, (void)language_len, (void)abstract;
  t_disconnected = true;
}

bool is_public_key_file(const std::string& path) {
  std::ifstream in(path);
  std::string type;
  return in >> type && (type.starts_with("ssh-") || type.starts_with("ecdsa-") || type.starts_with("sk-"));
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

}  // namespace

Result<void> authenticate(LIBSSH2_SESSION* s, const Destination& dest, const SshAuth* auth, bool& refused) {
  const std::string& user = dest.user;
  const auto ulen = static_cast<unsigned int>(user.size());
  const std::string who =
      fmt::format("user {}{} at {}", user, dest.user_from_config ? " (from the SSH configuration)" : "", dest.name);
  refused = false;
  if (const auto* pw = auth != nullptr ? auth->as_password() : nullptr) {
    if (password_auth(s, user, pw->password)) return {};
    refused = auth_refused(s);
    return fail(refused ? fmt::format("Password auth failed: the server refused the password for {}", who)
                        : "Password auth failed: " + session_error(s));
  }

  // The key files to offer, as OpenSSH picks them: the settings' key alone, else the
  // configuration's files (or OpenSSH's defaults) with their certificates.
  // An empty key path names no file: the keys OpenSSH offers by default, as without `-i`.
  const SshAuth::Key* set_key = auth != nullptr ? auth->as_key() : nullptr;
  if (set_key != nullptr && set_key->key_path.empty()) set_key = nullptr;
  std::vector<std::string> files;
  if (set_key != nullptr) {
    files.push_back(expand_home(set_key->key_path));
  } else {
    for (const auto& f : dest.identity_files)
      if (exists(f)) files.push_back(f);
  }
  std::vector<Offer> offers;
  std::vector<std::string> unusable;  // files protected by a passphrase the agent lacks
  Agent agent;
  std::vector<libssh2_agent_publickey*> identities;
  // A key file of the settings needs the agent only for its passphrase.
  if (set_key == nullptr || key_has_passphrase(files.front())) open_agent(s, agent, identities);
  std::vector<std::string> file_blobs;
  for (const auto& f : files) {
    file_blobs.push_back(public_blob_of(f));
    const std::string cert = f + "-cert.pub";
    if (exists(cert)) {
      std::ifstream pub(cert);
      std::string type, text;
      if (pub >> type >> text)
        if (auto blob = base64_decode(text)) file_blobs.push_back(*blob);
    }
  }
  for (const auto& c : dest.certificate_files) {
    std::ifstream pub(c);
    std::string type, text;
    if (pub >> type >> text)
      if (auto blob = base64_decode(text)) file_blobs.push_back(*blob);
  }
  auto matches_file = [&](const libssh2_agent_publickey* id) {
    const std::string_view blob(reinterpret_cast<const char*>(id->blob), id->blob_len);
    return std::ranges::any_of(file_blobs, [&](const std::string& b) { return !b.empty() && b == blob; });
  };
  // A key the settings or IdentitiesOnly name: only the agent's copies of it; else every agent key.
  const bool only_named = set_key != nullptr || dest.identities_only;
  std::vector<std::string> offered_blobs;
  for (auto* id : identities)
    if (!only_named || matches_file(id)) {
      offers.push_back({id, {}, {}, identity_label(id)});
      offered_blobs.emplace_back(reinterpret_cast<const char*>(id->blob), id->blob_len);
    }
  for (const auto& f : files) {
    const std::string blob = public_blob_of(f);
    const bool via_agent = !blob.empty() && std::ranges::find(offered_blobs, blob) != offered_blobs.end();
    // A public key named as IdentityFile picks the agent's copy; it is no key file to offer.
    if (is_public_key_file(f)) continue;
    if (key_has_passphrase(f)) {
      if (!via_agent) unusable.push_back(f);
      continue;
    }
    const std::string cert = f + "-cert.pub";
    if (exists(cert)) offers.push_back({nullptr, f, cert, f + " with its certificate"});
    if (!via_agent) offers.push_back({nullptr, f, {}, f});
  }

  std::vector<std::string> tried;
  t_disconnected = false;
  libssh2_session_callback_set2(s, LIBSSH2_CALLBACK_DISCONNECT, reinterpret_cast<libssh2_cb_generic*>(&note_disconnect));
  for (const auto& offer : offers) {
    int rc;
    if (offer.identity != nullptr) rc = libssh2_agent_userauth(agent.agent, user.c_str(), offer.identity);
    else
      rc = libssh2_userauth_publickey_fromfile_ex(s, user.data(), ulen, offer.certificate.empty() ? nullptr : offer.certificate.c_str(),
                                                  offer.file.c_str(), nullptr);
    if (rc == 0) return {};
    tried.push_back(offer.label);
    const int code = libssh2_session_last_errno(s);
    // The server drops the connection once MaxAuthTries keys were refused.
    if (t_disconnected || code == LIBSSH2_ERROR_SOCKET_DISCONNECT || code == LIBSSH2_ERROR_SOCKET_RECV ||
        code == LIBSSH2_ERROR_SOCKET_SEND) {
      refused = true;
      return fail(fmt::format(
          "Key auth failed: the server closed the connection after {} keys were offered for {} (its MaxAuthTries): "
          "{}; name the right key with IdentityFile and IdentitiesOnly yes",
          tried.size(), who, joined(tried)));
    }
    if (!auth_refused(s)) return fail("Key auth failed: " + session_error(s));
  }
  refused = true;
  if (!unusable.empty() && tried.empty())
    return fail(fmt::format("Key auth failed: the private key {} is protected by a passphrase; add it to the SSH "
                            "agent (ssh-add) and choose agent authentication",
                            joined(unusable)));
  if (tried.empty()) {
    if (set_key != nullptr && !exists(files.front()))
      return fail(fmt::format("Key auth failed: the key file {} does not exist", files.front()));
    std::string why = agent.error.empty() ? "the SSH agent holds none of the keys named" : agent.error;
    return fail(fmt::format("Key auth failed: no key to offer for {}: {}, and none of the key files exist ({})", who,
                            why, joined(dest.identity_files)));
  }
  return fail(fmt::format("Key auth failed: the server refused every key offered for {}: {}{}", who, joined(tried),
                          unusable.empty() ? "" : fmt::format(" (passphrase-protected and not in the agent: {})", joined(unusable))));
}

}  // namespace brindlex::ssh

namespace brindlex::ssh {

Result<void> login(LIBSSH2_SESSION* s, int fd, const Destination& dest, const SshAuth* auth, bool& refused) {
  refused = false;
  const auto [key_host, key_port] = known_host_of(dest);
  const auto known = known_keys_for(known_hosts_files(dest.user_known_hosts, dest.global_known_hosts), key_host, key_port);
  if (!set_method_preferences(s)) return fail("SSH session error: " + session_error(s));
  {
    const char** algs = nullptr;
    const int count = libssh2_session_supported_algs(s, LIBSSH2_METHOD_HOSTKEY, &algs);
    if (count > 0) {
      std::vector<std::string> supported(algs, algs + count);
      libssh2_free(s, static_cast<void*>(algs));
      // libssh2 1.11.1 names host certificates it cannot take: ECDSA and RSA ones fail the key
      // exchange, and ed25519 ones too unless our build's patch is in (scripts/libssh2-patches).
      std::erase_if(supported, [](const std::string& alg) {
#ifdef BRINDLEX_LIBSSH2_HOST_CERTS
        if (alg == "ssh-ed25519-cert-v01@openssh.com") return false;
#endif
        return alg.ends_with("-cert-v01@openssh.com");
      });
      const std::string order = host_key_order(known, supported);
      if (!order.empty() && libssh2_session_method_pref(s, LIBSSH2_METHOD_HOSTKEY, order.c_str()) != 0)
        return fail("SSH session error: " + session_error(s));
    }
  }
  if (libssh2_session_handshake(s, fd) != 0) return fail("SSH handshake failed: " + session_error(s));
  if (auto v = verify_host_key(s, known, dest, refused); !v) return v;
  return authenticate(s, dest, auth, refused);
}

}  // namespace brindlex::ssh
