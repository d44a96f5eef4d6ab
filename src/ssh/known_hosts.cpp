/*
 * Decides whether a server's host key is accepted, and records or forgets keys in known_hosts
 * files. known_keys_for gathers the lines that apply to one host from the files known_hosts_files
 * lists; that list steers host_key_order before the handshake and is what verify_host_key judges
 * the session's key against after it. A check answers in three ways: an error, an empty string for
 * a key that is already vouched for, or the key bytes that are new and may be recorded. The
 * lookups and records build the host's name through known_host_name, so what one writes the other
 * finds.
 */
#include "ssh/known_hosts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/random.hpp"

namespace brindlex {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "brindlex_desktop::ssh";

// OpenSSH's name for a host: "host" on port 22, "[host]:port" otherwise.
std::string known_host_name(std::string_view host, std::uint16_t port) {
  // For example, "lab" with port 22 stays "lab", and with port 2222 it becomes "[lab]:2222", so
  // two servers on one machine keep separate keys.
  return port == 22 ? std::string(host) : fmt::format("[{}]:{}", host, port);
}

// Where new keys go unless the configuration names the user's own file, and the one file
// forget_known_host edits.
fs::path own_file() { return settings_dir() / "known_hosts"; }

}  // namespace

// Rewrites the program's own file without the given name. A missing file, an empty host or a name
// that is not listed counts as success and leaves the file untouched. Names are compared as exact
// text, with no wildcards, case folding or hashing.
Result<void> forget_known_host(std::string_view host, std::uint16_t port) {
  if (host.empty()) return {};
  const fs::path file = own_file();
  std::error_code ec;
  if (!fs::exists(file, ec)) return {};
  auto text = read_whole_file(file);
  if (!text) return fail(text.error());
  const std::string name = known_host_name(host, port);
  std::string kept;
  bool dropped = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    // The line keeps its line feed, so appending it to `kept` reproduces the file byte for byte; a
    // last line without one is taken whole.
    std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    const std::size_t end = line.find_first_of(" \t\n");
    std::string_view names = line.substr(0, end);
    // Marker lines and comments are copied through, so forgetting a host does not lift a @revoked
    // entry. A line with no blank or line feed has no host field to edit and is kept too.
    if (line.starts_with("@") || line.starts_with("#") || end == std::string_view::npos) {
      kept += line;
      continue;
    }
    // Only this name goes; a line that names other hosts too keeps them.
    std::string others;
    bool match = false;
    // Splits the field at its commas and gathers the names that stay. Forgetting "a" turns "a,b
    // ssh-ed25519 KEY" into "b ssh-ed25519 KEY", while a line for "a" alone disappears.
    while (!names.empty()) {
      auto comma = names.find(',');
      std::string_view one = names.substr(0, comma);
      if (one == name) {
        match = true;
      } else {
        if (!others.empty()) others += ',';
        others += one;
      }
      names = comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 1);
    }
    if (!match) {
      kept += line;
      continue;
    }
    dropped = true;
    // `end` points at the separator after the names, so the tail brings its own blank, key and
    // line feed.
    if (!others.empty()) kept += others + std::string(line.substr(end));
  }
  if (!dropped) return {};
  // The new text replaces the file in one step, so a reader does not meet a half-written list.
  return write_file_atomic(file, kept, 0600);
}

namespace ssh {

namespace {


// "|1|salt|hash": HMAC-SHA1 of the name keyed with the salt (empty where it fails).
std::string hashed(std::string_view salt, std::string_view name) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()), reinterpret_cast<const unsigned char*>(name.data()),
           name.size(), out, &len) == nullptr)
    return {};
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Hashing cannot be undone, so the name is hashed again with the line's own salt and the results
// compared. The caller has already seen the "|1|" prefix, which is what makes dropping three
// characters valid.
bool hashed_matches(std::string_view field, const std::string& name) {
  field.remove_prefix(3);
  const auto bar = field.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = base64_decode(field.substr(0, bar));
  auto hash = base64_decode(field.substr(bar + 1));
  // The check for 20 bytes, the length of a SHA-1 result, also keeps an empty stored hash from
  // equalling the empty string that hashed returns on failure.
  return salt && hash && hash->size() == 20 && hashed(*salt, name) == *hash;
}

