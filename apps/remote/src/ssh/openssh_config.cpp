/*
 * Turns an OpenSSH client configuration into candidate connection profiles. `Reader::read_text`
 * walks the lines, recording Host and Match lines as blocks, the four supported options as
 * statements, and literal host names as aliases. Include lines recurse through `Reader::include`
 * into globbed files, passing down the current block chain as a condition. When reading ends,
 * `finish` builds one profile per alias in `profile_for`. That function decides once which blocks
 * match the alias, then takes the first applying value of each option in reading order and expands
 * tokens. Problems become warnings in the shared result; only an unreadable top file fails the
 * import.
 */
#include "ssh/openssh_config.h"

#include <fcntl.h>
#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "kivo/base/file.h"
#include "kivo/base/text.h"
#include "kivo/base/unique_fd.h"
#include "ssh/host_patterns.h"

namespace remote::ssh {
namespace {

namespace fs = std::filesystem;

// The options a profile takes from the configuration.
enum class Option { HostName, Port, User, IdentityFile };

// One Host line's pattern list, or a Match block (never applied: its criteria depend on
// things only known while connecting).
struct Block {
  std::vector<std::string> patterns;
  bool is_match = false;
};

// An option line and the blocks that must all apply to a host for it to count: the block
// it stands in, and the blocks of the Include lines that brought its file in.
struct Statement {
  // Which of the four supported options the statement sets.
  Option option;
  std::string value;
  // Holds the parsed number only for Port statements; it is 0 otherwise.
  std::uint16_t port = 0;
  // Indices into `Reader::blocks`; the statement applies only when every listed block matches the
  // alias.
  std::vector<std::size_t> condition;
};

// Blocks and statements are only appended, so the indices stored in conditions stay valid for the
// whole read.
struct Reader {
  const OpenSshEnvironment& environment;
  OpenSshConfigImport& result;
  std::vector<Block> blocks;
  std::vector<Statement> statements;
  std::vector<std::string> aliases;
  // Lets a name repeated across Host lines become only one alias, kept at its first position.
  std::unordered_set<std::string> seen_aliases;
  // Counts the top file as well as each included file, against kMaxConfigFiles.
  std::size_t files = 0;
  // Ensures the profile-limit warning is given once, however many names are over the limit.
  bool too_many_hosts = false;

  void warn(std::string_view file, std::size_t line, std::string text) {
    result.warnings.push_back(ConfigWarning{std::string(file), line, std::move(text)});
  }

  void read_text(std::string_view text, std::string_view name, const std::vector<std::size_t>& outer, int depth);
  void include(std::span<const std::string> args, std::string_view file, std::size_t line_number,
               const std::vector<std::size_t>& condition, int depth);
  void add_aliases(const std::vector<std::string>& patterns, std::string_view file, std::size_t line_number);
};

// Form feed and vertical tab count as blanks here, as well as space, tab and carriage return.
bool is_config_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Splits the arguments of a line as OpenSSH does: words separated by blanks, single or
// double quotes around words with blanks, a backslash before a quote, a backslash or a blank
// taking it literally, and an unquoted # starting a comment. Nullopt for an unclosed quote.
std::optional<std::vector<std::string>> split_arguments(std::string_view text) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (true) {
    while (i < text.size() && is_config_blank(text[i])) ++i;
    // '#' starts a comment only at the start of a word; `a#b` stays one word "a#b".
    if (i >= text.size() || text[i] == '#') break;
    std::string arg;
    char quote = 0;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (quote == 0 && is_config_blank(c)) break;
      // A backslash before a blank escapes it only outside quotes; inside quotes the blank is
      // already literal.
      if (c == '\\' && i + 1 < text.size() &&
          (text[i + 1] == '"' || text[i + 1] == '\'' || text[i + 1] == '\\' || (quote == 0 && text[i + 1] == ' '))) {
        arg += text[++i];
      } else if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (quote != 0 && c == quote) {
        quote = 0;
      } else {
        arg += c;
      }
    }
    // An unclosed quote rejects the whole line rather than keeping the words read so far.
    if (quote != 0) return std::nullopt;
    args.push_back(std::move(arg));
  }
  return args;
}

bool has_wildcard(std::string_view pattern) { return pattern.find_first_of("*?") != std::string_view::npos; }

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects trailing characters ("22x"), 0 and anything above 65535.
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Expects the keyword already lower-cased by `ascii_lower`.
std::optional<Option> option_of(std::string_view keyword) {
  if (keyword == "hostname") return Option::HostName;
  if (keyword == "port") return Option::Port;
  if (keyword == "user") return Option::User;
  if (keyword == "identityfile") return Option::IdentityFile;
  return std::nullopt;
}

