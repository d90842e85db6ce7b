// Keeping the in-memory profile list in step with the shared document, and turning the
// user's own profile edits into dispatched document actions.

#include "actions/dispatch.h"
#include "app/remote_app.h"
#include "doc/store.h"

namespace remote::app {

// On the first change seen, the document wins if it holds profiles; otherwise this device's own
// profiles are written into it. Later changes replace the list only when it differs, then end
// sessions whose profile is gone.
void RemoteApp::document_changed(kivo::doc::Document& document) {
  auto stored = doc::read_profiles(document);
  if (!document_synced_) {
    document_synced_ = true;
    needs_repaint_ = true;
    if (!stored.empty()) {
      profiles_mut() = std::move(stored);
      repair_selection();
    } else {
      // An empty document receives what this device started with (the sample profiles).
      for (const auto& profile : profiles_) doc::upsert_profile(document, profile);
    }
    return;
  }
  // Equal lists return without a repaint or any session check.
  if (stored == profiles_) return;
  profiles_mut() = std::move(stored);
  repair_selection();
  needs_repaint_ = true;
  // Sessions whose profile left the document end.
  std::vector<SessionId> orphaned;
  for (const auto& session : sessions_.sessions()) {
    if (find_profile(session.profile) == nullptr) orphaned.push_back(session.id);
  }
  for (const SessionId id : orphaned) close_session(id);
}

void RemoteApp::repair_selection() {
  // The selection is kept while its profile still exists; otherwise the first visible profile is
  // selected.
  if (selected_ && find_profile(*selected_) != nullptr) return;
  select_first_visible();
}

void RemoteApp::apply(const msg::SaveForm&, kivo::doc::Document& document) {
  // An invalid form only records that saving was tried and focuses a field to fix, checked in the
  // order name, host (chosen for any Kivo connection), port.
  if (!doc::validate_form(form_).empty()) {
    problem_visibility_.save_attempted = true;
    if (doc::trim_text(form_.name).empty()) {
      focus_field(kNameField);
    } else if (doc::trim_text(form_.host).empty() || form_.kind == doc::ConnectionKind::Kivo) {
      focus_field(kHostField);
    } else if (doc::trim_text(form_.port).empty()) {
      focus_field(kPortField);
    }
    return;
  }
  const auto* mode = std::get_if<screen::Form>(&screen_);
  const auto* edit = mode != nullptr ? std::get_if<FormEdit>(&mode->mode) : nullptr;
  // Editing keeps the profile's id; a new profile gets a fresh UUID.
  const Uuid id = edit != nullptr ? edit->id : Uuid::new_v4();
  auto profile = doc::profile_from_form(form_, id);
  // Favourite, presence and last use are not form fields, so they are carried over from the stored
  // profile.
  if (const auto* existing = find_profile(id)) {
    profile.favorite = existing->favorite;
    profile.presence = existing->presence;
    profile.last_used = existing->last_used;
  }
  // profiles_ is not edited here; it follows the document through document_changed.
  actions::dispatch_action(document,
                           actions::UpsertConnection{profile.id, profile.name, profile.host, profile.port,
                                                     profile.user, profile.kind, profile.auth, profile.group},
                           action_host().get());
  selected_ = id;
  screen_ = screen::List{};
  blur_field();
}

void RemoteApp::apply(const msg::ToggleFavorite& m, kivo::doc::Document& document) {
  // The local copy flips at once, and the new value is dispatched to the document.
  for (auto& profile : profiles_mut()) {
    if (profile.id != m.id) continue;
    profile.favorite = !profile.favorite;
    actions::dispatch_action(document, actions::SetFavorite{m.id, profile.favorite}, action_host().get());
    return;
  }
}

void RemoteApp::apply(const msg::ImportOpenSshHosts&, kivo::doc::Document& document) {
  // Nothing happens when no OpenSSH hosts were read or the list is empty.
  if (!openssh_hosts_ || openssh_hosts_->empty()) return;
  std::optional<Uuid> first;
  for (const auto& host : *openssh_hosts_) {
    const Uuid id = kivo::Uuid::new_v4();
    // The first imported host becomes the selection.
    if (!first) first = id;
    // Keys come from the agent or the usual files; which host key to trust is still asked.
    actions::dispatch_action(document,
                             actions::UpsertConnection{id, host.name, host.host, host.port, host.user,
                                                       doc::ConnectionKind::Ssh, doc::ConnectionAuth::PublicKey,
                                                       "SSH config"},
                             action_host().get());
  }
  // Each import makes new ids, so clearing the hosts keeps a second import from adding them twice.
  openssh_hosts_->clear();
  selected_ = first;
  needs_repaint_ = true;
}

}  // namespace remote::app
