/*
 * Turns one line from an automation client into a validated Request, and formats replies and
 * access trees as JSON. parse_request checks the size, parses strictly, keeps a scalar id and
 * reads the command name. It then hands the object to parse_command, which builds the matching
 * command variant through the Fields helper. Every failure becomes a RequestError with a code, a
 * message and, once known, the request's id. error_reply and reply_line shape what is written
 * back.
 */
#include "kivo/automation/protocol.h"

#include <array>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "kivo/base/strict_json.h"
#include "kivo/automation/client.h"

namespace kivo::automation {
namespace {

using Json = nlohmann::json;
using kivo::StrictJsonError;

// Duplicate keys would make a request mean what the last one says while a reader of the log
// sees the first; they and deep nesting are refused while parsing.
std::expected<Json, std::string> parse_object(std::string_view line) {
  // Depth is limited during parsing itself, so an overly nested line is refused before any tree is
  // built from it.
  auto value = kivo::parse_strict_json(line, static_cast<std::size_t>(kMaxRequestDepth));
  if (!value) {
    switch (value.error().kind) {
      case StrictJsonError::Kind::TooDeep:
        return std::unexpected(fmt::format("the request nests deeper than {} levels", kMaxRequestDepth));
      case StrictJsonError::Kind::DuplicateKey: return std::unexpected(std::string("the request repeats a key"));
      // Syntax errors leave the switch and get the generic message below.
      case StrictJsonError::Kind::Syntax: break;
    }
    return std::unexpected(std::string("the request is not valid JSON"));
  }
  if (!value->is_object()) return std::unexpected(std::string("the request is not a JSON object"));
  return std::move(*value);
}

// Typed read-only access to one JSON object's fields. Each accessor turns a wrong type into a
// bad_request error tagged with the request id. It holds references, so the object and the id must
// outlive it.
class Fields {
 public:
  Fields(const Json& object, const Json& id) : object_(object), id_(id) {}

  RequestError bad(std::string message) const { return {"bad_request", std::move(message), id_}; }

  // An absent key gives nullopt unless it is required. A present key must be a string even when it
  // is optional.
  std::expected<std::optional<std::string>, RequestError> text(std::string_view key, bool required) const {
    const auto it = object_.find(key);
    if (it == object_.end()) {
      if (required) return std::unexpected(bad(fmt::format("the request needs \"{}\"", key)));
      return std::nullopt;
    }
    if (!it->is_string()) return std::unexpected(bad(fmt::format("\"{}\" must be a string", key)));
    return it->get<std::string>();
  }

  std::expected<std::string, RequestError> required_text(std::string_view key) const {
    auto value = text(key, true);
    if (!value) return std::unexpected(value.error());
    return std::move(**value);
  }

  // An absent flag reads as false, and a present non-boolean is refused.
  std::expected<bool, RequestError> flag(std::string_view key) const {
    const auto it = object_.find(key);
    if (it == object_.end()) return false;
    if (!it->is_boolean()) return std::unexpected(bad(fmt::format("\"{}\" must be true or false", key)));
    return it->get<bool>();
  }

  // An absent caller gives nullopt. A present one must be an object whose app_id and app_name are
  // optional strings, each defaulting to empty. The inner Fields reuses the outer id, so errors in
  // the nested object still carry it.
  std::expected<std::optional<actions::context::CallerContext>, RequestError> caller() const {
    const auto it = object_.find("caller");
    if (it == object_.end()) return std::nullopt;
    if (!it->is_object()) return std::unexpected(bad("\"caller\" must be an object"));
    Fields inner(*it, id_);
    auto app_id = inner.text("app_id", false);
    if (!app_id) return std::unexpected(app_id.error());
    auto app_name = inner.text("app_name", false);
    if (!app_name) return std::unexpected(app_name.error());
    actions::context::CallerContext caller;
    caller.app_id = app_id->value_or("");
    caller.app_name = app_name->value_or("");
    return caller;
  }