// ~ or ~/... at the start becomes the home folder; ~user forms are left alone.
std::string expand_tilde(std::string_view path, const fs::path& home) {
  if (path == "~") return home.string();
  if (path.starts_with("~/")) return (home / std::string(path.substr(2))).string();
  return std::string(path);
}

void Reader::add_aliases(const std::vector<std::string>& patterns, std::string_view file, std::size_t line_number) {
  for (const std::string& pattern : patterns) {
    // Only literal names become aliases; empty, negated and wildcard patterns only serve for
    // matching.
    if (pattern.empty() || pattern.starts_with('!') || has_wildcard(pattern)) continue;
    if (!kivo::text::is_valid_utf8(pattern)) {
      warn(file, line_number, "a host name that is not UTF-8 text is not imported");
      continue;
    }
    // Duplicates are dropped before the limit check, so repeats do not use up slots.
    if (!seen_aliases.insert(pattern).second) continue;
    if (aliases.size() >= kMaxImportedProfiles) {
      if (!too_many_hosts) warn(file, line_number, fmt::format("only the first {} hosts are imported", kMaxImportedProfiles));
      too_many_hosts = true;
      continue;
    }
    aliases.push_back(pattern);
  }
}

void Reader::read_text(std::string_view text, std::string_view name, const std::vector<std::size_t>& outer, int depth) {
  // Before any Host line, statements carry only the outer condition, so they apply wherever this
  // file was included.
  std::vector<std::size_t> condition = outer;
  std::size_t line_number = 0;
  while (!text.empty()) {
    // Skipped lines are counted too, so warning line numbers match the file.
    ++line_number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.size() > kMaxConfigLineBytes) {
      warn(name, line_number, fmt::format("the line is longer than {} bytes and was skipped", kMaxConfigLineBytes));
      continue;
    }
    if (line.find('\0') != std::string_view::npos) {
      warn(name, line_number, "the line holds a NUL byte and was skipped");
      continue;
    }
    std::size_t at = 0;
    while (at < line.size() && is_config_blank(line[at])) ++at;
    if (at == line.size() || line[at] == '#') continue;
    std::size_t keyword_end = at;
    while (keyword_end < line.size() && !is_config_blank(line[keyword_end]) && line[keyword_end] != '=') ++keyword_end;
    const std::string keyword = ascii_lower(line.substr(at, keyword_end - at));
    std::size_t rest = keyword_end;
    while (rest < line.size() && is_config_blank(line[rest])) ++rest;
    // One '=' is allowed between keyword and value, with blanks on either side.
    if (rest < line.size() && line[rest] == '=') ++rest;
    // Warnings show the keyword as written, made valid UTF-8 for display.
    const std::string shown_keyword = kivo::text::to_valid_utf8(line.substr(at, keyword_end - at));

    // The quote check comes before the keyword is looked at, so even unsupported lines can get
    // this warning instead.
    auto args = split_arguments(line.substr(rest));
    if (!args) {
      warn(name, line_number, "the line has an unclosed quote and was skipped");
      continue;
    }
    if (keyword == "host") {
      if (args->empty()) {
        warn(name, line_number, "Host needs at least one name");
        continue;
      }
      // A Host line replaces the current block rather than nesting in it: the new condition is the
      // outer chain plus this block.
      blocks.push_back(Block{*args, false});
      condition = outer;
      condition.push_back(blocks.size() - 1);
      add_aliases(*args, name, line_number);
    } else if (keyword == "match") {
      // Match blocks never match in `profile_for`, so the statements under them never apply.
      blocks.push_back(Block{{}, true});
      condition = outer;
      condition.push_back(blocks.size() - 1);
      warn(name, line_number, "Match blocks are not imported");
    } else if (keyword == "include") {
      if (args->empty()) {
        warn(name, line_number, "Include needs a file");
        continue;
      }
      // The current condition is passed on, so an included file's statements also need this file's
      // current block to match.
      include(*args, name, line_number, condition, depth);
    } else if (auto option = option_of(keyword)) {
      // An empty quoted value ("") counts as missing.
      if (args->size() != 1 || args->front().empty()) {
        warn(name, line_number, fmt::format("{} needs exactly one value", shown_keyword));
        continue;
      }
      Statement statement{*option, std::move(args->front()), 0, condition};
      if (!kivo::text::is_valid_utf8(statement.value)) {
        warn(name, line_number, fmt::format("{} is not UTF-8 text", shown_keyword));
        continue;
      }
      if (*option == Option::Port) {
        auto port = parse_port(statement.value);
        if (!port) {
          warn(name, line_number, "Port must be 1–65535");
          continue;
        }
        statement.port = *port;
      }
      statements.push_back(std::move(statement));
    } else {
      // Recognised-but-unsupported and unknown keywords alike get this warning.
      warn(name, line_number, fmt::format("{} is not imported", shown_keyword));
    }
  }
}

