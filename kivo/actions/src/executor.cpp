/*
 * Runs encoded actions against one document: send decodes through the registry, checks
 * confirmation and the acting device, commits edits already pending, applies the action, then
 * commits its change through either the document itself or a supplied committer. A copy of the
 * document taken before applying is put back when the apply fails or a non-edit action changes the
 * document. persisted_committer commits through a persisted document and refuses any other
 * document; dispatch_by and dispatch_by_with_context call send with no context or with the given
 * one.
 */
#include "kivo/actions/executor.h"

#include <optional>

#include "kivo/base/log.h"
#include "kivo/doc/document.h"
#include "kivo/doc/persist.h"

namespace kivo::actions::executor {
namespace {

// Lengths must match before comparing, so an acting id that is only a prefix of the actor's bytes
// still counts as another device.
bool same_device(const std::vector<std::uint8_t>& acting, const doc::ActorId& actor) {
  return acting.size() == actor.bytes.size() && std::equal(acting.begin(), acting.end(), actor.bytes.begin());
}

}  // namespace

Committer persisted_committer(doc::persist::PersistedDocument& persisted) {
  return [&persisted](doc::Document& document) -> std::expected<void, std::string> {
    // Compared by address: committing the persisted document would leave a different document's
    // edits pending.
    if (&document != &persisted.document()) {
      return std::unexpected(std::string("the transport's document is not the persisted document"));
    }
    persisted.commit();
    return {};
  };
}

LocalTransport::LocalTransport(const ActionRegistry& registry, doc::Document& document, Committer commit)
    : registry_(registry), document_(document), commit_(std::move(commit)) {}

// With no committer, the document commits itself and this cannot fail; a committer's error is
// wrapped as a commit error naming the action type.
std::expected<void, ActionError> LocalTransport::commit(const std::string& type_name) {
  if (commit_) {
    if (auto committed = commit_(document_); !committed) {
      return std::unexpected(ActionError::commit(type_name, committed.error()));
    }
    return {};
  }
  document_.commit();
  return {};
}

std::expected<DispatchReceipt, ActionError> LocalTransport::send(const EncodedAction& encoded,
                                                                 const context::ActionContext* context) {
  auto decoded = registry_.decode(encoded);
  if (!decoded) {
    const DecodeError& error = decoded.error();
    // An unregistered type name is reported as unknown rather than as a decode error, so a missing
    // action is told apart from a malformed payload.
    if (!registry_.contains(encoded.type_name)) return std::unexpected(ActionError::unknown_type(encoded.type_name));
    return std::unexpected(ActionError::decode(error.type_name, error.message));
  }
  const ApplicableAction& action = **decoded;

  if (action.requires_confirmation() && !(context && context->confirmed)) {
    return std::unexpected(ActionError::confirmation_required(encoded.type_name));
  }
  // An empty acting device names no device, so only a non-empty id that differs from the
  // document's actor refuses the action.
  if (context && !context->acting_device.empty() && !same_device(context->acting_device, document_.actor())) {
    return std::unexpected(ActionError::wrong_device(encoded.type_name));
  }

  if (document_.pending_ops() > 0) {
    if (auto earlier = commit(encoded.type_name); !earlier) return std::unexpected(earlier.error());
  }

  // The document offers no rollback of pending edits, so a copy taken now is the way back;
  // an edit that cannot fail needs none.
  const bool snapshot = !(action.is_document_edit() && action.infallible());
  std::optional<doc::Document> before;
  if (snapshot) before = document_;
  auto applied = action.apply(document_);
  if (!applied) {
    // No snapshot exists only for an infallible document edit, so its failure breaks that
    // declaration and stops the process instead of leaving partial edits behind.
    if (!before) kivo::fatal("an action declared infallible failed to apply: " + applied.error());
    document_ = std::move(*before);
    return std::unexpected(ActionError::apply(encoded.type_name, applied.error()));
  }
  DispatchReceipt receipt{action.debug_description(), false};
  // No pending edits means success with committed false and no commit attempt, even for an action
  // that is not a document edit.
  if (document_.pending_ops() == 0) return receipt;
  if (!action.is_document_edit()) {
    // A snapshot is always present here, because snapshot is false only for document edits.
    document_ = std::move(*before);
    return std::unexpected(ActionError::apply(encoded.type_name, "an action that is not a document edit changed the document"));
  }
  if (auto committed = commit(encoded.type_name); !committed) {
    // When the change was never made, its edits are undone like a failed apply; a change that
    // was made but not stored stays, and its store writes it later.
    if (document_.pending_ops() > 0 && before) document_ = std::move(*before);
    return std::unexpected(committed.error());
  }
  receipt.committed = true;
  return receipt;
}

// Without a context, every action needing confirmation is refused and no device check is made.
std::expected<DispatchReceipt, ActionError> dispatch_by(LocalTransport& transport, const EncodedAction& action) {
  return transport.send(action, nullptr);
}

std::expected<DispatchReceipt, ActionError> dispatch_by_with_context(LocalTransport& transport,
                                                                     const EncodedAction& action,
                                                                     const context::ActionContext& context) {
  return transport.send(action, &context);
}

}  // namespace kivo::actions::executor
