#pragma once
// Texts and colours that several screens show for a profile.

#include <string>

#include "doc/availability.h"
#include "doc/profile.h"
#include "kivo/ui/event.h"
#include "kivo/ui/tokens.h"

namespace remote::app {

// How a profile's target reads in rows, cards and sheets: "Kivo device " and the first
// 12 characters of the endpoint id (then "…"); otherwise host, ":port" unless the port is
// 0, and for SSH a user name in front ("user@").
std::string target_text(const doc::ConnectionProfile& profile);

// The endpoint id shortened for display: its first 12 characters and "…" when longer.
std::string short_endpoint(std::string_view endpoint_id);

kivo::ui::Color kind_colour(doc::ConnectionKind kind, const kivo::ui::tokens::colors::Colors& colors);

// The colour of an availability pill: warning for access and profile problems, muted
// text for a transport this build does not have.
kivo::ui::Color availability_colour(doc::TransportAvailability availability,
                                    const kivo::ui::tokens::colors::Colors& colors);

// "ready to connect", "needs access", "not supported", "fix profile".
std::string availability_state(doc::TransportAvailability availability);

// Why a profile cannot be opened here and, in the same breath, what the user can do about it
// (the availability pill's tooltip).
std::string availability_advice(const doc::ConnectionProfile& profile, doc::TransportAvailability availability);

// "Import 3 hosts from ~/.ssh/config" (one host: "host").
std::string import_label(std::size_t count);


// Where a remote picture of `width` × `height` (each taken as at least 1) is drawn in
// `surface`: scaled to fit, or 1:1 squeezed to the surface in a direction where it is larger;
// centred either way.
kivo::ui::Rect picture_placement(kivo::ui::Rect surface, int width, int height, bool scale_to_fit);

}  // namespace remote::app
