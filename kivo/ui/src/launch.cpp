/*
 * Starts one application from its LaunchDescriptor and runs it until its window loop returns,
 * giving a process exit code. Startup runs in a fixed order: environment defaults and checks,
 * fonts and desktop settings, the persisted document, action registration, the Application, then
 * the window; each failure prints to stderr and returns 1. The window callbacks then share the
 * document store, action host and accessibility bridge: after each batch of events, queued work is
 * dispatched, document changes are reported and the store is saved. On exit the endpoints and
 * application are dropped in order before waiting for detached worker threads.
 */
#include "kivo/ui/launch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kivo/automation/hosts.h"
#include "kivo/automation/paths.h"
#include "kivo/base/log.h"
#include "kivo/p2p/device_stream_service.h"
#include "kivo/sync/thread.h"
#include "kivo/ui/atspi_bridge.h"
#include "kivo/ui/desktop_settings.h"
#include "kivo/ui/text_render.h"
#include "kivo/ui/window.h"

namespace kivo::ui::launch {
namespace {

constexpr std::string_view kTarget = "kivo::launch";

// Segments are joined with an em dash; with none, the part of app_id after its last dot is used,
// with a lowercase ASCII first letter capitalised, and an id without dots is used whole.
std::string window_title(const LaunchDescriptor& d) {
  std::string title;
  for (auto segment : d.title_segments) {
    if (!title.empty()) title += " — ";
    title += segment;
  }
  if (!title.empty()) return title;
  // "io.kivo.remote" → "Remote"
  std::string_view id = d.app_id;
  if (const auto dot = id.rfind('.'); dot != std::string_view::npos) id.remove_prefix(dot + 1);
  title = id;
  if (!title.empty() && title[0] >= 'a' && title[0] <= 'z') title[0] = static_cast<char>(title[0] - 'a' + 'A');
  return title;
}

// The program's own switch wins over the desktop's setting; without either, motion stays.
bool reduced_motion(const DesktopSettings& desktop) {
  // Any value other than exactly "1" counts as off and still overrides the desktop.
  if (const char* value = std::getenv("KIVO_REDUCED_MOTION")) return std::string_view(value) == "1";
  return desktop.reduced_motion.value_or(false);
}

}  // namespace

int run_or_exit(const LaunchDescriptor& d) {
  // Entries are NAME=VALUE; ones without '=' or with an empty name are skipped, and the 0 passed
  // to setenv keeps any value the environment already has.
  for (auto entry : d.env_defaults) {
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string name(entry.substr(0, eq));
    const std::string value(entry.substr(eq + 1));
    setenv(name.c_str(), value.c_str(), 0);
  }
  // Checked after the defaults, so an env_defaults entry can satisfy a required variable.
  for (auto name : d.required_env) {
    if (std::getenv(std::string(name).c_str()) == nullptr) {
      std::fprintf(stderr, "%s: the environment variable %.*s must be set\n", std::string(d.app_id).c_str(),
                   static_cast<int>(name.size()), name.data());
      return 1;
    }
  }
  for (auto file : d.extra_font_files) text_render::add_font_file(std::string(file));
  // The desktop is only queried when the descriptor leaves text scale or reduced motion to it; in
  // both, the descriptor's value wins over the desktop's.
  const DesktopSettings desktop = d.text_scale && d.reduced_motion ? DesktopSettings{} : read_desktop_settings();
  if (d.text_scale) {
    text_render::TextRenderer::shared().set_text_scale(d.text_scale());
  } else if (desktop.text_scale) {
    text_render::TextRenderer::shared().set_text_scale(*desktop.text_scale);
  }

  LaunchContext context{.app_id = d.app_id, .review_state = std::nullopt};
  if (const char* review = std::getenv("KIVO_REVIEW_STATE")) context.review_state = review;

  // The document first: without it nothing the user does could be kept.
  if (d.persistence == nullptr) {
    std::fprintf(stderr, "%s: no persistence hook was given\n", std::string(d.app_id).c_str());
    return 1;
  }
  // The document is opened before the App exists so a failure can be reported through
  // on_document_error with an App to hand.
  auto persisted = d.persistence(d.app_id, doc::persist::Options{});
  auto host = std::make_shared<ActionHost>();
  App app(std::string(d.app_id), host);
  if (!persisted) {
    if (d.on_document_error) d.on_document_error(app, persisted.error().message);
    std::fprintf(stderr, "%s: cannot open the saved document: %s\n", std::string(d.app_id).c_str(),
                 persisted.error().message.c_str());
    return 1;
  }
  doc::persist::PersistedDocument& store = *persisted;
  // Set before the hooks below, so actions they register and run commit into the opened store.
  host->committer = actions::executor::persisted_committer(store);
  if (d.on_document_opened) d.on_document_opened(app);
  if (d.register_actions) d.register_actions(app);

  std::unique_ptr<Application> application;
  // A review state from the environment is used only when the descriptor has a review_state
  // factory; a name missing from review_states is reported through on_unknown_review_state but
  // still passed to the factory.
  if (context.review_state && d.review_state) {
    const bool known = std::find(d.review_states.begin(), d.review_states.end(), *context.review_state) !=
                       d.review_states.end();
    if (!known && d.on_unknown_review_state) d.on_unknown_review_state(app, *context.review_state);
    application = d.review_state(context);
  } else if (d.create_application) {
    application = d.create_application(context);
  }
  // Also reached when the descriptor gives neither factory.
  if (!application) {
    std::fprintf(stderr, "%s: the application could not be created\n", std::string(d.app_id).c_str());
    return 1;
  }
  application->attach_action_host(host);
  application->set_reduced_motion(d.reduced_motion ? d.reduced_motion() : reduced_motion(desktop));
  if (d.on_started) d.on_started(app);

  // Without a size from the descriptor the window is 1280×800; switches 0, 1 and 2 pick resizable,
  // fullscreen and high-DPI.
  const auto size = d.window_size ? d.window_size() : std::pair<unsigned, unsigned>{1280, 800};
  WindowOptions options{.title = window_title(d),
                        .width = static_cast<int>(size.first),
                        .height = static_cast<int>(size.second),
                        .resizable = d.switches[0] != 0,
                        .fullscreen = d.switches[1] != 0,
                        .high_dpi = d.switches[2] != 0};
  auto window = Window::open(options);
  if (!window) {
    std::fprintf(stderr, "%s: %s\n", std::string(d.app_id).c_str(), window.error().c_str());
    return 1;
  }

  application->attach_waker((*window)->waker());
  // An application that opens device streams gets the service; it runs in every turn of the loop.
  std::unique_ptr<p2p::DeviceStreamService> device_streams;
  // Only an application that is also a DeviceStreamClient gets the service; otherwise
  // device_streams stays empty and the loop skips it.
  if (auto* client = dynamic_cast<p2p::DeviceStreamClient*>(application.get())) {
    device_streams = p2p::DeviceStreamService::from_environment(*client, (*window)->waker());
  }

  doc::Document& document = store.document();
  // Heads last passed to the application, compared on each turn to tell whether anything moved.
  std::vector<doc::ChangeHash> reported;
  // Reports the document to the application whenever its heads moved, whoever moved them
  // (a dispatch, a merge from another device). Edits made outside a dispatch, such as the
  // application's first synchronisation, are committed here so they reach the log.
  auto commit_pending = [&] {
    if (document.pending_ops() > 0) store.commit();
  };
  // Before anything shows the user an edit as kept, it is on the disk: one flush for all the
  // edits of a turn of the loop.
  auto save = [&]() -> std::expected<void, std::string> {
    // Nothing unsaved means no disk write, so calling this on every turn costs little.
    if (!store.has_unsaved()) return {};
    if (auto saved = store.save(); !saved) {
      log_error(kTarget, "saving the document failed: " + saved.error().message);
      return std::unexpected(saved.error().message);
    }
    return {};
  };
  auto report_changes = [&](bool force) {
    // Committing first makes pending edits move the heads before they are compared. The second
    // commit catches edits made by the change hooks, and reported is taken last so those edits do
    // not trigger another report next turn.
    commit_pending();
    if (!force && document.heads() == reported) return;
    application->document_changed(document);
    if (d.on_document_changed) d.on_document_changed(app, document);
    commit_pending();
    reported = document.heads();
  };
  // Forced so the application sees the document once at start even when its heads match the empty
  // reported list.
  report_changes(true);
  (void)save();

  std::pair<int, int> last_size{static_cast<int>(size.first), static_cast<int>(size.second)};
  // Sync defaults to on; only then, and only if the store offers a descriptor to watch, does the
  // window call refresh when it becomes ready.
  const bool sync = d.sync_between_devices ? d.sync_between_devices() : true;
  if (sync && store.watch_fd() >= 0) {
    (*window)->watch_fd(store.watch_fd(), [&store] { store.refresh(); });
  }
  // Screen readers: the tree goes to the bridge after a paint, and only while a reader is there.
  std::unique_ptr<AtspiBridge> a11y = AtspiBridge::start(window_title(d), (*window)->waker());
  bool window_focused = false;
  auto access_window = [&] {
    // Built fresh on each call so the bridge gets the current position, scale and focus.
    return AccessWindow{.origin = (*window)->screen_position(),
                        .scale = (*window)->context().scale_factor,
                        .focused = window_focused};
  };
  (*window)->after_paint([&] {
    if (a11y && a11y->wants_tree()) a11y->publish((*window)->frame().access_tree(), access_window());
  });

  (*window)->after_events([&] {
    if (a11y) {
      // Each reader action gets its own repaint request so its effect shows; a requested tree is
      // republished at once, otherwise only the window geometry and focus are updated.
      for (const auto& request : a11y->take_requests()) {
        application->semantic_action(request.id, request.action, (*window)->context());
        (*window)->request_paint();
      }
      if (a11y->take_tree_request()) {
        a11y->publish((*window)->frame().access_tree(), access_window());
      } else {
        a11y->set_window(access_window());
      }
    }
    if (device_streams) device_streams->turn();
    // Queued work runs before the change report so its edits are reported and saved in the same
    // turn; a failed action is logged and the rest still run.
    for (auto& encoded : application->take_pending_work()) {
      auto transport = host->transport(document);
      auto result = host->base_context ? actions::executor::dispatch_by_with_context(transport, encoded, *host->base_context)
                                       : actions::executor::dispatch_by(transport, encoded);
      if (!result) log_warn(kTarget, "queued action failed: " + result.error().display());
    }
    report_changes(false);
    (void)save();
    if (d.on_resized) {
      const auto& frame = (*window)->frame();
      const double scale = (*window)->context().scale_factor;
      // Sizes are in logical units, so a 2560-pixel frame at scale 2 gives 1280; on_resized fires
      // only when the rounded size differs from the last one, which starts as the requested size.
      const int w = static_cast<int>(std::lround(frame.width_px() / scale));
      const int h = static_cast<int>(std::lround(frame.height_px() / scale));
      if (w != last_size.first || h != last_size.second) {
        last_size = {w, h};
        d.on_resized(app, w, h);
      }
    }
  });
  (*window)->on_focus_changed([&](bool focused) {
    window_focused = focused;
    if (a11y) a11y->set_window(access_window());
    if (d.on_focus) d.on_focus(app, focused);
  });

  // Automation is a convenience: without its endpoint the program still runs.
  std::unique_ptr<automation::WindowEndpoint> automation_endpoint;
  // Switch 3 enables automation; a missing socket path or a failed start is logged and the program
  // runs without it.
  if (d.switches[3] != 0) {
    auto socket = automation::socket_path(d.app_id);
    auto started = socket ? automation::WindowEndpoint::start(
                                **window,
                                {.application = *application,
                                 .action_host = *host,
                                 .document = document,
                                 .report_changes = [&] { report_changes(false); },
                                 .save = save,
                                 .on_request =
                                     [&](std::string_view command) {
                                       if (d.on_automation_request) d.on_automation_request(app, command);
                                     }},
                                *socket)
                          : std::unexpected(socket.error());
    if (started) {
      automation_endpoint = std::move(*started);
    } else {
      log_warn(kTarget, "automation endpoint not started: " + started.error());
    }
  }

  (*window)->run(*application, &document);
  // Reached once the window's loop has returned.
  if (d.on_exit) d.on_exit(app);
  // Dropping the application ends its sessions. Their workers still close their connections,
  // which must be over before exit tears down the libraries they use.
  automation_endpoint.reset();
  a11y.reset();
  device_streams.reset();
  application.reset();
  // Waits at most 5 seconds for detached worker threads, then returns 0 whether or not they
  // finished.
  if (!sync::wait_for_detached_threads(std::chrono::seconds(5))) {
    log_warn(kTarget, "worker threads were still running after 5 s; exiting anyway");
  }
  return 0;
}

}  // namespace kivo::ui::launch