  const Json& object() const { return object_; }

 private:
  const Json& object_;
  const Json& id_;
};

// Names match exactly. Each branch checks only the fields its command reads, and any extra keys
// are ignored.
std::expected<Command, RequestError> parse_command(std::string_view name, const Fields& fields) {
  if (name == "resources") return command::Resources{};
  if (name == "tree") return command::Tree{};
  if (name == "screenshot") return command::Screenshot{};
  if (name == "dispatch") {
    auto type = fields.required_text("type");
    if (!type) return std::unexpected(type.error());
    // A string that is present but empty is still refused.
    if (type->empty()) return std::unexpected(fields.bad("\"type\" must not be empty"));
    const auto payload = fields.object().find("payload");
    if (payload == fields.object().end()) return std::unexpected(fields.bad("the request needs \"payload\""));
    auto caller = fields.caller();
    if (!caller) return std::unexpected(caller.error());
    // Any JSON value, null included, is accepted as the payload and passed on re-serialized as
    // text.
    return command::Dispatch{{std::move(*type), payload->dump()}, std::move(*caller)};
  }
  if (name == "invoke") {
    auto resource = fields.required_text("resource");
    if (!resource) return std::unexpected(resource.error());
    auto action = fields.required_text("action");
    if (!action) return std::unexpected(action.error());
    actions::params::ActionArgs arguments;
    // arguments is optional. When present it must be an object, and it is re-serialized for
    // ActionArgs::from_json, whose error text becomes the bad_request message.
    if (const auto args = fields.object().find("arguments"); args != fields.object().end()) {
      if (!args->is_object()) return std::unexpected(fields.bad("\"arguments\" must be an object"));
      auto parsed = actions::params::ActionArgs::from_json(args->dump());
      if (!parsed) return std::unexpected(fields.bad(parsed.error()));
      arguments = std::move(*parsed);
    }
    auto caller = fields.caller();
    if (!caller) return std::unexpected(caller.error());
    return command::Invoke{std::move(*resource), std::move(*action), std::move(arguments), std::move(*caller)};
  }
  if (name == "poll") {
    auto text = fields.required_text("invocation");
    if (!text) return std::unexpected(text.error());
    const auto bytes = hex_decode(*text);
    command::Poll poll;
    // A decode failure and a decoded length that differs from the invocation array get the same
    // message; for example, 30 hex digits decode but are too short.
    if (!bytes || bytes->size() != poll.invocation.size()) {
      return std::unexpected(fields.bad("\"invocation\" must be 32 hex digits"));
    }
    std::copy(bytes->begin(), bytes->end(), poll.invocation.begin());
    auto cancel = fields.flag("cancel");
    if (!cancel) return std::unexpected(cancel.error());
    poll.cancel = *cancel;
    return poll;
  }
  if (name == "journal") {
    command::Journal journal;
    if (const auto since = fields.object().find("since"); since != fields.object().end()) {
      // A negative or fractional number, or a string, is refused here. An absent since leaves the
      // Journal default.
      if (!since->is_number_unsigned()) return std::unexpected(fields.bad("\"since\" must be a non-negative integer"));
      journal.since = since->get<std::uint64_t>();
    }
    return journal;
  }
  if (name == "semantic-action") {
    auto element = fields.required_text("element");
    if (!element) return std::unexpected(element.error());
    auto action_name = fields.text("action", false);
    if (!action_name) return std::unexpected(action_name.error());
    auto value = fields.text("value", false);
    if (!value) return std::unexpected(value.error());
    // With no action given, the kind is primary.
    const auto kind = semantic_action_kind(action_name->value_or("primary"));
    if (!kind) {
      return std::unexpected(
          fields.bad("\"action\" must be one of primary, focus, toggle, set-value and scroll"));
    }
    if (*kind == ui::a11y::SemanticActionKind::SetValue && !*value) {
      return std::unexpected(fields.bad("set-value needs \"value\""));
    }
    command::SemanticAction out;
    out.element = std::move(*element);
    out.action.kind = *kind;
    if (*kind == ui::a11y::SemanticActionKind::SetValue) out.action.value = std::move(**value);
    return out;
  }
  // Built with a null id; parse_request fills in the real id afterwards.
  return std::unexpected(RequestError{"unknown_command", fmt::format("unknown command \"{}\"", name), nullptr});
}

}  // namespace

// Checks only the five kinds automation accepts, comparing each one's action name; any other name
// gives nullopt.
std::optional<ui::a11y::SemanticActionKind> semantic_action_kind(std::string_view name) {
  using Kind = ui::a11y::SemanticActionKind;
  for (const Kind kind : {Kind::Primary, Kind::Focus, Kind::Toggle, Kind::SetValue, Kind::ScrollIntoView}) {
    if (ui::a11y::action_name(kind) == name) return kind;
  }
  return std::nullopt;
}

std::expected<Request, RequestError> parse_request(std::string_view line) {
  // Checked before parsing, so an oversized line is never parsed at all.
  if (line.size() > kMaxRequestBytes) {
    return std::unexpected(RequestError{"request_too_large", "the request exceeds the 64 KiB limit", nullptr});
  }
  auto object = parse_object(line);
  // The id cannot be read from an unparsed line, so these errors carry none.
  if (!object) return std::unexpected(RequestError{"bad_request", std::move(object.error()), nullptr});
  Json id = nullptr;
  if (const auto it = object->find("id"); it != object->end()) {
    // The id may be a string, number, boolean or null, but not an object or array; it is echoed
    // back in the reply.
    if (it->is_structured()) return std::unexpected(RequestError{"bad_request", "\"id\" must be a scalar", nullptr});
    id = *it;
  }
  const Fields fields(*object, id);
  auto name = fields.required_text("command");
  if (!name) return std::unexpected(name.error());
  auto command = parse_command(*name, fields);
  if (!command) {
    // Errors built by bad() already carry the id, but unknown_command does not, so the id is set
    // here for every command error.
    command.error().id = id;
    return std::unexpected(std::move(command.error()));
  }
  return Request{std::move(*name), std::move(*command), std::move(id)};
}

nlohmann::ordered_json error_reply(std::string_view code, std::string_view message, const nlohmann::json& id) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  // The id key is left out when it is null, so a request without an id gets a reply without one;
  // ordered_json keeps the keys in the order id, ok, error, code.
  if (!id.is_null()) reply["id"] = id;
  reply["ok"] = false;
  reply["error"] = message;
  reply["code"] = code;
  return reply;
}

std::string reply_line(const nlohmann::ordered_json& reply) {
  // A compact single-line dump; invalid UTF-8 is replaced instead of throwing, so a bad string
  // cannot stop the reply from being written.
  return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Recursive, one call per level. Every node gets the same key set, and bounds appear only when the
// node has them.
nlohmann::ordered_json access_tree_json(const ui::a11y::AccessNode& node) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = node.id;
  out["role"] = ui::a11y::role_name(node.role);
  out["label"] = node.label;
  out["value"] = node.value;
  out["description"] = node.description;
  out["selected"] = node.selected;
  out["focused"] = node.focused;
  nlohmann::ordered_json actions = nlohmann::ordered_json::array();
  for (const auto kind : node.actions) actions.push_back(ui::a11y::action_name(kind));
  out["actions"] = std::move(actions);
  if (node.bounds) {
    out["bounds"] = {{"x", node.bounds->x}, {"y", node.bounds->y}, {"w", node.bounds->w}, {"h", node.bounds->h}};
  }
  nlohmann::ordered_json children = nlohmann::ordered_json::array();
  for (const auto& child : node.children) children.push_back(access_tree_json(child));
  out["children"] = std::move(children);
  return out;
}

}  // namespace kivo::automation
