#pragma once
// How the fuzzers read one input, shared with the tests that replay their seed corpora: the
// bytes are an OpenSSH config file (Include lines are not followed) or a known_hosts file,
// and whatever comes out must still hold the import's and the check's promises.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kivo/base/text.h"
#include "ssh/known_hosts_file.h"
#include "ssh/openssh_config.h"

namespace remote::ssh::testing {

inline OpenSshEnvironment fuzz_environment() { return {"/home/fuzz", "fuzz", "fuzzhost", false}; }

// Returns the first broken promise, or "".
inline std::string run_ssh_config_input(std::span<const std::uint8_t> data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  const OpenSshConfigImport result = parse_openssh_config(text, "config", fuzz_environment());
  if (result.profiles.size() > kMaxImportedProfiles) return "too many profiles";
  for (const ImportedProfile& profile : result.profiles) {
    if (profile.name.empty() || profile.host.empty()) return "a profile without a name or host";
    if (profile.port == 0) return "a profile with port 0";
    for (const std::string* field : {&profile.name, &profile.host, &profile.user, &profile.identity_file}) {
      if (!kivo::text::is_valid_utf8(*field)) return "a profile field that is not UTF-8";
    }
  }
  for (const ConfigWarning& warning : result.warnings) {
    if (!kivo::text::is_valid_utf8(warning.text)) return "a warning that is not UTF-8";
  }
  return {};
}

inline std::string run_known_hosts_input(std::span<const std::uint8_t> data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  const HostKeyIdentity key{"ssh-ed25519", "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"};
  for (const auto& [host, port] : {std::pair<const char*, std::uint16_t>{"example.org", 22}, {"127.0.0.1", 2222}}) {
    const OpenSshKnownHostsAnswer answer = check_openssh_known_hosts_text(text, host, port, key);
    const bool differs = answer.verdict == OpenSshKnownHostsVerdict::Differs;
    if (differs == answer.algorithms.empty()) return "algorithms are listed exactly when the key differs";
  }
  return {};
}

}  // namespace remote::ssh::testing