// A host field's comma-separated patterns: a positive match and no negated one.
bool names_match(std::string_view field, const std::string& name) {
  // A hashed field holds a single name and no patterns, and the name goes into the hash with its
  // case as given, unlike the lowercased comparison below.
  if (field.starts_with("|1|")) return hashed_matches(field, name);
  bool any = false;
  const std::string n = ascii_lower(name);
  while (!field.empty()) {
    const auto comma = field.find(',');
    std::string_view one = field.substr(0, comma);
    field = comma == std::string_view::npos ? std::string_view{} : field.substr(comma + 1);
    const bool negated = one.starts_with('!');
    if (negated) one.remove_prefix(1);
    if (wildcard_match(ascii_lower(one), n)) {
      // A negated match ends the search at once, whatever matched before it: with
      // "*.example.org,!old.example.org" the name old.example.org is refused although the first
      // pattern fits. A field of negated patterns alone matches nothing.
      if (negated) return false;
      any = true;
    }
  }
  return any;
}

// The key type a blob names: its first SSH string.
std::string blob_type(std::string_view blob) {
  // The string starts with a four-byte big-endian length, so 00 00 00 0b is followed by the 11
  // characters of "ssh-ed25519". A blob shorter than it claims gives an empty type.
  if (blob.size() < 4) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  const std::size_t len = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
  if (blob.size() < 4 + len) return {};
  return std::string(blob.substr(4, len));
}

