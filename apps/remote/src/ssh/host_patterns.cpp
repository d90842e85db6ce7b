/*
 * Implements OpenSSH-style host matching. wildcard_match compares a whole text against a pattern
 * made of literals, `*` and `?`, optionally folding ASCII letter case. judge strips a leading `!`
 * and classifies one pattern against the host. The two list functions run judge over each pattern
 * in turn: a negated match rejects the host at once, and otherwise at least one plain match is
 * needed.
 */
#include "ssh/host_patterns.h"

namespace remote::ssh {
namespace {

// Only ASCII A–Z are folded; every other byte, including the bytes of UTF-8 text, compares as it
// is.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Result of one pattern against a host: no match, a match, or a match of a negated pattern.
enum class Verdict { None, Match, Negated };

Verdict judge(std::string_view host, std::string_view pattern, LetterCase letter_case) {
  const bool negated = pattern.starts_with('!');
  if (negated) pattern.remove_prefix(1);
  if (!wildcard_match(host, pattern, letter_case)) return Verdict::None;
  return negated ? Verdict::Negated : Verdict::Match;
}

}  // namespace

bool wildcard_match(std::string_view text, std::string_view pattern, LetterCase letter_case) {
  const auto same = [letter_case](char a, char b) { return letter_case == LetterCase::Folded ? fold(a) == fold(b) : a == b; };
  // Greedy matching that remembers only the last star: linear in practice and never worse
  // than text × pattern, whatever the input.
  std::size_t t = 0, p = 0;
  // star holds the pattern position of the most recent `*`, and resume holds the text position up
  // to which that star is taken to reach.
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    // `?` consumes any one character; a literal consumes one character equal to it under the
    // chosen case rule.
    if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && same(pattern[p], text[t])))) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      // This backtracks by letting the last star swallow one more character, then retrying the
      // pattern after it. Example: "abxc" against "a*c": 'b' and then 'x' fail against 'c' and are
      // absorbed by the star, and then 'c' matches.
      p = star + 1;
      t = ++resume;
    } else {
      // A mismatch with no star before it cannot be recovered.
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match nothing, so "host*" matches "host".
  return p == pattern.size();
}

bool host_matches_pattern_list(std::string_view host, std::span<const std::string> patterns) {
  bool matched = false;
  for (const std::string& pattern : patterns) {
    const Verdict verdict = judge(host, pattern, LetterCase::Exact);
    // A negated match wins over any plain match, whether that match comes earlier or later in the
    // list.
    if (verdict == Verdict::Negated) return false;
    if (verdict == Verdict::Match) matched = true;
  }
  return matched;
}

bool host_matches_comma_list(std::string_view host, std::string_view list) {
  bool matched = false;
  while (true) {
    const std::size_t comma = list.find(',');
    // substr(0, npos) takes the rest of the list, so the last item, or a list with no comma, is
    // judged whole. An empty item is judged as an empty pattern, which matches only an empty host.
    const Verdict verdict = judge(host, list.substr(0, comma), LetterCase::Folded);
    if (verdict == Verdict::Negated) return false;
    if (verdict == Verdict::Match) matched = true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return matched;
}

}  // namespace remote::ssh
