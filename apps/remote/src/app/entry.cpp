/*
 * Builds the remote application for the launcher in two ways. An ordinary start begins with empty
 * profile and device lists and takes its device id from the peer-to-peer identity. A review start
 * can load sample data and bring the app into a named review state, mostly by sending the messages
 * a user would, against a scratch document. launch_descriptor ties these together with the action
 * decoder, window size, syncing between devices and persistence.
 */
#include "app/entry.h"

#include "actions/dispatch.h"
#include "app/remote_app.h"
#include "doc/availability.h"
#include "doc/sample.h"
#include "kivo/doc/document.h"
#include "kivo/p2p/device_identity.h"

namespace remote::app {

namespace {

std::unique_ptr<RemoteApp> build_sample_application();
void apply_review_screen(RemoteApp& app, std::string_view state);

}  // namespace

std::unique_ptr<kivo::ui::Application> create_application(const kivo::ui::launch::LaunchContext& /*context*/) {
  // Profiles arrive later from the document; with an empty list, a first empty document gets
  // nothing written into it.
  auto app = std::make_unique<RemoteApp>(std::vector<doc::ConnectionProfile>{}, std::vector<DiscoveredDevice>{});
  app->set_device_id_source([]() -> std::expected<std::string, std::string> {
    auto id = kivo::p2p::this_device_id();
    // A failure to read the identity is passed on as the error text.
    if (!id) return std::unexpected(std::move(id.error()));
    return id->to_string();
  });
  return app;
}

namespace {

std::unique_ptr<RemoteApp> build_sample_application() {
  std::vector<DiscoveredDevice> devices;
  for (auto& d : doc::sample_devices()) devices.push_back({std::move(d.name), std::move(d.endpoint_id), d.online});
  return std::make_unique<RemoteApp>(doc::sample_profiles(), std::move(devices));
}

void apply_review_screen(RemoteApp& app, std::string_view state) {
  // A throw-away document: nothing a review state does reaches the saved profiles.
  kivo::doc::Document scratch;
  // Finds the first profile of a kind in list order; when the sample has none of that kind, the
  // review state is left unapplied.
  const auto first = [&](doc::ConnectionKind kind) -> std::optional<kivo::Uuid> {
    for (const auto& p : app.profiles()) {
      if (p.kind == kind) return p.id;
    }
    return std::nullopt;
  };
  // Shows a session status directly, without connecting.
  const auto preview = [&](doc::ConnectionKind kind, session::SessionStatus status) {
    if (auto id = first(kind)) app.show_preview(*id, std::move(status));
  };
  using K = doc::ConnectionKind;
  if (state == "form") {
    app.update(msg::OpenNewForm{}, scratch);
  } else if (state == "form-kivo") {
    app.update(msg::OpenNewForm{}, scratch);
    app.update(msg::SetKind{K::Kivo}, scratch);
  } else if (state == "session-ssh" || state == "session-vnc") {
    // Sends a real connect for the first SSH or VNC sample profile.
    if (auto id = first(state == "session-ssh" ? K::Ssh : K::Vnc)) app.update(msg::Connect{*id}, scratch);
  } else if (state == "session-rdp") {
    // RDP is shown as unavailable, with the text availability_text gives for an unsupported
    // transport.
    preview(K::Rdp, session::Unavailable{std::string(doc::availability_text(doc::TransportAvailability::NotSupported, K::Rdp))});
  } else if (state == "session-kivo") {
    preview(K::Kivo, session::Connecting{});
  } else if (state == "session-connecting") {
    preview(K::Ssh, session::Connecting{});
  } else if (state == "session-failed") {
    preview(K::Vnc, session::Failed{"Connection refused", session::FailureKind::Unreachable});
  } else if (state == "confirm-connect") {
    if (auto id = first(K::Kivo)) app.update(msg::RequestConnect{*id}, scratch);
  } else if (state == "confirm-delete") {
    // The first profile in the list is the one asked about.
    if (!app.profiles().empty()) app.update(msg::RequestDelete{app.profiles().front().id}, scratch);
  } else if (state == "confirm-ssh-trust") {
    if (auto id = first(K::Ssh)) {
      app.open_trust_confirmation(*id, {"ssh-ed25519", "SHA256:DemoFingerprintForVisualReviewOnly"});
    }
  }
}

}  // namespace

std::unique_ptr<kivo::ui::Application> create_review_application(const kivo::ui::launch::LaunchContext& context) {
  // Without a review state the view is empty, and it matches none of the named states.
  const std::string_view state = context.review_state ? std::string_view(*context.review_state) : std::string_view();
  const char* sample = std::getenv("KIVO_REMOTE_SAMPLE");
  // Only the exact value "1" turns the sample data on.
  const bool with_sample = sample != nullptr && std::string_view(sample) == "1";
  auto app = with_sample ? build_sample_application()
                         : std::make_unique<RemoteApp>(std::vector<doc::ConnectionProfile>{},
                                                       std::vector<DiscoveredDevice>{});
  // The narrow states only preset whether the navigation flap starts closed or open, and they
  // apply with or without samples.
  if (state == "narrow") app->set_pending_flap_override(false);
  if (state == "narrow-open") app->set_pending_flap_override(true);
  // Without samples the app has no profiles, so the screen states are skipped and no device id
  // source is set.
  if (with_sample) {
    app->set_device_id_source([] { return std::expected<std::string, std::string>(doc::sample_this_device()); });
    apply_review_screen(*app, state);
  }
  return app;
}

void register_actions(kivo::ui::App& app) { actions::register_decoder(app.action_registry_mut()); }

kivo::ui::launch::LaunchDescriptor launch_descriptor() {
  kivo::ui::launch::LaunchDescriptor d;
  d.app_id = kAppId;
  d.review_states.assign(kReviewStates.begin(), kReviewStates.end());
  // create_application serves ordinary starts and create_review_application serves the listed
  // review states.
  d.create_application = create_application;
  d.review_state = create_review_application;
  d.register_actions = register_actions;
  d.window_size = [] { return std::pair<unsigned, unsigned>{1280, 800}; };
  d.sync_between_devices = [] { return true; };
  d.persistence = &kivo::doc::persist::open;
  d.switches = {1, 0, 1, 1};
  return d;
}

}  // namespace remote::app