// The host key algorithms that present a key of `type`.
std::vector<std::string> algorithms_for(const std::string& type) {
  // One RSA key can sign under three algorithm names, while its blob says "ssh-rsa" in each case.
  // Without this mapping a recorded RSA key would not move the SHA-2 names to the front in
  // host_key_order.
  if (type == "ssh-rsa") return {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
  return {type};
}

// Reads SSH wire strings and integers off the front of a blob.
struct Wire {
  // The views handed out point into the caller's blob and are valid only as long as it is. After a
  // failed read `rest` is empty, so later reads fail as well and a caller can read a whole layout
  // before testing `ok` once.
  std::string_view rest;
  bool ok = true;
  std::string_view str() {
    if (rest.size() < 4) return fail_now();
    const auto* p = reinterpret_cast<const unsigned char*>(rest.data());
    const std::size_t len = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
    if (rest.size() < 4 + len) return fail_now();
    auto out = rest.substr(4, len);
    rest.remove_prefix(4 + len);
    return out;
  }
  std::uint64_t u64(int bytes = 8) {
    if (rest.size() < static_cast<std::size_t>(bytes)) {
      fail_now();
      return 0;
    }
    std::uint64_t v = 0;
    // Big-endian: the bytes 00 00 00 02 read with `bytes` 4 give 2. More than 8 bytes would not
    // fit the result.
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(rest[static_cast<std::size_t>(i)]);
    rest.remove_prefix(static_cast<std::size_t>(bytes));
    return v;
  }
  std::string_view fail_now() {
    ok = false;
    rest = {};
    return {};
  }
};

// The first @revoked line naming `key`, or none.
const KnownKey* revoked_line(const std::vector<KnownKey>& known, std::string_view key) {
  // Compares the whole key blob and not just its type. The list was already narrowed to one host,
  // so a revocation counts only where its host field matches; "*" covers every host.
  const auto it =
      std::ranges::find_if(known, [&](const KnownKey& k) { return k.marker == "@revoked" && k.blob == key; });
  return it == known.end() ? nullptr : &*it;
}

// The parts of a host certificate that outlive its check.
struct CertificateKey {
  std::string plain;     // the host's plain key, as a @revoked or a recorded line names it
  bool revoked = false;  // that key or the CA marked revoked: no other way in
};

// A host certificate against the CA keys trusted for the host: the CA's signature (checked with
// OpenSSL), a host certificate, the host among its principals, valid now. The error says why not.
Result<void> check_host_certificate(std::string_view cert, const std::vector<KnownKey>& known, const std::string& host,
                                    const std::string& name, CertificateKey& out) {
  // The fields are read strictly in wire order, since each one's place is known only once those
  // before it are consumed. Nothing read is acted on until `w.ok` is tested.
  Wire w{cert};
  const std::string type(w.str());
  w.str();  // nonce
  // An Ed25519 key is one string; the other types are taken as two, such as RSA's exponent and
  // modulus or ECDSA's curve and point. A type with a different count would shift every field
  // after it.
  const int key_fields = type.starts_with("ssh-ed25519") ? 1 : 2;
  const std::size_t fields_at = cert.size() - w.rest.size();
  for (int i = 0; i < key_fields; ++i) w.str();
  // The host's plain key, as a @revoked line would name it.
  const std::string plain_type = type.substr(0, type.find("-cert-v01@openssh.com"));
  // Rebuilds the plain blob: the length and text of the type without its certificate suffix, then
  // the key fields copied unchanged from the certificate. For "ssh-ed25519" the length bytes are
  // 00 00 00 0b. The result has to match byte for byte, because known lines are compared as whole
  // blobs.
  std::string plain = {static_cast<char>(plain_type.size() >> 24), static_cast<char>(plain_type.size() >> 16),
                       static_cast<char>(plain_type.size() >> 8), static_cast<char>(plain_type.size())};
  plain += plain_type;
  plain += cert.substr(fields_at, cert.size() - w.rest.size() - fields_at);
  w.u64();  // serial
  const auto cert_type = w.u64(4);
  w.str();  // key id
  Wire principals{w.str()};
  const auto valid_after = w.u64(), valid_before = w.u64();
  w.str(), w.str(), w.str();  // critical options, extensions, reserved
  const std::string_view ca = w.str();
  // The CA signs everything before the signature field, so the length is taken after the CA key is
  // read and before the signature is.
  const std::size_t signed_len = cert.size() - w.rest.size();
  Wire sig{w.str()};
  if (!w.ok) return fail(fmt::format("the host certificate of {} cannot be read", name));
  // Filled in before the later checks, so that check_host_key can fall back to the plain key when
  // one of them fails. It stays empty for a certificate that could not be read.
  out.plain = plain;
  if (const KnownKey* k = revoked_line(known, plain)) {
    out.revoked = true;
    return fail(fmt::format("the {} host key in the certificate of {} is marked revoked in {} line {}", plain_type,
                            name, k->file, k->line));
  }
  // Any CA may sign a certificate, so the signing key has to equal a @cert-authority key from the
  // lines that apply to this host.
  const bool trusted =
      std::ranges::any_of(known, [&](const KnownKey& k) { return k.marker == "@cert-authority" && k.blob == ca; });
  if (!trusted) return fail(fmt::format("the host certificate of {} is signed by a CA no known_hosts file trusts for it", name));
  // Setting `revoked` closes the fallback to the plain key, which the other failures from here on
  // leave open.
  if (const KnownKey* k = revoked_line(known, ca)) {
    out.revoked = true;
    return fail(fmt::format("the CA key that signed the host certificate of {} is marked revoked in {} line {}", name,
                            k->file, k->line));
  }
  // Type 2 is a host certificate; a user certificate from the same CA must not stand in for a
  // server.
  if (cert_type != 2) return fail(fmt::format("the certificate {} presented is not a host certificate", name));
  bool listed = false;
  // The principals are a string holding further strings. They are compared with the bare host,
  // without brackets or port, as exact text; an empty list names no one and is refused.
  while (principals.ok && !principals.rest.empty())
    if (principals.str() == host) listed = true;
  if (!listed) return fail(fmt::format("the host certificate of {} does not name {} among its principals", name, host));
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  // The start is included and the end is not: with 100 and 200, the times 100 to 199 pass and 200
  // fails.
  if (now < valid_after || now >= valid_before)
    return fail(fmt::format("the host certificate of {} is not valid at this time", name));
  Wire ca_key{ca};
  const std::string_view ca_type = ca_key.str();
  const std::string_view ca_pub = ca_key.str();
  const std::string_view sig_type = sig.str();
  const std::string_view sig_bytes = sig.str();
  // The sizes are those of a raw Ed25519 public key and signature, checked before the bytes go to
  // OpenSSL.
  if (ca_type != "ssh-ed25519" || sig_type != "ssh-ed25519" || ca_pub.size() != 32 || sig_bytes.size() != 64)
    return fail(fmt::format("the host certificate of {} is signed with a {} CA key, which is not supported (only "
                            "ssh-ed25519)",
                            name, ca_type));
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(ca_pub.data()), ca_pub.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so no digest is named and the message is verified in one call.
  // The null tests come first because either allocation may have failed; both free functions below
  // accept null.
  const bool good = key != nullptr && ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig_bytes.data()), sig_bytes.size(),
                                     reinterpret_cast<const unsigned char*>(cert.data()), signed_len) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!good) return fail(fmt::format("the CA signature on the host certificate of {} does not verify", name));
  return {};
}

