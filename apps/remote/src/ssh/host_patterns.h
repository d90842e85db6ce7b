#pragma once
// OpenSSH's host patterns, shared by the configuration import and the known_hosts check:
// `*` stands for any run of characters, `?` for any one, and a leading `!` negates a pattern.
// OpenSSH matches a configuration's Host patterns against the name exactly as typed, but
// folds ASCII letter case when it matches known_hosts lines.

#include <span>
#include <string>
#include <string_view>

namespace remote::ssh {

enum class LetterCase { Exact, Folded };

// Whether the whole of `text` is matched by `pattern`.
bool wildcard_match(std::string_view text, std::string_view pattern, LetterCase letter_case);

// A list of patterns (a Host line's words): true when a plain pattern matches `host` and no
// negated one does. Letter case counts.
bool host_matches_pattern_list(std::string_view host, std::span<const std::string> patterns);

// The same for a comma-separated list (a known_hosts line's host field), letter case folded.
bool host_matches_comma_list(std::string_view host, std::string_view list);

}  // namespace remote::ssh
