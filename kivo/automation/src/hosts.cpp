/*
 * Binds an automation endpoint to a UI window's event loop and adapts an offscreen window to the
 * request handler. WindowEndpoint::start opens the endpoint and registers its wake descriptor with
 * the window. Each wakeup then runs serve on the UI thread, sending each request to the handler
 * and each batch of replies to settle. OffscreenHost remembers the document heads it last
 * reported, so report_changes tells the application only when they moved.
 */
#include "kivo/automation/hosts.h"

#include "kivo/doc/document.h"

namespace kivo::automation {

WindowEndpoint::WindowEndpoint(ui::Window& window, WindowBinding binding, std::unique_ptr<Endpoint> endpoint)
    : window_(window), binding_(std::move(binding)), endpoint_(std::move(endpoint)), handler_(*this) {}

std::expected<std::unique_ptr<WindowEndpoint>, std::string> WindowEndpoint::start(ui::Window& window,
                                                                                  WindowBinding binding,
                                                                                  const std::filesystem::path& socket) {
  auto endpoint = Endpoint::start(socket);
  if (!endpoint) return std::unexpected(endpoint.error());
  // Allocated on the heap so that the `self` pointer captured by the watch callback keeps naming
  // the same object after the unique_ptr is returned to the caller.
  std::unique_ptr<WindowEndpoint> served(new WindowEndpoint(window, std::move(binding), std::move(*endpoint)));
  WindowEndpoint* self = served.get();
  window.watch_fd(self->endpoint_->wake_fd(), [self] {
    self->endpoint_->serve(
        [self](const Request& request) {
          // The binding's hook, when one is set, sees each command name before the handler runs
          // it.
          if (self->binding_.on_request) self->binding_.on_request(request.name);
          return self->handler_.handle(request);
        },
        [self](std::span<nlohmann::ordered_json> replies) { self->handler_.settle(replies); });
  });
  return served;
}

OffscreenHost::OffscreenHost(ui::offscreen::OffscreenWindow& window, ui::Application& application,
                             ui::ActionHost& action_host, doc::Document& document, double scale_factor)
    : window_(window),
      application_(application),
      action_host_(action_host),
      document_(document),
      scale_(scale_factor),
      reported_(document.heads()) {
  window_.set_document(&document_);
}

ui::EventContext OffscreenHost::event_context() {
  return {.scale_factor = scale_, .now = window_.now(), .document = &document_};
}

void OffscreenHost::paint_now() {
  window_.paint();
  paint_requested_ = false;
}

void OffscreenHost::report_changes() {
  // Committing first makes the heads include every pending edit before they are compared with the
  // last report.
  if (document_.pending_ops() > 0) document_.commit();
  if (document_.heads() == reported_) return;
  application_.document_changed(document_);
  // Operations added while the application handles the change are committed here, so they count as
  // already reported and do not trigger another report on the next call.
  if (document_.pending_ops() > 0) document_.commit();
  reported_ = document_.heads();
}

}  // namespace kivo::automation
