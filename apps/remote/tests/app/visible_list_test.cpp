/*
 * Checks visible_list: the order it gives profiles and which profiles a search query keeps. Each
 * test builds plain profiles, calls visible_list with a query, and compares the names of the
 * pointers it returns.
 */
#include "app/visible_list.h"

#include <gtest/gtest.h>

namespace remote::app {
namespace {

using doc::ConnectionKind;
using doc::ConnectionProfile;

// By default a row is a non-favourite SSH profile on host "h", with no user or group.
ConnectionProfile row(std::string name, ConnectionKind kind = ConnectionKind::Ssh, bool favorite = false,
                      std::string host = "h", std::string user = "", std::string group = "") {
  ConnectionProfile p;
  p.id = kivo::Uuid::new_v4();
  p.name = std::move(name);
  p.kind = kind;
  p.favorite = favorite;
  p.host = std::move(host);
  p.user = std::move(user);
  p.group = std::move(group);
  return p;
}

std::vector<std::string> names(const std::vector<const ConnectionProfile*>& list) {
  std::vector<std::string> out;
  for (const auto* p : list) out.push_back(p->name);
  return out;
}

TEST(VisibleList, FavouritesFirstThenLowerCasedNameWithStableTies) {
  std::vector<ConnectionProfile> profiles = {
      row("alpha"), row("Zulu", ConnectionKind::Ssh, true), row("Beta box"), row("beta"),
      row("Same"), row("same"), row("\xC3\x89lan"), row("echo"),
  };
  profiles[4].host = "first";
  const auto list = visible_list(profiles, "");
  // Favourites come first. The rest sort by lower-cased name, with equal keys kept in input order,
  // so "Same" stays before "same". The escaped name comes last.
  EXPECT_EQ(names(list), (std::vector<std::string>{"Zulu", "alpha", "beta", "Beta box", "echo", "Same", "same",
                                                   "\xC3\x89lan"}));
  EXPECT_EQ(list[5]->host, "first");
}

TEST(VisibleList, SearchMatchesNameHostUserGroupAndKindOnly) {
  std::vector<ConnectionProfile> profiles = {
      row("Build Box", ConnectionKind::Ssh, false, "build.example.net", "admin", "lab"),
      row("Office NAS", ConnectionKind::Vnc, false, "10.0.0.20", "", "home"),
      row("Win", ConnectionKind::Rdp, false, "10.0.0.31", "winuser", "work"),
      row("Studio", ConnectionKind::Kivo, false, "abcdef", "", "Kivo"),
  };
  // The port and last_used are set to values that must not match, which the "2222" and "vnc" cases
  // check.
  profiles[0].port = 2222;
  profiles[0].last_used = "vnc yesterday";
  struct Case {
    const char* query;
    std::vector<std::string> expected;
  };
  // Queries are trimmed and case-insensitive and match substrings: "10.0.0" matches two hosts, and
  // "kivo" matches Studio by kind and group. An empty query keeps every profile in sorted order.
  const Case cases[] = {
      {"  BUILD ", {"Build Box"}},
      {"10.0.0", {"Office NAS", "Win"}},
      {"winuser", {"Win"}},
      {"HOME", {"Office NAS"}},
      {"vnc", {"Office NAS"}},    // the kind's document text, not the last-used label
      {"RdP", {"Win"}},
      {"kivo", {"Studio"}},
      {"2222", {}},               // ports are not searched
      {"", {"Build Box", "Office NAS", "Studio", "Win"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(visible_list(profiles, c.query)), c.expected) << c.query;
}

}  // namespace
}  // namespace remote::app
