/*
 * Turns a connection profile into the texts and colours the screens display, and computes where a
 * remote picture sits inside its surface. Each function is a pure mapping from its arguments. The
 * enum switches end with a fallback for values outside the listed cases.
 */
#include "app/presentation.h"

#include <algorithm>

#include "kivo/base/text.h"

namespace remote::app {

std::string short_endpoint(std::string_view endpoint_id) {
  // Counts Unicode scalars rather than bytes, so multi-byte characters are never split. A
  // 12-scalar id is shown whole; a 16-scalar id shows its first 12 scalars followed by "…".
  if (kivo::text::scalar_count(endpoint_id) <= 12) return std::string(endpoint_id);
  return std::string(kivo::text::scalar_prefix(endpoint_id, 12)) + "…";
}

std::string target_text(const doc::ConnectionProfile& profile) {
  if (profile.kind == doc::ConnectionKind::Kivo) return "Kivo device " + short_endpoint(profile.host);
  std::string target = profile.host;
  if (profile.port != 0) target += ":" + std::to_string(profile.port);
  if (profile.kind == doc::ConnectionKind::Ssh && !profile.user.empty()) target = profile.user + "@" + target;
  return target;
}

kivo::ui::Color kind_colour(doc::ConnectionKind kind, const kivo::ui::tokens::colors::Colors& colors) {
  switch (kind) {
    case doc::ConnectionKind::Ssh: return colors.success;
    case doc::ConnectionKind::Vnc: return colors.kind_vnc;
    case doc::ConnectionKind::Rdp: return colors.warning;
    case doc::ConnectionKind::Kivo: return colors.kind_kivo;
  }
  // Used only for a kind value outside the four cases.
  return colors.accent;
}

kivo::ui::Color availability_colour(doc::TransportAvailability availability,
                                    const kivo::ui::tokens::colors::Colors& colors) {
  // Every state except NotSupported, Ready included, gets the warning colour.
  return availability == doc::TransportAvailability::NotSupported ? colors.muted_text : colors.warning;
}

std::string availability_state(doc::TransportAvailability availability) {
  switch (availability) {
    case doc::TransportAvailability::Ready: return "ready to connect";
    case doc::TransportAvailability::NeedsCapability: return "needs access";
    case doc::TransportAvailability::NotSupported: return "not supported";
    case doc::TransportAvailability::InvalidProfile: return "fix profile";
  }
  return "";
}

std::string import_label(std::size_t count) {
  // A count of 0 reads "Import 0 hosts …".
  return "Import " + std::to_string(count) + (count == 1 ? " host" : " hosts") + " from ~/.ssh/config";
}

std::string availability_advice(const doc::ConnectionProfile& profile, doc::TransportAvailability availability) {
  // Ready adds nothing to the reason. Every other state appends one sentence of advice to it.
  std::string advice = doc::availability_reason(profile, availability);
  switch (availability) {
    case doc::TransportAvailability::Ready: break;
    case doc::TransportAvailability::NeedsCapability:
      advice += " Start Remote from its desktop launcher or with make run, which grant it.";
      break;
    case doc::TransportAvailability::NotSupported: advice += " Edit the profile to use SSH, VNC or a Kivo device."; break;
    case doc::TransportAvailability::InvalidProfile: advice += " Edit the profile to fix it."; break;
  }
  return advice;
}

kivo::ui::Rect picture_placement(kivo::ui::Rect surface, int width, int height, bool scale_to_fit) {
  // The clamp to at least 1 keeps the divisions below from dividing by zero.
  const double w = std::max(width, 1);
  const double h = std::max(height, 1);
  double drawn_w = std::min(w, surface.w);
  double drawn_h = std::min(h, surface.h);
  if (scale_to_fit) {
    // The picture keeps its aspect ratio. On an 800×600 surface, a 1600×900 picture gives s =
    // min(0.5, 0.667) = 0.5 and is drawn at 800×450, offset 75 down. Unscaled, each side is only
    // capped, so the same picture becomes 800×600 and loses its aspect.
    const double s = std::min(surface.w / w, surface.h / h);
    drawn_w = w * s;
    drawn_h = h * s;
  }
  return {surface.x + (surface.w - drawn_w) / 2, surface.y + (surface.h - drawn_h) / 2, drawn_w, drawn_h};
}

}  // namespace remote::app
