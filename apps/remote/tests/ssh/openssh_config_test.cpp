// Importing hosts from OpenSSH's client configuration: which names become profiles, which
// option values OpenSSH would use for each, and what is left out with a warning.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kivo/testing/temp_dir.h"
#include "openssh_fuzz_input.h"
#include "process.h"
#include "ssh/openssh_config.h"

namespace remote::ssh {
namespace {

namespace fs = std::filesystem;
using kivo::testing::TempDir;

// The home directory here expands ~ and %d, the next two fields fill %u and %l in identity files,
// and the last field allows Include to be followed.
const OpenSshEnvironment kEnvironment{"/home/ana", "ana", "laptop", true};

}  // namespace

// Defined in remote::ssh so googletest finds it through argument-dependent lookup and prints
// profiles readably when a comparison fails.
void PrintTo(const ImportedProfile& p, std::ostream* out) {
  *out << "{" << p.name << ", " << p.host << ", " << p.port << ", " << p.user << ", " << p.identity_file << "}";
}

namespace {

std::vector<std::string> warning_texts(const OpenSshConfigImport& result) {
  std::vector<std::string> texts;
  for (const ConfigWarning& w : result.warnings) texts.push_back(w.file + ":" + std::to_string(w.line) + ": " + w.text);
  return texts;
}

// The first value set for an option wins, whichever block set it.
TEST(OpenSshConfig, LiteralHostNamesBecomeProfilesWithTheFirstValueOfEachOption) {
  const std::string text =
      "# global options count for every host\n"
      "ConnectTimeout 5\n"
      "Host *\n"
      "  ServerAliveInterval 30\n"
      "\n"
      "Host web web-alias *.example.org !bad\n"
      "  HostName %h.internal.example\n"
      "  User deploy\n"
      "  Port 2222\n"
      "  IdentityFile ~/.ssh/id_%r_%h\n"
      "\n"
      "HOST db\n"
      "  hostname=10.0.0.5\n"
      "  USER \"db admin\"\n"
      "  port = 2200\n"
      "  IdentityFile \"/keys/with space\"\n"
      "  IdentityFile /second\n"
      "  Port 2300\n"
      "\n"
      "Host *.wild !neg\n"
      "  User nobody\n"
      "Match host web\n"
      "  User matched\n"
      "Host plain web\n"
      "  Port 2022\n"
      "Host *\n"
      "  User fallback\n"
      "  IdentityFile %d/.ssh/%u@%l-%p-%%-%C\n";
  const OpenSshConfigImport result = parse_openssh_config(text, "config", kEnvironment);
  // Patterns such as *.example.org and !bad, and the *.wild block, yield no profile; in HostName
  // and IdentityFile %h is the host name and %r the user, and db keeps its first Port and
  // IdentityFile; plain takes Port 2022 and the fallback User, its identity file expands %d, %u,
  // %l, %p (2022) and %%, while %C stays as written; web keeps 2222 because its earlier block set
  // it first.
  const std::vector<ImportedProfile> expected = {
      {"web", "web.internal.example", 2222, "deploy", "/home/ana/.ssh/id_deploy_web.internal.example"},
      {"web-alias", "web-alias.internal.example", 2222, "deploy", "/home/ana/.ssh/id_deploy_web-alias.internal.example"},
      {"db", "10.0.0.5", 2200, "db admin", "/keys/with space"},
      {"plain", "plain", 2022, "fallback", "/home/ana/.ssh/ana@laptop-2022-%-%C"},
  };
  EXPECT_EQ(result.profiles, expected);
  // The warnings point at each option left out by line number; the Match block's User is not
  // applied to web.
  EXPECT_EQ(warning_texts(result), (std::vector<std::string>{
                                       "config:2: ConnectTimeout is not imported",
                                       "config:4: ServerAliveInterval is not imported",
                                       "config:22: Match blocks are not imported",
                                   }));
}

// Host patterns see the name as typed (letter case counts); the host name that is
// connected to is the lower-cased name unless HostName says otherwise.
const std::string kPatternConfig =
    "Host * !secret !build-*\n"
    "  User everyone\n"
    "Host secret build-?? BUILD-01 Web\n"
    "  Port 2201\n"
    "Host build-0?\n"
    "  User builder\n"
    "Host !build-01 build-*\n"
    "  IdentityFile /not-for-01\n"
    "Host web\n"
    "  HostName lower.%h\n"
    "Host Web\n"
    "  HostName upper.%h\n";

TEST(OpenSshConfig, NegatedAndWildcardPatternsDecideWhichBlocksApply) {
  const OpenSshConfigImport result = parse_openssh_config(kPatternConfig, "config", kEnvironment);
  const std::vector<ImportedProfile> expected = {
      {"secret", "secret", 2201, "", ""},
      {"BUILD-01", "build-01", 2201, "everyone", ""},
      {"Web", "upper.web", 2201, "everyone", ""},
      {"web", "lower.web", 22, "everyone", ""},
  };
  EXPECT_EQ(result.profiles, expected);
  EXPECT_TRUE(result.warnings.empty());
}

// The OpenSSH client's own reading of the same files (ssh -G prints the options it would use).
TEST(OpenSshConfig, AgreesWithTheOpenSshClient) {
  TempDir home;
  const fs::path config = home.path() / ".ssh" / "config";
  // The appended db/db2 block and a final Host * bring the list to six profiles, and Port 2300
  // exercises a late value that only hosts without an earlier Port take.
  const std::string text = kPatternConfig +
                           "Host db db2\n"
                           "  hostname=10.0.0.5\n"
                           "  USER \"db admin\"\n"
                           "  port = 2200\n"
                           "Host *\n"
                           "  Port 2300\n"
                           "  User fallback\n";
  fs::create_directories(config.parent_path());
  // The temporary stream is flushed and closed at the end of this statement, before ssh reads the
  // file.
  std::ofstream(config) << text;
  OpenSshEnvironment environment = kEnvironment;
  environment.home = home.path();
  auto result = import_openssh_config(environment, config);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_EQ(result->profiles.size(), 6u);
  for (const ImportedProfile& profile : result->profiles) {
    SCOPED_TRACE(profile.name);
    // ssh -G prints the options it would use as "key value" lines; HOME points at the temporary
    // home so ~ there expands like the import's.
    const auto printed = remote::test::run_output({"ssh", "-T", "-G", "-F", config.string(), profile.name},
                                                  std::chrono::seconds(30), {{"HOME", home.path().string()}});
    ASSERT_TRUE(printed.has_value());
    std::map<std::string, std::string> options;
    std::istringstream lines(*printed);
    for (std::string line; std::getline(lines, line);) {
      const auto space = line.find(' ');
      // emplace keeps the first line for a repeated key, and lines without a space are ignored.
      if (space != std::string::npos) options.emplace(line.substr(0, space), line.substr(space + 1));
    }
    EXPECT_EQ(options["hostname"], profile.host);
    EXPECT_EQ(options["port"], std::to_string(profile.port));
    EXPECT_EQ(options["user"], profile.user);
  }
}

TEST(OpenSshConfig, LinesThatCannotBeUsedAreWarnedAboutAndSkipped) {
  struct Case {
    std::string line;
    std::string warning;
  };
  const Case cases[] = {
      {"  User \"unclosed", "the line has an unclosed quote and was skipped"},
      {"  Port 0", "Port must be 1–65535"},
      {"  Port 65536", "Port must be 1–65535"},
      {"  Port 22x", "Port must be 1–65535"},
      {"  HostName a b", "HostName needs exactly one value"},
      {"  User", "User needs exactly one value"},
      {"  HostName \"\"", "HostName needs exactly one value"},
      {"  User \xff", "User is not UTF-8 text"},
      {"  ProxyJump bastion", "ProxyJump is not imported"},
      {"  Include other", "Include is not followed here"},
      {"  User " + std::string(kMaxConfigLineBytes, 'x'), "the line is longer than 4096 bytes and was skipped"},
      {std::string("  User a\0b", 10), "the line holds a NUL byte and was skipped"},
      {"Host", "Host needs at least one name"},
  };
  OpenSshEnvironment no_includes = kEnvironment;
  // With Include not followed, "Include other" produces its own warning instead of reading a file.
  no_includes.follow_includes = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    // An empty quoted name names no host.
    const OpenSshConfigImport result =
        parse_openssh_config("Host h \"\"\n" + c.line + "\n  Port 2\n", "f", no_includes);
    ASSERT_EQ(result.profiles.size(), 1u);
    EXPECT_EQ(result.profiles[0], (ImportedProfile{"h", "h", 2, "", ""}));
    EXPECT_EQ(warning_texts(result), std::vector<std::string>{"f:2: " + c.warning});
  }
}

TEST(OpenSshConfig, TooManyHostsAreCutAtTheLimit) {
  std::string text;
  // One Host line per host, so the line number of a host is its index plus one.
  for (std::size_t i = 0; i < kMaxImportedProfiles + 5; ++i) text += "Host h" + std::to_string(i) + "\n";
  const OpenSshConfigImport result = parse_openssh_config(text, "config", kEnvironment);
  EXPECT_EQ(result.profiles.size(), kMaxImportedProfiles);
  EXPECT_EQ(warning_texts(result), std::vector<std::string>{"config:1001: only the first 1000 hosts are imported"});
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(OpenSshConfig, IncludesAreReadInPlaceInGlobOrderAndWithinTheirBlock) {
  TempDir home;
  const fs::path ssh = home.path() / ".ssh";
  write(ssh / "config",
        "Include conf.d/*.conf\n"
        "Host outer\n"
        "  Include ~/.ssh/outer.conf\n"
        "Host later\n"
        "Include loop\n");
  // b.conf is written before a.conf, yet from-a's Port comes from a.conf, because glob order, not
  // creation order, decides; b.conf still supplies the User that a.conf leaves unset.
  write(ssh / "conf.d" / "b.conf", "Host from-b\n  Port 2002\nHost from-a\n  User b-wins-only-where-a-is-silent\n");
  write(ssh / "conf.d" / "a.conf", "Host from-a\n  Port 2001\n");
  // Options of a file included inside a Host block count only for hosts of that block.
  write(ssh / "outer.conf", "User from-outer\nHost inner\n  Port 2003\n");
  // The file includes itself, so following it would never end without the depth limit.
  write(ssh / "loop", "Include loop\n");
  OpenSshEnvironment environment = kEnvironment;
  environment.home = home.path();

  auto result = import_openssh_config(environment, default_openssh_config_path(environment));
  ASSERT_TRUE(result.has_value()) << result.error();
  const std::vector<ImportedProfile> expected = {
      {"from-a", "from-a", 2001, "b-wins-only-where-a-is-silent", ""},
      {"from-b", "from-b", 2002, "", ""},
      {"outer", "outer", 22, "from-outer", ""},
      {"inner", "inner", 22, "", ""},
      {"later", "later", 22, "", ""},
  };
  EXPECT_EQ(result->profiles, expected);
  // The file that includes itself is followed to the depth limit, then refused once.
  ASSERT_EQ(result->warnings.size(), 1u) << ::testing::PrintToString(warning_texts(*result));
  EXPECT_EQ(result->warnings[0].text, "Include nests deeper than 16 files and was not followed");
  EXPECT_EQ(result->warnings[0].file, (ssh / "loop").string());
}

TEST(OpenSshConfig, TheFileItselfMustBeReadable) {
  TempDir home;
  OpenSshEnvironment environment = kEnvironment;
  environment.home = home.path();
  const fs::path path = default_openssh_config_path(environment);

  // A missing configuration file is not an error; the import simply has no profiles.
  auto missing = import_openssh_config(environment, path);
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->profiles.empty());

  // A directory at the config path is refused as not a regular file, and one byte over
  // kMaxConfigFileBytes is refused with the size limit in the message.
  fs::create_directories(path);
  EXPECT_EQ(import_openssh_config(environment, path).error(), path.string() + ": not a regular file");
  fs::remove(path);
  write(path, std::string(kMaxConfigFileBytes + 1, '#'));
  EXPECT_EQ(import_openssh_config(environment, path).error(), path.string() + ": the file exceeds the 1024 KiB limit");
}

std::string read_all(const fs::path& path) {
  // Binary mode keeps the seed's bytes exactly as stored.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(OpenSshCorpus, EverySeedKeepsThePromises) {
  const char* source = std::getenv("REMOTE_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "REMOTE_SOURCE_DIR is not set";
  const fs::path corpus = fs::path(source) / "fuzz/ssh_config/corpus";
  std::size_t files = 0;
  for (const char* kind : {"config", "known_hosts"}) {
    for (const auto& entry : fs::directory_iterator(corpus / kind)) {
      SCOPED_TRACE(entry.path().string());
      const std::string input = read_all(entry.path());
      const std::span bytes(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
      // Each seed is run through the function for its directory, and an empty returned string is
      // the passing result.
      EXPECT_EQ(std::string_view(kind) == "config" ? testing::run_ssh_config_input(bytes)
                                                   : testing::run_known_hosts_input(bytes),
                "");
      ++files;
    }
  }
  // At least eight seeds must be found across both directories, so an empty or misplaced corpus
  // fails instead of passing with nothing checked.
  EXPECT_GE(files, 8u);
}

}  // namespace
}  // namespace remote::ssh
