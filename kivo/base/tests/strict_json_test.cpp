/*
 * Runs parse_strict_json with a depth limit of 4 over a table of inputs. Accepted text must equal
 * what nlohmann::json parses from the same text. Refused text must carry the expected error kind
 * and, where the table gives one, the exact message, which names the key and its path.
 */
#include "kivo/base/strict_json.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo {
namespace {

TEST(StrictJson, RefusesRepeatedKeysAndDeepNestingSayingWhere) {
  using Kind = StrictJsonError::Kind;
  struct Case {
    std::string text;
    std::optional<Kind> refused;
    std::string message;
  };
  // The depth cases sit on the limit: "[[[[1]]]]" nests four arrays and passes, the next nests
  // five and fails, as do five nested objects.
  const Case cases[] = {
      {R"({"a":1,"b":[{"c":2},{"c":3}]})", std::nullopt, ""},
      // The same key in two objects is fine; twice in one is not.
      {R"({"a":1,"a":2})", Kind::DuplicateKey, "duplicate key \"a\""},
      {R"({"entries":[{"id":{"x":1,"x":1}}]})", Kind::DuplicateKey, "duplicate key \"x\" in entries[0].id"},
      {"[[[[1]]]]", std::nullopt, ""},
      {"[[[[[1]]]]]", Kind::TooDeep, "nesting deeper than 4 levels"},
      {R"({"a":{"b":{"c":{"d":{}}}}})", Kind::TooDeep, "nesting deeper than 4 levels"},
      {"{\"a\":", Kind::Syntax, ""},
      {"", Kind::Syntax, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_strict_json(c.text, 4);
    if (!c.refused) {
      ASSERT_TRUE(parsed) << parsed.error().text;
      EXPECT_EQ(*parsed, nlohmann::json::parse(c.text));
      continue;
    }
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, *c.refused);
    // An empty expected message only asks that the error carry some text.
    if (!c.message.empty()) {
      EXPECT_EQ(parsed.error().text, c.message);
    } else {
      EXPECT_FALSE(parsed.error().text.empty());
    }
  }
}

}  // namespace
}  // namespace kivo
