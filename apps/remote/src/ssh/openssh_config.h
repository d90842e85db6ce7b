#pragma once
// Import of the hosts a user already reaches with OpenSSH: ~/.ssh/config read the way the
// OpenSSH client reads it, reduced to what a connection profile holds. Nothing here connects
// or saves anything; the caller offers the candidates to the user.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace remote::ssh {

// One candidate profile: a literal name of a Host line with the options OpenSSH would use
// for it (the first value of each option wins, across every block that applies).
struct ImportedProfile {
  std::string name;           // the Host alias
  std::string host;           // HostName (%h and %% expanded), else the alias; in lower case
  std::uint16_t port = 22;    // Port, else 22
  std::string user;           // User; empty when none is given
  std::string identity_file;  // the first IdentityFile, ~ and known % tokens expanded; empty when none
  friend bool operator==(const ImportedProfile&, const ImportedProfile&) = default;
};

// A line the import did not use, and why.
struct ConfigWarning {
  std::string file;       // the file as it was named (the top file, or an Include's match)
  std::size_t line = 0;   // 1-based; 0 for the file as a whole
  std::string text;
  friend bool operator==(const ConfigWarning&, const ConfigWarning&) = default;
};

struct OpenSshConfigImport {
  std::vector<ImportedProfile> profiles;  // in the order their names first appear
  std::vector<ConfigWarning> warnings;    // in reading order
};

// What the expansion of ~ and % tokens and the Include paths depend on.
struct OpenSshEnvironment {
  std::filesystem::path home;  // ~ and %d; relative Include paths are under home/.ssh
  std::string local_user;      // %u, and %r when no User applies
  std::string local_host;      // %l
  bool follow_includes = true; // false: Include lines are only warned about
};

inline constexpr std::size_t kMaxConfigFileBytes = 1024 * 1024;
inline constexpr std::size_t kMaxConfigLineBytes = 4096;
inline constexpr int kMaxIncludeDepth = 16;
inline constexpr std::size_t kMaxConfigFiles = 64;
inline constexpr std::size_t kMaxImportedProfiles = 1000;

// This process's home ($HOME, else the password database), user name and host name.
OpenSshEnvironment current_openssh_environment();

// The user's own configuration file: home/.ssh/config.
std::filesystem::path default_openssh_config_path(const OpenSshEnvironment& environment);

// Reads `path` and what it includes. A missing file is an empty import; a file that cannot be
// read, is not a regular file or exceeds the size limit fails with the text to show. It reads
// local files only (at most kMaxConfigFiles of kMaxConfigFileBytes each): run it once per user
// request, off the paint path.
[[nodiscard]] std::expected<OpenSshConfigImport, std::string> import_openssh_config(
    const OpenSshEnvironment& environment, const std::filesystem::path& path);

// The same from text already read; `name` names it in warnings. Never fails: whatever cannot
// be used becomes a warning.
OpenSshConfigImport parse_openssh_config(std::string_view text, std::string_view name,
                                         const OpenSshEnvironment& environment);

}  // namespace remote::ssh
