/*
 * Checks whether a host key appears in OpenSSH known_hosts text, and whether it appears as a plain
 * entry or as a revoked one. For each line, `scan` splits off the host field, an optional marker,
 * the algorithm and the Base64 key. It tests the host field against the port-qualified lower-case
 * name, plainly or through the salted HMAC form, and records the outcome in a shared `Findings`.
 * `answer_from` turns those findings into one verdict. The multi-file entry point reads each file
 * within a size limit and feeds every readable text into the same `Findings`, so a revocation in
 * any file outranks a match in another.
 */
#include "ssh/known_hosts_file.h"

#include <fcntl.h>
#include <nettle/base64.h>
#include <nettle/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "kivo/base/file.h"
#include "kivo/base/unique_fd.h"
#include "ssh/host_patterns.h"

namespace remote::ssh {
namespace {

namespace fs = std::filesystem;

// Carriage return counts as a blank, so a CRLF line ends its last word before the '\r'.
bool is_field_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The next blank-separated word of `line`, removed from it.
std::string_view next_word(std::string_view& line) {
  // When only blanks remain, the returned view is empty, and callers read that as a missing field.
  std::size_t at = 0;
  while (at < line.size() && is_field_blank(line[at])) ++at;
  std::size_t end = at;
  while (end < line.size() && !is_field_blank(line[end])) ++end;
  const std::string_view word = line.substr(at, end - at);
  line.remove_prefix(end);
  return word;
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // BASE64_DECODE_LENGTH gives an upper bound on the decoded size; nettle writes the real length
  // back into `length`, and the buffer is trimmed to it below.
  std::vector<std::uint8_t> out(BASE64_DECODE_LENGTH(text.size()));
  base64_decode_ctx context;
  base64_decode_init(&context);
  std::size_t length = out.size();
  // Both steps must report success, so malformed characters or a badly ended input give nullopt
  // rather than partial bytes.
  if (base64_decode_update(&context, &length, out.data(), text.size(), text.data()) != 1 ||
      base64_decode_final(&context) != 1) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// How OpenSSH names a host in known_hosts: the lower-cased name, bracketed with the port
// unless the port is 22.
std::string host_entry_name(std::string_view host, std::uint16_t port) {
  // Only ASCII letters are lowered; other bytes pass through unchanged.
  std::string name(host);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Example: "Example.COM" with port 2222 gives "[example.com]:2222"; with port 22 it gives
  // "example.com".
  if (port == 22) return name;
  return fmt::format("[{}]:{}", name, port);
}

// A hashed host field: "|1|" Base64 salt "|" Base64 HMAC-SHA1(salt, name).
bool hashed_entry_matches(std::string_view field, std::string_view name) {
  // The caller has already seen the "|1|" prefix, so three bytes are dropped unchecked here.
  field.remove_prefix(3);
  const std::size_t bar = field.find('|');
  if (bar == std::string_view::npos) return false;
  const auto salt = decode_base64(field.substr(0, bar));
  const auto hash = decode_base64(field.substr(bar + 1));
  // Salt and hash must each decode to exactly one SHA-1 digest, which also keeps the comparison
  // below within the hash's bounds.
  if (!salt || !hash || salt->size() != SHA1_DIGEST_SIZE || hash->size() != SHA1_DIGEST_SIZE) return false;
  hmac_sha1_ctx context;
  hmac_sha1_set_key(&context, salt->size(), salt->data());
  hmac_sha1_update(&context, name.size(), reinterpret_cast<const std::uint8_t*>(name.data()));
  std::uint8_t digest[SHA1_DIGEST_SIZE];
  hmac_sha1_digest(&context, sizeof digest, digest);
  return std::equal(digest, digest + sizeof digest, hash->begin());
}

// Collected across every line, and across every file in the multi-file check.
struct Findings {
  bool matches = false;
  bool revoked = false;
  // A set keeps the names sorted and unique; the matching key's own algorithm is included.
  std::set<std::string> algorithms;
};

void scan(std::string_view text, std::string_view name, const HostKeyIdentity& key, Findings& findings) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A final line without a newline is consumed whole, so the loop ends.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Over-long lines are skipped without any note in the answer.
    if (line.size() > kMaxOpenSshKnownHostsLineBytes) continue;

    std::string_view hosts = next_word(line);
    if (hosts.empty() || hosts.starts_with('#')) continue;
    bool revoked_line = false;
    if (hosts.starts_with('@')) {
      if (hosts == "@revoked") {
        revoked_line = true;
      } else {
        // Any other marker, @cert-authority included, skips its line.
        continue;  // @cert-authority lines name signers, not host keys; other markers are unknown
      }
      // After a marker, the host field is the next word.
      hosts = next_word(line);
    }
    const std::string_view algorithm = next_word(line);
    const std::string_view encoded = next_word(line);
    if (algorithm.empty() || encoded.empty()) continue;

    // A "|1|" field is hashed and can only match the exact name; any other field goes through the
    // pattern-list matcher.
    const bool host_listed =
        hosts.starts_with("|1|") ? hashed_entry_matches(hosts, name) : host_matches_comma_list(name, hosts);
    if (!host_listed) continue;
    const auto blob = decode_base64(encoded);
    if (!blob) continue;
    const bool same_key = host_key_identity(algorithm, *blob) == key;
    // Revoked lines never add algorithms, so a host listed only as revoked does not become
    // Differs.
    if (revoked_line) {
      if (same_key) findings.revoked = true;
      continue;
    }
    if (same_key) findings.matches = true;
    findings.algorithms.insert(std::string(algorithm));
  }
}

OpenSshKnownHostsAnswer answer_from(const Findings& findings) {
  OpenSshKnownHostsAnswer answer;
  // Precedence: Revoked over Matches over Differs; with no findings the default Unknown stays,
  // with no algorithms.
  if (findings.revoked) {
    answer.verdict = OpenSshKnownHostsVerdict::Revoked;
  } else if (findings.matches) {
    answer.verdict = OpenSshKnownHostsVerdict::Matches;
  } else if (!findings.algorithms.empty()) {
    answer.verdict = OpenSshKnownHostsVerdict::Differs;
    answer.algorithms.assign(findings.algorithms.begin(), findings.algorithms.end());
  }
  return answer;
}

// The file's text; nullopt when it does not exist; an error text when it cannot be read.
std::expected<std::optional<std::string>, std::string> read_known_hosts(const fs::path& path) {
  // O_NONBLOCK keeps an open on a FIFO from waiting for a writer; the S_ISREG check then rejects
  // it.
  const kivo::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    // A missing file is an empty result rather than an error, so callers skip it silently.
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(kivo::errno_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(kivo::errno_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  const auto too_large = [] {
    // Shifting the byte limit right by 20 states it in MiB, 16 for the shown constant.
    return std::unexpected(fmt::format("the file exceeds the {} MiB limit", kMaxOpenSshKnownHostsBytes >> 20));
  };
  // The size is checked from fstat before reading and again on the text actually read, since the
  // file can change in between.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxOpenSshKnownHostsBytes) return too_large();
  auto text = kivo::read_bounded(fd.get(), kMaxOpenSshKnownHostsBytes, static_cast<std::size_t>(st.st_size));
  if (!text) return std::unexpected(kivo::errno_text(text.error()));
  if (text->size() > kMaxOpenSshKnownHostsBytes) return too_large();
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

std::vector<fs::path> default_openssh_known_hosts_files(const fs::path& home) {
  // Per-user file first, then the system-wide one.
  return {home / ".ssh" / "known_hosts", "/etc/ssh/ssh_known_hosts"};
}

OpenSshKnownHostsAnswer check_openssh_known_hosts_text(std::string_view text, std::string_view host,
                                                       std::uint16_t port, const HostKeyIdentity& key) {
  Findings findings;
  scan(text, host_entry_name(host, port), key, findings);
  return answer_from(findings);
}

OpenSshKnownHostsAnswer check_openssh_known_hosts(std::span<const fs::path> files, std::string_view host,
                                                  std::uint16_t port, const HostKeyIdentity& key) {
  Findings findings;
  std::vector<std::string> unreadable;
  // The lower-cased, port-qualified name is built once and used for every file.
  const std::string name = host_entry_name(host, port);
  for (const fs::path& path : files) {
    auto text = read_known_hosts(path);
    if (!text) {
      // A file that cannot be read is recorded as "path: reason" and the remaining files are still
      // scanned.
      unreadable.push_back(path.string() + ": " + text.error());
      continue;
    }
    if (*text) scan(**text, name, key, findings);
  }
  OpenSshKnownHostsAnswer answer = answer_from(findings);
  // Unreadable files are reported whatever the verdict, Unknown included.
  answer.unreadable = std::move(unreadable);
  return answer;
}

}  // namespace remote::ssh
