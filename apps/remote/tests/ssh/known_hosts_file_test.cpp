// What the user's OpenSSH known_hosts says about a server's key: files written by ssh-keyscan
// and hashed by ssh-keygen for a real sshd, and the host-field forms OpenSSH accepts.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ssh/known_hosts_file.h"
#include "test_support.h"

namespace remote::ssh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Sshd;
using testing::TempDir;

using Verdict = OpenSshKnownHostsVerdict;

std::string verdict_text(const OpenSshKnownHostsAnswer& answer) {
  // Differs lists the answer's algorithms in their order, space separated, for example "differs:
  // ecdsa-sha2-nistp256 ssh-ed25519".
  switch (answer.verdict) {
    case Verdict::Unknown:
      return "unknown";
    case Verdict::Matches:
      return "matches";
    case Verdict::Revoked:
      return "revoked";
    case Verdict::Differs: {
      std::string text = "differs:";
      for (const std::string& algorithm : answer.algorithms) text += " " + algorithm;
      return text;
    }
  }
  // Reached only for a verdict value outside the four enumerators.
  return "?";
}

// The public half of a key file as "algorithm base64".
std::string public_key(const fs::path& key) {
  std::string line = testing::read_file(fs::path(key).concat(".pub"));
  // A .pub line is "algorithm base64 comment"; cutting at the second space turns "ssh-ed25519
  // AAAA... user@host" into "ssh-ed25519 AAAA..."; a line with fewer spaces is kept whole, since
  // the search ends at npos.
  line = line.substr(0, line.find(' ', line.find(' ') + 1));
  return line;
}

HostKeyIdentity identity_of(const fs::path& key) {
  // ssh-keygen -lf prints "bits fingerprint comment (type)"; the second field is the fingerprint,
  // and a failed run leaves it empty.
  const auto printed = remote::test::run_output({"ssh-keygen", "-lf", fs::path(key).concat(".pub").string()}, 30s);
  std::istringstream fields(printed.value_or(""));
  std::string bits, fingerprint;
  fields >> bits >> fingerprint;
  const std::string pub = public_key(key);
  // The algorithm is the first word of the public key, so the identity pairs it with the
  // fingerprint ssh-keygen printed.
  return {pub.substr(0, pub.find(' ')), fingerprint};
}

TEST(OpenSshKnownHosts, HostFieldsAndMarkersAsOpenSshReadsThem) {
  TempDir dir;
  const fs::path key = testing::make_key(dir.path(), "k", "ed25519");
  const fs::path other = testing::make_key(dir.path(), "o", "ed25519");
  const fs::path ecdsa = testing::make_key(dir.path(), "e", "ecdsa");
  const std::string k = public_key(key);
  const HostKeyIdentity id = identity_of(key);

  struct Case {
    std::string text;
    std::string host;
    std::uint16_t port;
    std::string expected;
  };
  // The cases cover case-insensitive host names, bracketed non-default ports, comma lists,
  // wildcards and negation, algorithm lists for differing keys, revoked lines outranking plain
  // ones, ignored markers, malformed lines, and an overlong line that is skipped without hiding
  // the next.
  const Case cases[] = {
      {"example.org " + k, "example.org", 22, "matches"},
      {"Example.ORG " + k, "example.org", 22, "matches"},
      {"example.org " + k, "EXAMPLE.org", 22, "matches"},
      {"example.org " + k, "example.org", 2222, "unknown"},
      {"[example.org]:2222 " + k, "example.org", 2222, "matches"},
      {"[example.org]:2222 " + k, "example.org", 22, "unknown"},
      {"a.example,example.org,192.0.2.1 " + k, "example.org", 22, "matches"},
      {"*.example.org " + k, "db.example.org", 22, "matches"},
      {"db?.example.org " + k, "db1.example.org", 22, "matches"},
      {"*.example.org,!db.example.org " + k, "db.example.org", 22, "unknown"},
      {"[*.example.org]:* " + k, "db.example.org", 2200, "matches"},
      {"example.org " + public_key(other), "example.org", 22, "differs: ssh-ed25519"},
      {"example.org " + public_key(ecdsa) + "\nexample.org " + public_key(other), "example.org", 22,
       "differs: ecdsa-sha2-nistp256 ssh-ed25519"},
      {"example.org " + public_key(other) + "\n*.org " + k + " a comment", "example.org", 22, "matches"},
      {"@revoked example.org " + k + "\nexample.org " + k, "example.org", 22, "revoked"},
      {"@revoked other.org " + k + "\nexample.org " + k, "example.org", 22, "matches"},
      {"@cert-authority example.org " + k, "example.org", 22, "unknown"},
      {"@unknown-marker example.org " + k, "example.org", 22, "unknown"},
      {"# example.org " + k + "\n\n   \nexample.org\nexample.org ssh-ed25519 !!!notbase64", "example.org", 22,
       "unknown"},
      {"example.org " + std::string(kMaxOpenSshKnownHostsLineBytes, 'x') + "\nexample.org " + k, "example.org", 22,
       "matches"},
      {"|1|notbase64|x " + k + "\n|1|onlysalt " + k, "example.org", 22, "unknown"},
  };
  for (const Case& c : cases) {
    // The trace shows only the first 60 characters, since one case holds a line longer than
    // kMaxOpenSshKnownHostsLineBytes.
    SCOPED_TRACE(c.text.substr(0, 60) + " / " + c.host + ":" + std::to_string(c.port));
    EXPECT_EQ(verdict_text(check_openssh_known_hosts_text(c.text, c.host, c.port, id)), c.expected);
  }
}

class OpenSshKnownHostsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sshd_.start(), "");
    known_hosts_ = home_.path() / ".ssh" / "known_hosts";
    fs::create_directories(known_hosts_.parent_path());
  }

  // What ssh-keyscan says the server's host keys are.
  std::string keyscan() const {
    const auto lines = remote::test::run_output(
        {"ssh-keyscan", "-p", std::to_string(sshd_.port()), "-t", "ed25519", "127.0.0.1"}, 30s);
    return lines.value_or("");
  }

  HostKeyIdentity server() const { return {"ssh-ed25519", sshd_.host_key_fingerprint()}; }

  std::string check(std::string_view host, std::uint16_t port) const {
    // Every check also lists a file that does not exist, and the expected verdicts show it changes
    // nothing.
    const std::vector<fs::path> files = {known_hosts_, home_.path() / "absent"};
    return verdict_text(check_openssh_known_hosts(files, host, port, server()));
  }

  TempDir server_dir_;
  TempDir home_;
  Sshd sshd_{server_dir_.path()};
  fs::path known_hosts_;
};

TEST_F(OpenSshKnownHostsServer, KeyscannedAndHashedEntriesMatchUntilTheServerKeyChanges) {
  const std::string scanned = keyscan();
  ASSERT_NE(scanned.find("ssh-ed25519"), std::string::npos) << scanned;
  testing::write_file(known_hosts_, scanned);
  EXPECT_EQ(check("127.0.0.1", sshd_.port()), "matches");
  // Both the port and the host name must match the scanned entry; a different port or name is
  // unknown, not differing.
  EXPECT_EQ(check("127.0.0.1", 22), "unknown");
  EXPECT_EQ(check("localhost", sshd_.port()), "unknown");

  ASSERT_TRUE(remote::test::run_output({"ssh-keygen", "-H", "-f", known_hosts_.string()}, 30s).has_value());
  const std::string hashed = testing::read_file(known_hosts_);
  ASSERT_TRUE(hashed.starts_with("|1|")) << hashed;
  ASSERT_EQ(hashed.find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(check("127.0.0.1", sshd_.port()), "matches");
  EXPECT_EQ(check("127.0.0.2", sshd_.port()), "unknown");

  // A restart with a new host key makes the hashed entry name a different key for the same host.
  ASSERT_EQ(sshd_.start(/*new_host_key=*/true), "");
  EXPECT_EQ(check("127.0.0.1", sshd_.port()), "differs: ssh-ed25519");

  // The new key listed as revoked anywhere outweighs a plain line for it.
  testing::write_file(known_hosts_, hashed + keyscan() + "@revoked * " +
                                        public_key(sshd_.host_key_path()) + "\n");
  EXPECT_EQ(check("127.0.0.1", sshd_.port()), "revoked");
}

TEST_F(OpenSshKnownHostsServer, UnreadableFilesAreNamedAndTheOthersStillCount) {
  testing::write_file(known_hosts_, keyscan());
  const fs::path directory = home_.path() / "a-directory";
  fs::create_directory(directory);
  // The directory is listed first; it is reported in unreadable while the file after it still
  // gives the verdict.
  const std::vector<fs::path> files = {directory, known_hosts_};
  const OpenSshKnownHostsAnswer answer = check_openssh_known_hosts(files, "127.0.0.1", sshd_.port(), server());
  EXPECT_EQ(verdict_text(answer), "matches");
  EXPECT_EQ(answer.unreadable, std::vector<std::string>{directory.string() + ": not a regular file"});
  // The default list holds the user's file under the given home first, then the system-wide file.
  EXPECT_EQ(default_openssh_known_hosts_files("/home/ana"),
            (std::vector<fs::path>{"/home/ana/.ssh/known_hosts", "/etc/ssh/ssh_known_hosts"}));
}

}  // namespace
}  // namespace remote::ssh
