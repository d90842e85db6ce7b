/*
 * Answers each parsed request by dispatching on its command type and calling the Host, always on
 * the UI thread. Commands that can change application state call changed(), which reports document
 * changes, asks for a paint and marks the last picture stale so the next tree request paints
 * first; a screenshot always paints. invoke() resolves a resource and action, encodes the
 * arguments and routes the result either to an application operation, run at once or started in
 * the background and later polled, or to a document dispatch. settle() is meant to run once per
 * batch, after every handle() and before the replies go out.
 */
#include "kivo/automation/handler.h"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "kivo/actions/bound_dispatch.h"
#include "kivo/actions/executor.h"
#include "kivo/actions/json.h"
#include "kivo/automation/client.h"
#include "kivo/base/uuid.h"
#include "kivo/doc/document.h"

namespace kivo::automation {
namespace {

using OrderedJson = nlohmann::ordered_json;
namespace ctx = actions::context;

// Maps dispatch and encode failures to the reply's error code; a value outside the listed kinds
// falls through to "dispatch_failed".
std::string_view error_code(actions::ActionError::Kind kind) {
  using Kind = actions::ActionError::Kind;
  switch (kind) {
    case Kind::UnknownType: return "unknown_type";
    case Kind::Decode: return "decode_failed";
    case Kind::WrongType: return "wrong_type";
    case Kind::Unavailable: return "action_unavailable";
    case Kind::ConfirmationRequired: return "confirmation_required";
    case Kind::Encode: return "encode_failed";
    case Kind::WrongDevice: return "wrong_device";
    case Kind::Apply: return "apply_failed";
    case Kind::Commit: return "commit_failed";
  }
  return "dispatch_failed";
}

OrderedJson ok() {
  OrderedJson reply = OrderedJson::object();
  reply["ok"] = true;
  return reply;
}

// Only an empty app id or name is filled in; the label is always replaced by the one the caller of
// this helper passes.
ctx::CallerContext caller_or_default(std::optional<ctx::CallerContext> caller, std::string label) {
  ctx::CallerContext out = caller.value_or(ctx::CallerContext{});
  if (out.app_id.empty()) out.app_id = kDefaultCallerId;
  if (out.app_name.empty()) out.app_name = kDefaultCallerName;
  out.label = std::move(label);
  return out;
}

// Invocation ids are random 128-bit values; a version 4 UUID is exactly that.
ui::InvocationId random_invocation_id() { return kivo::Uuid::new_v4().bytes; }

// Marks each action whose payload is built from arguments, so callers need not infer it.
void mark_argument_actions(OrderedJson& resources) {
  for (OrderedJson& resource : resources) {
    // `arguments` is true exactly when the action has no fixed payload; children are marked
    // recursively.
    for (OrderedJson& action : resource["actions"]) action["arguments"] = action["payload"].is_null();
    mark_argument_actions(resource["children"]);
  }
}

}  // namespace

OrderedJson RequestHandler::handle(const Request& request) {
  return std::visit(
      [this](const auto& command) -> OrderedJson {
        using T = std::decay_t<decltype(command)>;
        // Every alternative not named above, the screenshot command, reaches the final else.
        if constexpr (std::is_same_v<T, command::Resources>) {
          return resources();
        } else if constexpr (std::is_same_v<T, command::Dispatch>) {
          return dispatch(command.action, caller_or_default(command.caller, ctx::dispatch_label(command.action)));
        } else if constexpr (std::is_same_v<T, command::Invoke>) {
          return invoke(command);
        } else if constexpr (std::is_same_v<T, command::Poll>) {
          return poll(command);
        } else if constexpr (std::is_same_v<T, command::Journal>) {
          return journal(command);
        } else if constexpr (std::is_same_v<T, command::Tree>) {
          return tree();
        } else if constexpr (std::is_same_v<T, command::SemanticAction>) {
          return semantic_action(command);
        } else {
          return screenshot();
        }
      },
      request.command);
}

void RequestHandler::settle(std::span<OrderedJson> replies) {
  auto saved = host_.save();
  // A successful save leaves the batch untouched.
  if (saved) return;
  for (OrderedJson& reply : replies) {
    // Only replies that say "committed": true are replaced; errors, reads and operation replies,
    // which carry no such key, go out as they are. Example: a batch of a committed dispatch and a
    // tree request turns into commit_failed for the dispatch and the unchanged tree.
    const auto committed = reply.find("committed");
    if (committed == reply.end() || *committed != true) continue;
    reply = error_reply("commit_failed", "the change was made but could not be saved: " + saved.error());
  }
}

void RequestHandler::changed() {
  host_.report_changes();
  host_.request_paint();
  // Forces paint_if_stale() to paint before the next tree even if the application does not report
  // a repaint.
  stale_ = true;
}

void RequestHandler::paint_if_stale() {
  // Paints when a request changed state or the application itself asks to be repainted; otherwise
  // the last frame is reused.
  if (!stale_ && !host_.application().needs_repaint()) return;
  host_.paint_now();
  stale_ = false;
}

OrderedJson RequestHandler::resources() {
  OrderedJson list = actions::resources_json(host_.application().action_resources(host_.document()));
  mark_argument_actions(list);
  OrderedJson reply = ok();
  reply["resources"] = std::move(list);
  return reply;
}

OrderedJson RequestHandler::dispatch(const actions::EncodedAction& action, ctx::CallerContext caller) {
  ui::ActionHost& actions_host = host_.action_host();
  // Recorded first so the reply can tell whether this dispatch added a journal entry.
  const auto sequence_before = actions_host.journal.last_sequence();
  auto result = actions_host.dispatch(host_.document(), action, std::move(caller));
  // Called before the result is checked, so a failed dispatch is also reported and repainted.
  changed();
  if (!result) return error_reply(error_code(result.error().kind), result.error().display());

  OrderedJson reply = ok();
  reply["committed"] = result->committed;
  reply["description"] = result->description;
  const auto sequence = actions_host.journal.last_sequence();
  // Null when the journal did not grow: with 41 before and 42 after the reply carries 42, with 41
  // both times it carries null.
  reply["journal_sequence"] = sequence != sequence_before ? OrderedJson(sequence) : OrderedJson(nullptr);
  return reply;
}

OrderedJson RequestHandler::invoke(const command::Invoke& invoke) {
  ui::Application& app = host_.application();
  const auto resources = app.action_resources(host_.document());
  const actions::Resource* resource = nullptr;
  for (const auto& root : resources) {
    // The first root that finds the resource wins.
    if ((resource = root.find(invoke.resource)) != nullptr) break;
  }
  if (resource == nullptr) return error_reply("unknown_resource", fmt::format("no resource \"{}\"", invoke.resource));
  const actions::ActionSpec* target = resource->find_action(invoke.action);
  if (target == nullptr) {
    return error_reply("unknown_action",
                       fmt::format("resource \"{}\" has no action \"{}\"", invoke.resource, invoke.action));
  }
  if (target->unavailability) {
    OrderedJson reply = error_reply("action_unavailable", target->unavailability->reason);
    // Besides the error message, the unavailability's code and reason are kept as a separate
    // object.
    reply["unavailable"] = {{"code", target->unavailability->code}, {"reason", target->unavailability->reason}};
    return reply;
  }
  auto encoded = target->encode(invoke.arguments);
  if (!encoded) return error_reply(error_code(encoded.error().kind), encoded.error().display());

  // Operation types go to the application and never reach the document route below, even if the
  // registry also knows the type.
  if (app.operation_type_set().contains(encoded->type_name)) {
    const actions::OperationClass declared = target->operation_class();
    const ui::EventContext context = host_.event_context();
    // Any operation class but Effect is performed synchronously and answered with outcome "done";
    // an Effect is started in the background below.
    if (declared != actions::OperationClass::Effect) {
      const auto performed = app.perform_operation(*encoded, declared, context);
      changed();
      if (const auto* error = std::get_if<ui::operation::Error>(&performed)) {
        return error_reply("operation_error", error->message);
      }
      if (std::holds_alternative<ui::operation::NotHandled>(performed)) {
        return error_reply("not_handled", fmt::format("the application did not perform \"{}\" of \"{}\"",
                                                      invoke.action, invoke.resource));
      }
      OrderedJson reply = ok();
      reply["route"] = "perform";
      reply["outcome"] = "done";
      if (const auto& resource = std::get<ui::operation::Done>(performed).resource; !resource.empty()) {
        reply["resource"] = resource;
      }
      return reply;
    }
    // A fresh random id per start, handed to the application and returned hex-encoded so the
    // caller can poll it.
    const ui::InvocationId id = random_invocation_id();
    const auto started = app.start_operation(*encoded, declared, id, context);
    changed();
    if (const auto* error = std::get_if<ui::operation::Error>(&started)) {
      return error_reply("operation_error", error->message);
    }
    if (std::holds_alternative<ui::operation::NotHandled>(started)) {
      return error_reply("not_handled", fmt::format("the application did not start \"{}\" of \"{}\"", invoke.action,
                                                    invoke.resource));
    }
    OrderedJson reply = ok();
    reply["route"] = "start";
    // A start that finishes at once is answered as completed and never remembered for polling.
    if (const auto* completed = std::get_if<ui::operation::Completed>(&started)) {
      reply["outcome"] = "completed";
      if (!completed->resource.empty()) reply["resource"] = completed->resource;
      return reply;
    }
    // Only started invocations are kept; when a 65th arrives the oldest is dropped, and polling
    // that one then answers unknown_invocation.
    running_.push_back(id);
    while (running_.size() > kMaxRunning) running_.pop_front();
    reply["outcome"] = "started";
    reply["invocation"] = hex_encode(id);
    if (const auto& resource = std::get<ui::operation::Started>(started).resource; !resource.empty()) {
      reply["resource"] = resource;
    }
    return reply;
  }

  if (host_.action_host().registry.contains(encoded->type_name)) {
    // A document edit that claims a lighter risk would be misread by whoever decides on
    // confirmations from the risk; it is refused rather than run under a false label.
    if (target->risk != actions::RiskLevel::DocumentEdit) {
      return error_reply("risk_mismatch",
                         fmt::format("action \"{}\" of \"{}\" edits the document but declares the {} risk",
                                     invoke.action, invoke.resource, actions::name(target->risk)));
    }
    OrderedJson reply = dispatch(*encoded, caller_or_default(invoke.caller, target->label));
    // `route` is added only to successful replies; errors from dispatch() go out unchanged.
    if (reply["ok"] == true) reply["route"] = "document";
    return reply;
  }
  return error_reply("unknown_type", fmt::format("nothing handles actions of type \"{}\"", encoded->type_name));
}

OrderedJson RequestHandler::poll(const command::Poll& poll) {
  // Only invocations this handler started and still remembers can be polled; any other id is
  // refused before the application is asked.
  const auto known = std::find(running_.begin(), running_.end(), poll.invocation);
  if (known == running_.end()) {
    return error_reply("unknown_invocation",
                       fmt::format("no background invocation {} is running", hex_encode(poll.invocation)));
  }
  const auto result = host_.application().poll_operation(poll.invocation, poll.cancel, host_.event_context());
  changed();
  OrderedJson reply = ok();
  // Nothing to report keeps the invocation for later polls; any other result ends it and removes
  // it, so a second poll of the same id is unknown_invocation.
  if (std::holds_alternative<ui::operation::NothingToReport>(result)) {
    reply["outcome"] = "nothing_yet";
    return reply;
  }
  running_.erase(std::find(running_.begin(), running_.end(), poll.invocation));
  if (const auto* completed = std::get_if<ui::operation::Completed>(&result)) {
    reply["outcome"] = "completed";
    if (!completed->resource.empty()) reply["resource"] = completed->resource;
  } else if (const auto* failed = std::get_if<ui::operation::Failed>(&result)) {
    reply["outcome"] = "failed";
    reply["code"] = failed->code;
    reply["message"] = failed->message;
  } else if (const auto* cancelled = std::get_if<ui::operation::Cancelled>(&result)) {
    reply["outcome"] = "cancelled";
    reply["message"] = cancelled->message;
  }
  return reply;
}

OrderedJson RequestHandler::journal(const command::Journal& journal) {
  const auto& entries = host_.action_host().journal;
  OrderedJson reply = ok();
  // The journal's current last sequence is returned along with the entries after `since`.
  reply["last_sequence"] = entries.last_sequence();
  reply["entries"] = actions::journal_json(entries.entries_since(journal.since));
  return reply;
}

OrderedJson RequestHandler::tree() {
  // Paints first when state changed since the last paint, so the tree matches the change.
  paint_if_stale();
  OrderedJson reply = ok();
  reply["tree"] = access_tree_json(host_.frame().access_tree());
  return reply;
}

OrderedJson RequestHandler::semantic_action(const command::SemanticAction& action) {
  const bool handled = host_.application().semantic_action(action.element, action.action, host_.event_context());
  changed();
  OrderedJson reply = ok();
  // An element that did not handle the action still gets "ok": true, with "handled": false.
  reply["handled"] = handled;
  return reply;
}

OrderedJson RequestHandler::screenshot() {
  // Paints unconditionally, which also clears the stale mark for the next tree request.
  host_.paint_now();
  stale_ = false;
  const ui::FrameBuffer& frame = host_.frame();
  auto png = frame.encode_png();
  if (!png) return error_reply("screenshot_failed", png.error());
  OrderedJson reply = ok();
  // The size reported is the frame's in pixels, the same frame that was encoded.
  reply["width"] = frame.width_px();
  reply["height"] = frame.height_px();
  reply["png_base64"] = base64_encode(*png);
  return reply;
}

}  // namespace kivo::automation