// Reads one configuration file within the limits. Nullopt (with the reason) when it cannot
// be used; a missing file is reported as ENOENT so the caller can tell.
std::expected<std::string, std::string> read_config_file(const fs::path& path, int* error_number = nullptr) {
  const kivo::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    // Only a failed open fills `error_number`, so the caller can tell a missing file from other
    // failures.
    if (error_number != nullptr) *error_number = errno;
    return std::unexpected(kivo::errno_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(kivo::errno_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  const auto too_large = [] {
    return std::unexpected(fmt::format("the file exceeds the {} KiB limit", kMaxConfigFileBytes / 1024));
  };
  // Checked against fstat first and again on the text read, since the file can change in between.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxConfigFileBytes) return too_large();
  auto text = kivo::read_bounded(fd.get(), kMaxConfigFileBytes, static_cast<std::size_t>(st.st_size));
  if (!text) return std::unexpected(kivo::errno_text(text.error()));
  if (text->size() > kMaxConfigFileBytes) return too_large();
  return std::move(*text);
}

void Reader::include(std::span<const std::string> args, std::string_view file, std::size_t line_number,
                     const std::vector<std::size_t>& condition, int depth) {
  if (!environment.follow_includes) {
    warn(file, line_number, "Include is not followed here");
    return;
  }
  // The top file is depth 0, so at most kMaxIncludeDepth nested levels are read.
  if (depth + 1 > kMaxIncludeDepth) {
    warn(file, line_number, fmt::format("Include nests deeper than {} files and was not followed", kMaxIncludeDepth));
    return;
  }
  for (const std::string& arg : args) {
    std::string pattern = expand_tilde(arg, environment.home);
    // Relative patterns are resolved under home/.ssh, after tilde expansion.
    if (!pattern.starts_with('/')) pattern = (environment.home / ".ssh" / pattern).string();
    glob_t found{};
    // A pattern with no matches, or a glob error, yields no paths and no warning.
    const int rc = ::glob(pattern.c_str(), 0, nullptr, &found);
    std::vector<std::string> paths;
    if (rc == 0) paths.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
    globfree(&found);
    // Globs come back sorted, as OpenSSH reads them.
    for (const std::string& path : paths) {
      // On reaching the limit the rest of this Include line is dropped; later Include lines check
      // again and warn again.
      if (files >= kMaxConfigFiles) {
        warn(file, line_number, fmt::format("more than {} files are included; the rest were not read", kMaxConfigFiles));
        return;
      }
      ++files;
      // No error number is asked for, so a matched file that cannot be opened becomes a warning,
      // whatever the cause.
      auto text = read_config_file(path);
      if (!text) {
        warn(file, line_number, fmt::format("{} could not be read: {}", kivo::text::to_valid_utf8(path), text.error()));
        continue;
      }
      // The included file gets the Include line's condition as its outer chain and one more level
      // of depth.
      read_text(*text, path, condition, depth + 1);
    }
  }
}

// Replaces OpenSSH's % tokens that are known here; unknown ones stay as written.
std::string expand_tokens(std::string_view text, const std::array<std::pair<char, std::string_view>, 7>& tokens) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' at the very end is copied as is.
    if (text[i] != '%' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char token = text[i + 1];
    const auto known = std::find_if(tokens.begin(), tokens.end(), [&](const auto& t) { return t.first == token; });
    // Entries keyed by 0 fill unused slots of the fixed array and are never applied.
    if (known != tokens.end() && known->first != 0) {
      out += known->second;
      ++i;
    } else {
      // An unknown token keeps its '%'; the next pass copies the letter, so "%x" stays "%x".
      // Example: "%h.lan" with h as "web" gives "web.lan", and "%%" gives "%".
      out += text[i];
    }
  }
  return out;
}

// An empty condition, as for options before any Host line, applies to every alias.
bool applies(const Statement& statement, const std::vector<std::optional<bool>>& block_matches) {
  return std::all_of(statement.condition.begin(), statement.condition.end(),
                     [&](std::size_t block) { return block_matches[block].value_or(false); });
}

ImportedProfile profile_for(const std::string& alias, const Reader& reader) {
  // Which blocks apply to this name, each decided once.
  std::vector<std::optional<bool>> block_matches(reader.blocks.size());
  for (std::size_t b = 0; b < reader.blocks.size(); ++b) {
    const Block& block = reader.blocks[b];
    // Matching comes from `host_matches_pattern_list`; Match blocks always count as not matching.
    block_matches[b] = !block.is_match && host_matches_pattern_list(alias, block.patterns);
  }
  std::optional<std::string> host_name;
  std::optional<std::uint16_t> port;
  std::optional<std::string> user;
  std::optional<std::string> identity;
  // Statements are in reading order, included files at the point of their Include, so the first
  // applying value of each option wins.
  for (const Statement& statement : reader.statements) {
    if (!applies(statement, block_matches)) continue;
    switch (statement.option) {
      case Option::HostName:
        if (!host_name) host_name = statement.value;
        break;
      case Option::Port:
        if (!port) port = statement.port;
        break;
      case Option::User:
        if (!user) user = statement.value;
        break;
      case Option::IdentityFile:
        if (!identity) identity = statement.value;
        break;
    }
    // Once all four options are set, later statements cannot change anything.
    if (host_name && port && user && identity) break;
  }

  ImportedProfile profile;
  profile.name = alias;
  // Without a Port, the profile uses 22, and %p expands to "22" as well.
  profile.port = port.value_or(22);
  profile.user = user.value_or("");
  const std::string port_text = std::to_string(profile.port);
  // OpenSSH connects to the lower-cased name, whichever way it was given.
  profile.host = ascii_lower(
      host_name ? expand_tokens(*host_name, {{{'h', alias}, {'%', "%"}, {0, ""}, {0, ""}, {0, ""}, {0, ""}, {0, ""}}})
                : alias);
  // An IdentityFile of "none" leaves the profile without a key file.
  if (identity && *identity != "none") {
    const OpenSshEnvironment& env = reader.environment;
    const std::string home = env.home.string();
    // %r is the configured User, else the local user name.
    const std::string remote_user = user.value_or(env.local_user);
    // The tilde is expanded before the tokens, and %h takes the already lower-cased host.
    profile.identity_file = expand_tokens(expand_tilde(*identity, env.home),
                                          {{{'d', home},
                                            {'u', env.local_user},
                                            {'l', env.local_host},
                                            {'h', profile.host},
                                            {'r', remote_user},
                                            {'p', port_text},
                                            {'%', "%"}}});
  }
  return profile;
}

OpenSshConfigImport finish(Reader& reader) {
  // One profile per alias, in the order the names first appeared.
  for (const std::string& alias : reader.aliases) {
    ImportedProfile profile = profile_for(alias, reader);
    // A profile whose expanded host or key path is not valid UTF-8 is dropped without a warning.
    if (!kivo::text::is_valid_utf8(profile.host) || !kivo::text::is_valid_utf8(profile.identity_file)) continue;
    reader.result.profiles.push_back(std::move(profile));
  }
  // `reader.result` refers to the caller's result object, which is moved out here.
  return std::move(reader.result);
}

}  // namespace