// Builds a command for the error text to show the user; it is not run here. The quotes keep a
// shell from reading the brackets of "[host]:port" as a pattern.
std::string fix_hint(const std::string& name, const std::string& file) {
  return fmt::format("ssh-keygen -R \"{}\" -f {}", name, file);
}

// "|1|salt|hash" for `name`, as HashKnownHosts writes it.
std::string hashed_name(const std::string& name) {
  // A fresh salt each time gives one host a different field in every record, so such a line is
  // found by hashed_matches and not by comparing text.
  unsigned char salt[20];
  random_bytes(salt);
  const std::string_view salt_bytes(reinterpret_cast<const char*>(salt), sizeof salt);
  return fmt::format("|1|{}|{}", base64_encode(salt_bytes), base64_encode(hashed(salt_bytes, name)));
}

// Appends one line, and makes the file and its folder where they are missing. `name` is written as
// given, so the caller chooses between the plain and the hashed form.
Result<void> record(const fs::path& file, const std::string& name, std::string_view key) {
  const std::string line = fmt::format("{} {} {}\n", name, blob_type(key), base64_encode(key));
  std::error_code ec;
  // A folder made here (~/.ssh) is the user's alone, as OpenSSH makes it.
  if (!fs::exists(file.parent_path(), ec) && fs::create_directories(file.parent_path(), ec))
    fs::permissions(file.parent_path(), fs::perms::owner_all, ec);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  // One write with O_APPEND keeps concurrent writers' lines whole.
  ssize_t n = ::write(fd, line.data(), line.size());
  // Saved before close, which may change errno.
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) return fail(n < 0 ? std::strerror(err) : "short write");
  return {};
}

}  // namespace

// Collects the lines that apply to this host in file order, then line order, with file and line
// number kept for error messages. Files that cannot be opened are passed over. Hosts match by
// pattern, so one key may appear several times.
std::vector<KnownKey> known_keys_for(const std::vector<std::string>& files, const std::string& host,
                                     std::uint16_t port) {
  std::vector<KnownKey> out;
  const std::string name = known_host_name(host, port);
  for (const auto& file : files) {
    std::ifstream in(file);
    if (!in) continue;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      std::string_view rest = line;
      // Takes the next blank-separated word off `rest`, or an empty one at the end of the line.
      // The calls below depend on this order: marker if there is one, hosts, type, key.
      auto word = [&]() -> std::string_view {
        while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
        std::size_t n = 0;
        while (n < rest.size() && !std::isspace(static_cast<unsigned char>(rest[n]))) ++n;
        std::string_view w = rest.substr(0, n);
        rest.remove_prefix(n);
        return w;
      };
      std::string_view first = word();
      if (first.empty() || first.starts_with('#')) continue;
      KnownKey k;
      k.file = file;
      k.line = number;
      if (first.starts_with('@')) {
        k.marker = std::string(first);
        // A line with another marker is dropped whole; read as a plain line, it would give its key
        // a meaning the marker may change.
        if (k.marker != "@revoked" && k.marker != "@cert-authority") continue;
        first = word();
      }
      if (!names_match(first, name)) continue;
      k.type = std::string(word());
      auto blob = base64_decode(word());
      // The type is written twice, in the text and inside the key. Where they disagree the line is
      // ignored, since check_plain_key compares by the textual type.
      if (!blob || blob_type(*blob) != k.type) continue;
      k.blob = std::move(*blob);
      out.push_back(std::move(k));
    }
  }
  return out;
}

