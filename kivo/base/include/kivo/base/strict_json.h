#pragma once
// The one JSON reader for what comes from outside (files, requests, arguments): the plain
// parser resolves a key given twice in one object silently (the last one wins), so a reader of
// the text and the program could disagree on what it says. This one refuses such text, and
// nesting deeper than the caller allows.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kivo {

struct StrictJsonError {
  enum class Kind {
    Syntax,        // not JSON at all; the text is the parser's description
    DuplicateKey,  // "duplicate key \"name\" in entries[0].identity" (no "in …" at the top)
    TooDeep,       // "nesting deeper than N levels"
  };
  Kind kind = Kind::Syntax;
  std::string text;
};

// One JSON value of `text`, objects at most `max_depth` deep.
[[nodiscard]] std::expected<nlohmann::json, StrictJsonError> parse_strict_json(std::string_view text,
                                                                               std::size_t max_depth);

}  // namespace kivo