OpenSshEnvironment current_openssh_environment() {
  OpenSshEnvironment environment;
  const passwd* entry = ::getpwuid(::getuid());
  // A non-empty HOME wins; an empty or unset one falls back to the password database.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    environment.home = home;
  } else if (entry != nullptr && entry->pw_dir != nullptr) {
    environment.home = entry->pw_dir;
  }
  if (entry != nullptr && entry->pw_name != nullptr) environment.local_user = entry->pw_name;
  char host[256] = {};
  // The buffer is zeroed and one byte is held back, so the name stays NUL-terminated even when
  // truncated.
  if (::gethostname(host, sizeof host - 1) == 0) environment.local_host = host;
  return environment;
}

fs::path default_openssh_config_path(const OpenSshEnvironment& environment) {
  return environment.home / ".ssh" / "config";
}

std::expected<OpenSshConfigImport, std::string> import_openssh_config(const OpenSshEnvironment& environment,
                                                                      const fs::path& path) {
  int error_number = 0;
  auto text = read_config_file(path, &error_number);
  if (!text) {
    // A missing top file gives an empty import, with no profiles and no warnings.
    if (error_number == ENOENT) return OpenSshConfigImport{};
    return std::unexpected(fmt::format("{}: {}", path.string(), text.error()));
  }
  OpenSshConfigImport result;
  Reader reader{environment, result};
  // The top file counts toward kMaxConfigFiles.
  reader.files = 1;
  reader.read_text(*text, path.string(), {}, 0);
  return finish(reader);
}

OpenSshConfigImport parse_openssh_config(std::string_view text, std::string_view name,
                                         const OpenSshEnvironment& environment) {
  OpenSshConfigImport result;
  if (text.size() > kMaxConfigFileBytes) {
    result.warnings.push_back(
        ConfigWarning{std::string(name), 0, fmt::format("the file exceeds the {} KiB limit", kMaxConfigFileBytes / 1024)});
    return result;
  }
  Reader reader{environment, result};
  reader.files = 1;
  reader.read_text(text, name, {}, 0);
  return finish(reader);
}

}  // namespace remote::ssh