KnownHostName known_host_of(const Destination& dest) {
  // Port 22 makes known_host_name give the bare alias, so an alias "lab" is looked up and recorded
  // as "lab" even when the server listens on 2222.
  if (!dest.host_key_alias.empty()) return {dest.host_key_alias, 22};
  return {dest.host, dest.port};
}

// Builds the comma-separated preference list for the handshake so that the server presents a key
// that can be checked against the recorded ones. With a recorded ssh-rsa key and ssh-ed25519,
// rsa-sha2-512 and rsa-sha2-256 supported, the answer is "rsa-sha2-512,rsa-sha2-256,ssh-ed25519".
// Without this order a server holding both types might present the one not recorded, which
// check_plain_key refuses.
std::string host_key_order(const std::vector<KnownKey>& known, const std::vector<std::string>& supported) {
  std::vector<std::string> first;
  // A host a CA is trusted for is asked for its certificate first; any other only after every
  // plain key (a certificate from an untrusted CA would be refused where its plain key is not).
  auto is_cert = [](const std::string& alg) { return alg.ends_with("-cert-v01@openssh.com"); };
  const bool ca = std::ranges::any_of(known, [](const KnownKey& k) { return k.marker == "@cert-authority"; });
  if (ca) std::ranges::copy_if(supported, std::back_inserter(first), is_cert);
  for (const auto& alg : supported)
    for (const auto& k : known)
      if (k.marker.empty() && std::ranges::count(algorithms_for(k.type), alg) > 0 &&
          std::ranges::find(first, alg) == first.end())
        first.push_back(alg);
  std::string list;
  auto add = [&](const std::string& a) { list += (list.empty() ? "" : ",") + a; };
  for (const auto& a : first) add(a);
  for (const auto& a : supported)
    if (!is_cert(a) && std::ranges::find(first, a) == first.end()) add(a);
  for (const auto& a : supported)
    if (is_cert(a) && std::ranges::find(first, a) == first.end()) add(a);
  return list;
}

std::vector<std::string> known_hosts_files(const std::vector<std::string>& user_files,
                                           const std::vector<std::string>& global_files) {
  std::vector<std::string> files;
  for (const auto* list : {&user_files, &global_files})
    for (const auto& f : *list)
      if (std::ranges::find(files, f) == files.end()) files.push_back(f);
  // The program's own file is always on the list, so a key recorded there is found at the next
  // connection. Paths are compared as text, and each is listed once.
  const std::string own = own_file().string();
  if (std::ranges::find(files, own) == files.end()) files.push_back(own);
  return files;
}

namespace {

// A plain key against the recorded lines.
Result<std::string> check_plain_key(std::string_view key, const std::vector<KnownKey>& known, const std::string& name,
                                    bool& permanent) {
  const std::string type = blob_type(key);
  // Comes before the search for a match, so a key that is both recorded and revoked is refused.
  if (const KnownKey* k = revoked_line(known, key)) {
    permanent = true;
    return fail(fmt::format("Host key verification failed: the {} host key of {} is marked revoked in {} line {}",
                            type, name, k->file, k->line));
  }
  // The first line of each sort is remembered for the error text, and the verdict waits until the
  // loop ends.
  const KnownKey* other_of_type = nullptr;
  const KnownKey* other_type = nullptr;
  for (const auto& k : known) {
    if (!k.marker.empty()) continue;
    if (k.type == type) {
      // An exact match wins over a differing key of the same type on an earlier line: with keys A
      // and B recorded for one host, B is accepted although A is met first.
      if (k.blob == key) return std::string();
      if (other_of_type == nullptr) other_of_type = &k;
    } else if (other_type == nullptr) {
      other_type = &k;
    }
  }
  if (other_of_type != nullptr) {
    permanent = true;
    return fail(fmt::format(
        "Host key verification failed: the {} host key of {} differs from the one recorded in {} line {}; if the "
        "server's key was changed on purpose, remove the old one with: {}",
        type, name, other_of_type->file, other_of_type->line, fix_hint(name, other_of_type->file)));
  }
  if (other_type != nullptr) {
    // Recorded types are offered first: a server that has none of them is not the one recorded.
    permanent = true;
    return fail(fmt::format(
        "Host key verification failed: {} is recorded with a {} key in {} line {}, and the server offered only a {} "
        "key; if the server's keys were changed on purpose, remove the old one with: {}",
        name, other_type->type, other_type->file, other_type->line, type, fix_hint(name, other_type->file)));
  }
  // No plain line exists for this host, so the key goes back to the caller as new. A
  // @cert-authority line alone also leads here.
  return std::string(key);
}

}  // namespace

