#include "kivo/base/strict_json.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kivo {
namespace {

using json = nlohmann::json;

// Builds a DOM as nlohmann's own parser does, but stops at a key given twice in one object and
// at nesting past the limit, saying where.
class StrictDomBuilder final : public nlohmann::json_sax<json> {
 public:
  explicit StrictDomBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  json& root() { return root_; }
  StrictJsonError& error() { return error_; }

  bool null() override { return put(nullptr) != nullptr; }
  bool boolean(bool value) override { return put(value) != nullptr; }
  bool number_integer(number_integer_t value) override { return put(value) != nullptr; }
  bool number_unsigned(number_unsigned_t value) override { return put(value) != nullptr; }
  bool number_float(number_float_t value, const string_t&) override { return put(value) != nullptr; }
  bool string(string_t& value) override { return put(std::move(value)) != nullptr; }
  bool binary(binary_t& value) override { return put(std::move(value)) != nullptr; }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool key(string_t& name) override {
    Container& top = containers_.back();
    if (top.value->contains(name)) {
      error_ = {StrictJsonError::Kind::DuplicateKey,
                top.location.empty() ? fmt::format("duplicate key \"{}\"", name)
                                     : fmt::format("duplicate key \"{}\" in {}", name, top.location)};
      return false;
    }
    key_ = std::move(name);
    return true;
  }
  bool end_object() override {
    containers_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override {
    containers_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    // Drop the "[json.exception.parse_error.101] " tag; the rest is the reader's description.
    std::string_view text = error.what();
    if (!text.empty() && text.front() == '[') {
      if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    error_ = {StrictJsonError::Kind::Syntax, std::string(text)};
    return false;
  }

 private:
  struct Container {
    json* value;
    std::string location;  // e.g. entries[0].identity; empty for the top level
  };

  // A text of brackets alone must not make every level keep a longer copy of its parent's
  // location: the depth is bounded before anything is kept.
  bool open(json container) {
    if (containers_.size() >= max_depth_) {
      error_ = {StrictJsonError::Kind::TooDeep, fmt::format("nesting deeper than {} levels", max_depth_)};
      return false;
    }
    std::string location = location_of_next();
    json* value = put(std::move(container));
    containers_.push_back({value, std::move(location)});
    return true;
  }

  // Where the value about to be put will live, for error texts.
  std::string location_of_next() const {
    if (containers_.empty()) return {};
    const Container& top = containers_.back();
    if (top.value->is_array()) return fmt::format("{}[{}]", top.location, top.value->size());
    return top.location.empty() ? key_ : fmt::format("{}.{}", top.location, key_);
  }

  json* put(json value) {
    if (containers_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& top = *containers_.back().value;
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    json& slot = top[key_];
    slot = std::move(value);
    return &slot;
  }

  std::size_t max_depth_;
  json root_;
  std::vector<Container> containers_;
  std::string key_;
  StrictJsonError error_;
};

}  // namespace

std::expected<nlohmann::json, StrictJsonError> parse_strict_json(std::string_view text, std::size_t max_depth) {
  StrictDomBuilder builder(max_depth);
  if (!json::sax_parse(text, &builder)) return std::unexpected(std::move(builder.error()));
  return std::move(builder.root());
}

}  // namespace kivo
