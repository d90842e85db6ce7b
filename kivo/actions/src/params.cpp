/*
 * Holds action arguments as a map from key to the compact JSON text of each value. from_json
 * parses strictly, refusing repeated keys and nesting past the depth limit, and accepts only a
 * top-level object; set_text stores a string as its JSON encoding. text parses a stored value back
 * and returns it only when it is a JSON string, and to_json joins the stored texts into one
 * object.
 */
#include "kivo/actions/params.h"

#include <nlohmann/json.hpp>

#include "kivo/base/strict_json.h"

namespace kivo::actions::params {
namespace {

// Arguments are a flat object of values; what a value itself holds may nest a little.
constexpr std::size_t kMaxArgumentDepth = 32;

}  // namespace

std::expected<ActionArgs, std::string> ActionArgs::from_json(std::string_view text) {
  auto parsed = kivo::parse_strict_json(text, kMaxArgumentDepth);
  if (!parsed) {
    if (parsed.error().kind == kivo::StrictJsonError::Kind::DuplicateKey) {
      return std::unexpected("arguments repeat a key: " + parsed.error().text);
    }
    if (parsed.error().kind == kivo::StrictJsonError::Kind::TooDeep) {
      return std::unexpected("arguments nest too deep: " + parsed.error().text);
    }
    return std::unexpected(std::string("arguments are not valid JSON"));
  }
  const nlohmann::json& value = *parsed;
  if (!value.is_object()) return std::unexpected(std::string("arguments must be a JSON object"));
  ActionArgs args;
  for (const auto& [key, item] : value.items()) {
    // Each value stays as its own serialized JSON, invalid UTF-8 replaced rather than thrown, so
    // numbers and objects survive until a reader asks for a type.
    args.values_.emplace(key, item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return args;
}

ActionArgs& ActionArgs::set_text(std::string key, std::string_view value) {
  values_[std::move(key)] =
      nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return *this;
}

std::optional<std::string> ActionArgs::text(std::string_view key) const {
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  // Parsing without exceptions gives a discarded value on bad text, which is not a string, so this
  // returns nullopt instead of throwing.
  const nlohmann::json value = nlohmann::json::parse(it->second, nullptr, false);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

bool ActionArgs::contains(std::string_view key) const { return values_.find(key) != values_.end(); }

std::string ActionArgs::to_json() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : values_) {
    if (!first) out += ',';
    first = false;
    out += nlohmann::json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += ':';
    // Stored values are already JSON text, so they are appended as they are, with only the key
    // quoted.
    out += value;
  }
  out += '}';
  return out;
}

}  // namespace kivo::actions::params
