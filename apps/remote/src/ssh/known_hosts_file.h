#pragma once
// What the user's OpenSSH known_hosts files say about a server's key. This is advice for the
// trust sheet ("this key matches the one in your known_hosts", or a loud warning when it
// does not); it never pins anything and never decides a connection by itself.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/known_hosts.h"

namespace remote::ssh {

enum class OpenSshKnownHostsVerdict {
  Unknown,  // no line names this host
  Matches,  // a line for this host holds this key
  Differs,  // lines name this host, none with this key
  Revoked,  // a @revoked line for this host holds this key
};

struct OpenSshKnownHostsAnswer {
  OpenSshKnownHostsVerdict verdict = OpenSshKnownHostsVerdict::Unknown;
  // For Differs: the algorithms of the keys listed for this host, sorted, each once.
  std::vector<std::string> algorithms;
  // Files that exist but could not be read, as "path: reason".
  std::vector<std::string> unreadable;
  friend bool operator==(const OpenSshKnownHostsAnswer&, const OpenSshKnownHostsAnswer&) = default;
};

inline constexpr std::size_t kMaxOpenSshKnownHostsBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxOpenSshKnownHostsLineBytes = 16 * 1024;

// The files OpenSSH reads by default: home/.ssh/known_hosts, then /etc/ssh/ssh_known_hosts.
std::vector<std::filesystem::path> default_openssh_known_hosts_files(const std::filesystem::path& home);

// Looks the key up in the text of one known_hosts file. Plain, wildcard, negated, [host]:port
// and hashed (|1|salt|hash) host fields count; @cert-authority lines are ignored; lines that
// cannot be read (too long, bad Base64, unknown markers) are skipped.
OpenSshKnownHostsAnswer check_openssh_known_hosts_text(std::string_view text, std::string_view host,
                                                       std::uint16_t port, const HostKeyIdentity& key);

// The same over several files (missing ones are skipped), combined: Revoked anywhere wins,
// then Matches, then Differs. It reads local files of up to 16 MiB each: call it once when a
// trust sheet opens, not per frame.
OpenSshKnownHostsAnswer check_openssh_known_hosts(std::span<const std::filesystem::path> files, std::string_view host,
                                                  std::uint16_t port, const HostKeyIdentity& key);

}  // namespace remote::ssh