Result<std::string> check_host_key(std::string_view key, const std::vector<KnownKey>& known, const std::string& host,
                                   std::uint16_t port, bool& permanent) {
  // `permanent` is set for refusals that rest on what the files say about the key, which trying
  // again would not change.
  permanent = false;
  const std::string name = known_host_name(host, port);
  if (!blob_type(key).ends_with("-cert-v01@openssh.com")) return check_plain_key(key, known, name, permanent);
  // A @revoked line may hold the certificate itself; the plain key inside it and its CA are looked
  // up in check_host_certificate.
  if (const KnownKey* k = revoked_line(known, key)) {
    permanent = true;
    return fail(fmt::format("Host key verification failed: the {} host key of {} is marked revoked in {} line {}",
                            blob_type(key), name, k->file, k->line));
  }
  CertificateKey cert;
  auto checked = check_host_certificate(key, known, host, name, cert);
  if (checked) return std::string();
  if (cert.revoked || cert.plain.empty()) {
    permanent = true;
    return fail("Host key verification failed: " + checked.error());
  }
  // As ssh does: a certificate that does not pass leaves the host to be known by its plain key.
  log::warn(kLogTarget, "the host certificate does not pass; the host's plain key is checked instead",
            {{"host", name}, {"reason", checked.error()}});
  // The plain key is passed on and not the certificate, so a key recorded after this fallback is
  // one a later plain-key check can match.
  return check_plain_key(cert.plain, known, name, permanent);
}

Result<void> verify_host_key(LIBSSH2_SESSION* s, const std::vector<KnownKey>& known, const Destination& dest,
                             bool& permanent) {
  permanent = false;
  size_t key_len = 0;
  int key_type = 0;
  // The key belongs to the session and is only viewed here. It exists once the handshake has run,
  // so this call has to come after it.
  const char* key = libssh2_session_hostkey(s, &key_len, &key_type);
  if (key == nullptr || key_len == 0) return fail("Host key verification failed: the server sent no host key");
  const auto [host, port] = known_host_of(dest);
  auto checked = check_host_key(std::string_view(key, key_len), known, host, port, permanent);
  if (!checked) return fail(checked.error());
  // Empty means a recorded line or a trusted CA vouches for the key, so there is nothing to
  // record. From here on `checked` holds an unknown key.
  if (checked->empty()) return {};
  const std::string name = known_host_name(host, port);
  // Only `yes` refuses an unknown key; the other three settings go on to record it. A changed or
  // revoked key has already been refused above, whatever the setting.
  if (dest.strict_host_keys == StrictHostKeys::yes) {
    permanent = true;
    return fail(fmt::format("Host key verification failed: no {} host key is known for {} and the SSH configuration "
                            "asks for strict checking (StrictHostKeyChecking yes): record the key in a known_hosts "
                            "file first",
                            blob_type(*checked), name));
  }
  // The user's own file is written as their `ssh` writes it; the program's own keeps names plain.
  const bool users = dest.user_known_hosts_named;
  const fs::path file = users ? fs::path(dest.user_known_hosts.front()) : own_file();
  if (auto rec = record(file, users && dest.hash_known_hosts ? hashed_name(name) : name, *checked); !rec) {
    // Accepting a first-seen key without recording it is what accept-new does too.
    log::warn(kLogTarget, "could not record the host key", {{"host", name}, {"file", file.string()}, {"error", rec.error()}});
  } else {
    log::info(kLogTarget, "recorded a new host key", {{"host", name}, {"file", file.string()}});
  }
  return {};
}

}  // namespace ssh
}  // namespace brindlex
