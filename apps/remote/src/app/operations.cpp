// Remote operations invoked by automation: run now, started in the background and polled.
// They act directly — their risk was declared with the action — so no confirmation sheet
// opens, and their outcomes go back to the caller, never into the notice. Several may run at
// once; each follows the session it started or acts on.

#include <algorithm>

#include "actions/action_json.h"
#include "app/remote_app.h"
#include "app/resource_ids.h"
#include "doc/availability.h"
#include "kivo/base/overloaded.h"
#include "kivo/doc/document.h"
#include "session/host_keys.h"
#include "session/status_text.h"

namespace remote::app {
namespace {

namespace op = kivo::ui::operation;
using kivo::actions::OperationClass;

using kivo::Overloaded;

// Returned whenever find_profile no longer knows the operation's connection id. The immediate path
// and the background path both use it.
constexpr const char* kProfileGone = "saved connection no longer exists";
// Returned when session_for finds no session for the profile, or when the named session is gone or
// belongs to another profile.
constexpr const char* kSessionGone = "that remote session is no longer active";
// Background operations nobody polled any more are let go past this many.
constexpr std::size_t kMaxPending = 64;

// What an invocation holds: none when it is not ours, else the operation or why its payload
// does not decode.
std::optional<std::expected<actions::RemoteOperation, std::string>> decode(const kivo::ui::Invocation& invocation) {
  // start_operation and perform_operation each decode on their own. When start_operation falls
  // through to perform_operation at its end, the payload is decoded a second time.
  return actions::decode_operation(invocation.type_name, invocation.payload);
}

// What automation hears when trusting or forgetting a key did not happen.
std::string automation_text(const session::HostKeyError& error, bool trust) {
  // Each kind has its own wording for trust and for forget. Callers that find no matching session
  // pass a Stale error with an empty detail, so "stale" also covers a session that has gone away.
  switch (error.kind) {
    case session::HostKeyError::Kind::Stale:
      return trust ? "the observed SSH host key is stale; reconnect to inspect the current key"
                   : "only the currently observed changed SSH host key can be forgotten";
    case session::HostKeyError::Kind::StoreUnavailable:
      return "private SSH host-key storage is unavailable: " + error.detail;
    case session::HostKeyError::Kind::WriteFailed:
      return (trust ? "could not save SSH host-key trust: " : "could not forget SSH host-key trust: ") + error.detail;
  }
  // Reached only for a kind value outside the three cases. It hands back the raw detail.
  return error.detail;
}

}  // namespace

// Lists the one payload type name that decode accepts. Invocations of any other type decode to
// nullopt, and both entry points answer those with NotHandled.
std::vector<std::string> RemoteApp::operation_types() const { return {std::string(actions::kOperationTypeName)}; }

// With an explicit session, the session must still exist and belong to `profile`. A live id that
// now serves another profile yields nullopt, not that session. Without one, the profile's lowest
// session id is picked: sessions {7, 3, 5} give 3.
std::optional<SessionId> RemoteApp::session_for(const kivo::Uuid& profile, std::optional<SessionId> session) const {
  if (session) {
    const auto* live = sessions_.find(*session);
    if (live == nullptr || live->profile != profile) return std::nullopt;
    return session;
  }
  const auto ids = sessions_.sessions_of(profile);
  if (ids.empty()) return std::nullopt;
  return *std::min_element(ids.begin(), ids.end());
}

// Runs the operation to completion in one call. A None contract or a foreign type is NotHandled.
// An undecodable payload, or an operation whose own class differs from the declared one, is an
// Error, so no operation runs under a contract other than its own.
kivo::ui::operation::PerformResult RemoteApp::perform_operation(const kivo::ui::Invocation& invocation,
                                                                OperationClass declared,
                                                                const kivo::ui::EventContext&) {
  if (declared == OperationClass::None) return op::NotHandled{};
  auto decoded = decode(invocation);
  if (!decoded) return op::NotHandled{};
  if (!*decoded) return op::Error{decoded->error()};
  const actions::RemoteOperation& operation = **decoded;
  if (actions::operation_class(operation) != declared) {
    return op::Error{"remote operation kind does not match its declared contract"};
  }

  // View operations only move what this device shows; a throw-away document makes sure
  // nothing they touch can reach the persisted one.
  const auto show = [this](const AppMessage& message) {
    kivo::doc::Document scratch;
    // update also sets needs_repaint_, so a view change made this way is drawn on the next frame
    // like one made by the user.
    update(message, scratch);
  };
  using Result = op::PerformResult;
  return std::visit(
      Overloaded{
          [&](const actions::ShowConnections&) -> Result {
            show(msg::ShowList{});
            return op::Done{};
          },
          [&](const actions::NewConnectionForm&) -> Result {
            show(msg::OpenNewForm{});
            return op::Done{};
          },
          [&](const actions::EditConnection& o) -> Result {
            // Checks that the profile exists before the form opens. OpenEditForm would otherwise
            // silently do nothing and still report Done.
            if (find_profile(o.connection_id) == nullptr) return op::Error{kProfileGone};
            show(msg::OpenEditForm{o.connection_id});
            return op::Done{};
          },
          [&](const actions::Connect& o) -> Result {
            if (find_profile(o.connection_id) == nullptr) return op::Error{kProfileGone};
            // A profile with a live session shows it; a new one opens otherwise.
            if (const auto live = session_for(o.connection_id, std::nullopt)) {
              show_session(*live);
              // The Done result carries the session's resource id, so the caller can name this
              // session in later Disconnect or SendText calls.
              return op::Done{session_resource_id(sessions_, *live)};
            }
            const auto opened = open_session(o.connection_id);
            // The notice text becomes the error if one is set at this point. Otherwise the generic
            // text is used.
            if (!opened) return op::Error{notice_.value_or("remote transport did not start")};
            return op::Done{session_resource_id(sessions_, *opened)};
          },
          [&](const actions::NewSession& o) -> Result {
            if (find_profile(o.connection_id) == nullptr) return op::Error{kProfileGone};
            // Passes true where Connect relies on the default, so a further session opens even
            // when the profile already has a live one.
            const auto opened = open_session(o.connection_id, true);
            if (!opened) return op::Error{notice_.value_or("remote transport did not start")};
            return op::Done{session_resource_id(sessions_, *opened)};
          },
          [&](const actions::Disconnect& o) -> Result {
            // Without an explicit session this closes the profile's lowest-id session only; any
            // other sessions of the profile stay open.
            const auto session = session_for(o.connection_id, o.session);
            if (!session) return op::Error{kSessionGone};
            close_session(*session);
            return op::Done{};
          },
          [&](const actions::SendText& o) -> Result {
            const auto session = session_for(o.connection_id, o.session);
            if (!session) return op::Error{kSessionGone};
            // find cannot return null here because session_for has just confirmed the id is live.
            // The surface's error text is passed back unchanged.
            if (auto queued = sessions_.find(*session)->surface->send_text(o.text); !queued) {
              return op::Error{queued.error()};
            }
            needs_repaint_ = true;
            return op::Done{};
          },
          [&](const actions::TrustSshHostKey& o) -> Result {
            const auto* profile = find_profile(o.connection_id);
            if (profile == nullptr) return op::Error{kProfileGone};
            const auto session = session_for(o.connection_id, o.session);
            // No matching session is reported with the same wording as a stale key, using the
            // trust variant of the text.
            if (!session) return op::Error{automation_text({session::HostKeyError::Kind::Stale, {}}, true)};
            // Combines the session's current observation, the profile's host and port, and the
            // algorithm and fingerprint named by the caller.
            auto trusted = session::trust_observed_key(host_key_observation(*session), profile->host, profile->port,
                                                       {o.observed.algorithm, o.observed.fingerprint});
            if (!trusted) return op::Error{automation_text(trusted.error(), true)};
            // The session is restarted once trust is stored, and the result names that same
            // session.
            restart_session(*session);
            return op::Done{session_resource_id(sessions_, *session)};
          },
          [&](const actions::ForgetSshHostKey& o) -> Result {
            const auto* profile = find_profile(o.connection_id);
            if (profile == nullptr) return op::Error{kProfileGone};
            const auto session = session_for(o.connection_id, o.session);
            // Uses the forget variant of the stale wording.
            if (!session) return op::Error{automation_text({session::HostKeyError::Kind::Stale, {}}, false)};
            auto removed = session::forget_changed_key(host_key_observation(*session), profile->host, profile->port);
            if (!removed) return op::Error{automation_text(removed.error(), false)};
            // Unlike trust, forgetting closes the session instead of restarting it.
            close_session(*session);
            return op::Done{};
          },
      },
      operation);
}

// Starts background work. Connect and NewSession become ConnectPending entries, and SendText
// becomes a SendTextPending entry. Only an Effect contract is accepted. Every other effect runs at
// once through perform_operation and is reported as Completed.
kivo::ui::operation::StartResult RemoteApp::start_operation(const kivo::ui::Invocation& invocation,
                                                            OperationClass declared,
                                                            const kivo::ui::InvocationId& id,
                                                            const kivo::ui::EventContext& context) {
  // View and None contracts are not handled here.
  if (declared != OperationClass::Effect) return op::NotHandled{};
  auto decoded = decode(invocation);
  if (!decoded) return op::NotHandled{};
  if (!*decoded) return op::Error{decoded->error()};
  const actions::RemoteOperation& operation = **decoded;
  // An operation of a class other than View or Effect gets past this check; perform_operation then
  // rejects the class mismatch at the end.
  if (actions::operation_class(operation) == OperationClass::View) return op::Error{"view operations do not start background work"};

  using Result = op::StartResult;
  // Appends the entry and drops the oldest once the list grows past kMaxPending. Pushing the 65th
  // entry erases the front one, and a later poll for the dropped id gets NothingToReport.
  const auto follow = [&](PendingOperation pending) {
    pending_operations_.push_back(std::move(pending));
    if (pending_operations_.size() > kMaxPending) pending_operations_.erase(pending_operations_.begin());
  };

  // Unlike perform_operation's Connect, this first checks the profile's transport availability. A
  // profile that is not Ready returns its availability reason and opens nothing.
  const auto connect_to = [&](const kivo::Uuid& profile_id, bool new_session) -> Result {
    const auto* profile = find_profile(profile_id);
    if (profile == nullptr) return op::Error{kProfileGone};
    const auto availability = doc::availability(*profile);
    if (availability != doc::TransportAvailability::Ready) {
      return op::Error{doc::availability_reason(*profile, availability)};
    }
    // A second connect while a login is under way joins it: it ends with that session.
    std::optional<SessionId> session = new_session ? std::nullopt : session_for(profile_id, std::nullopt);
    if (session) {
      show_session(*session);
    } else {
      session = open_session(profile_id, new_session);
      if (!session) return op::Error{notice_.value_or("remote transport did not start")};
    }
    // The resource id is computed once and used for both Started and Completed.
    const std::string resource = session_resource_id(sessions_, *session);
    const auto status = sessions_.status(*session);
    // Only a session that is still Connecting is followed. A session already Connected completes
    // at once. Ended, Unavailable and Failed return an error without recording anything.
    return std::visit(Overloaded{
                          [&](const session::Connecting&) -> Result {
                            // Records the session's generation now, so poll_operation can tell
                            // this start from a later restart of the same id.
                            follow(ConnectPending{id, *session, sessions_.find(*session)->generation});
                            return op::Started{resource};
                          },
                          [&](const session::Connected&) -> Result { return op::Completed{resource}; },
                          [](const session::Ended&) -> Result { return op::Error{"remote transport did not start"}; },
                          [](const session::Unavailable& u) -> Result { return op::Error{u.text}; },
                          [](const session::Failed& f) -> Result { return op::Error{f.text}; },
                      },
                      status);
  };

  if (const auto* connect = std::get_if<actions::Connect>(&operation)) return connect_to(connect->connection_id, false);
  if (const auto* fresh = std::get_if<actions::NewSession>(&operation)) return connect_to(fresh->connection_id, true);

  if (const auto* send = std::get_if<actions::SendText>(&operation)) {
    const auto session = session_for(send->connection_id, send->session);
    if (!session) return op::Error{kSessionGone};
    // The surface's acknowledgement receiver is moved into the pending entry, so poll_operation
    // can ask later whether the input was delivered.
    auto ack = sessions_.find(*session)->surface->send_text_with_ack(send->text);
    if (!ack) return op::Error{ack.error()};
    follow(SendTextPending{std::move(*ack), id, *session, sessions_.find(*session)->generation});
    needs_repaint_ = true;
    // Started carries no resource, because the session was named by the caller.
    return op::Started{};
  }

  // Disconnect and the host-key operations finish at once.
  return std::visit(Overloaded{
                        [](const op::Done& d) -> Result { return op::Completed{d.resource}; },
                        [](const op::Error& e) -> Result { return e; },
                        [](const op::NotHandled&) -> Result { return op::NotHandled{}; },
                    },
                    perform_operation(invocation, declared, context));
}

// Finds the first pending entry for `id`. An id that is unknown, already answered or dropped by
// the cap reports NothingToReport. Any answer other than NothingToReport removes the entry, so
// each entry yields exactly one final result.
kivo::ui::operation::PollResult RemoteApp::poll_operation(const kivo::ui::InvocationId& id, bool cancel,
                                                          const kivo::ui::EventContext&) {
  const auto pending = std::find_if(pending_operations_.begin(), pending_operations_.end(), [&](const auto& p) {
    return std::visit([&](const auto& o) { return o.invocation == id; }, p);
  });
  if (pending == pending_operations_.end()) return op::NothingToReport{};

  using Result = op::PollResult;
  // True only while the session still exists and has the generation recorded when the operation
  // started.
  const auto same_start = [&](SessionId session, std::uint64_t generation) {
    const auto* live = sessions_.find(session);
    return live != nullptr && live->generation == generation;
  };
  const auto answer = std::visit(
      Overloaded{
          [&](const ConnectPending& p) -> Result {
            const bool same = same_start(p.session, p.generation);
            if (cancel) {
              // A session the user has since started again is theirs now and stays.
              if (same) close_session(p.session);
              return op::Cancelled{"remote connection attempt cancelled"};
            }
            // A session closed meanwhile ended the attempt; one started again replaced it.
            const auto status = sessions_.find(p.session) != nullptr ? std::optional(sessions_.status(p.session))
                                                                       : std::nullopt;
            // The session id is live but carries a newer generation.
            if (status && !same) {
              return op::Failed{"remote.session_replaced", "the connection attempt was superseded by a newer session"};
            }
            // connect_outcome's kind decides the answer: Running keeps the entry waiting,
            // Succeeded completes with the session's resource, and Failed passes the outcome's
            // code and message through.
            auto outcome = session::connect_outcome(status ? &*status : nullptr);
            switch (outcome.kind) {
              case session::ConnectOutcome::Kind::Running: return op::NothingToReport{};
              case session::ConnectOutcome::Kind::Succeeded:
                return op::Completed{session_resource_id(sessions_, p.session)};
              case session::ConnectOutcome::Kind::Failed:
                return op::Failed{std::move(outcome.code), std::move(outcome.message)};
            }
            // Reached only for a kind outside the three cases. The entry then stays pending.
            return op::NothingToReport{};
          },
          [&](SendTextPending& p) -> Result {
            // Any restart or close of the session fails the send, even if the same id is live
            // again. The cancel flag is not consulted for this kind of entry.
            if (!same_start(p.session, p.generation)) {
              return op::Failed{"remote.session_replaced", "the SSH session ended before input delivery was acknowledged"};
            }
            return std::visit(Overloaded{
                                  [](const ssh::AckPending&) -> Result { return op::NothingToReport{}; },
                                  [](const ssh::AckSucceeded&) -> Result { return op::Completed{}; },
                                  [](const ssh::AckFailed& f) -> Result { return op::Failed{"remote.input_failed", f.text}; },
                                  [](const ssh::AckDisconnected&) -> Result {
                                    return op::Failed{"remote.input_worker_lost",
                                                      "remote input worker stopped before acknowledgement"};
                                  },
                              },
                              ssh::receive_ack(p.ack));
          },
      },
      *pending);
  // Waiting entries stay in the list, and every final answer removes its entry.
  if (!std::holds_alternative<op::NothingToReport>(answer)) pending_operations_.erase(pending);
  return answer;
}

}  // namespace remote::app
