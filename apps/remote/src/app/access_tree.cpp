// The accessibility tree: what assistive clients and automation read, with the
// semantic actions each element accepts.

#include "app/presentation.h"
#include "app/access_ids.h"
#include "app/remote_app.h"
#include "doc/availability.h"

namespace remote::app {
namespace {

using kivo::ui::a11y::AccessNode;
using kivo::ui::a11y::node;
using kivo::ui::a11y::Role;
using Kind = kivo::ui::a11y::SemanticActionKind;

}  // namespace

// Builds the navigation group. The toggle exists only while `narrow_` is set, and both its label
// and its selected state follow `flap_target_open()`, so "Close navigation" is paired with
// selected true.
AccessNode RemoteApp::navigation_access() const {
  AccessNode group = node("remote.nav", Role::Group, "Remote navigation");
  if (narrow_) {
    AccessNode toggle =
        element::node(element::kNavToggle, flap_target_open() ? "Close navigation" : "Open navigation");
    toggle.description = "Show Connections and Add connection";
    toggle.selected = flap_target_open();
    group.push(std::move(toggle));
  }
  // The Connections entry reads as selected only while `screen_` holds `screen::List`. On the form
  // or a session it stays unselected.
  AccessNode list = element::node(element::kNavList, "Connections");
  list.selected = std::holds_alternative<screen::List>(screen_);
  group.push(std::move(list));
  group.push(element::node(element::kNewConnection, "Add connection"));
  return group;
}

// Builds the list screen. It holds a heading, the search field, a list with one row per visible
// profile, and, when nothing is visible, an empty-state text and possibly an import offer.
AccessNode RemoteApp::list_access() const {
  AccessNode screen = node("remote.screen.list", Role::Group, "Connections");
  screen.push(node("remote.list.heading", Role::Heading, "Remote Machines"));
  AccessNode search = node(element::field(kSearchField), Role::TextField, "Search saved connections",
                           {Kind::Focus, Kind::Primary, Kind::SetValue});
  search.value = search_;
  search.description = "Shortcut: slash or Control F";
  // Focused only when `focused_field_` equals `kSearchField` (0). Another field number leaves the
  // search unfocused.
  search.focused = focused_field_ == kSearchField;
  screen.push(std::move(search));

  AccessNode list = node("remote.list", Role::List, "Saved connections");
  const auto& visible = visible_profiles();
  for (const auto* p : visible) {
    // The row id is "remote.connection:<uuid>". Each button below appends ":<verb>" to it, the
    // same shape that `parse_connection` splits back into id and verb.
    const std::string id = element::connection(p->id);
    const auto availability = doc::availability(*p);
    AccessNode row = node(id, Role::ListItem, p->name, {Kind::ScrollIntoView});
    row.selected = selected_ == p->id;
    // The spoken label joins name, kind label, target, availability state and the open-tabs text.
    // When `open_tabs_text` gives nothing, "last used " plus the stored value is used instead.
    AccessNode select = node(id + ":select", Role::Button,
                             p->name + ", " + std::string(doc::display_label(p->kind)) + ", " + target_text(*p) +
                                 ", " + availability_state(availability) + ", " + open_tabs_text(p->id).value_or("last used " + p->last_used),
                             {Kind::Primary, Kind::Focus});
    select.selected = row.selected;
    row.push(std::move(select));
    AccessNode favorite = node(id + ":favorite", Role::ToggleButton,
                               p->favorite ? "Remove from favourites" : "Add to favourites",
                               {Kind::Primary, Kind::Toggle});
    favorite.selected = p->favorite;
    row.push(std::move(favorite));
    // A row offers Connect only when its availability is Ready. Any other state gets a Status node
    // with the short label and the reason as its description instead, so a row never carries both.
    if (availability == doc::TransportAvailability::Ready) {
      row.push(node(id + ":connect", Role::Button, "Connect", {Kind::Primary}));
    } else {
      AccessNode reason = node(id + ":availability", Role::Status, std::string(*doc::short_label(availability)));
      reason.description = doc::availability_reason(*p, availability);
      row.push(std::move(reason));
    }
    // Edit is pushed for every row, whatever its availability.
    row.push(node(id + ":edit", Role::Button, "Edit connection", {Kind::Primary}));
    list.push(std::move(row));
  }
  screen.push(std::move(list));
  // With no rows, the text tells an empty store apart from a search that matched nothing.
  if (visible.empty()) {
    screen.push(node("remote.list.empty", Role::Text,
                     profiles_.empty() ? "No machines yet. Add a connection to reach it over SSH, VNC, or the Kivo relay."
                                       : "No machines match your search."));
    // The OpenSSH import offer appears only when no profiles exist at all and a non-empty host
    // list was read.
    if (profiles_.empty() && openssh_hosts_ && !openssh_hosts_->empty()) {
      std::string hosts;
      // Names are joined with ", " and the first gets no separator, so hosts "a" and "b" give "a,
      // b".
      for (const auto& h : *openssh_hosts_) hosts += (hosts.empty() ? "" : ", ") + h.name;
      AccessNode offer = element::node(element::kImportOpenSsh, import_label(openssh_hosts_->size()));
      offer.description = hosts;
      screen.push(std::move(offer));
    }
  }
  return screen;
}

namespace {

// Walks the tree depth-first and copies the painted rectangle recorded under each node's id. A
// node with no entry keeps whatever bounds it already had.
void attach_bounds(AccessNode& n, const std::map<std::string, kivo::ui::Rect, std::less<>>& bounds) {
  if (const auto it = bounds.find(n.id); it != bounds.end()) n.bounds = it->second;
  for (auto& child : n.children) attach_bounds(child, bounds);
}

}  // namespace

// Builds the window root. Navigation is left out in fullscreen, and the Screen variant means
// exactly one screen subtree is pushed. Overlays follow, then the tooltip, which appears only when
// it is visible, has text, and no sheet is open.
AccessNode RemoteApp::access_tree() const {
  AccessNode root = node("remote", Role::Window, "Remote");
  root.bounds = bounds_;
  if (!fullscreen_) root.push(navigation_access());
  if (std::holds_alternative<screen::List>(screen_)) root.push(list_access());
  if (std::holds_alternative<screen::Form>(screen_)) root.push(form_access());
  if (std::holds_alternative<screen::Session>(screen_)) root.push(session_access());
  add_overlay_access(root);
  if (tooltips_.visible() && tooltips_.text() && !sheet_open()) {
    AccessNode tip = node("remote.tooltip", Role::Text, *tooltips_.text());
    // The tooltip gets a zero-size rectangle at its anchor point.
    tip.bounds = kivo::ui::Rect{tooltips_.anchor().x, tooltips_.anchor().y, 0, 0};
    root.push(std::move(tip));
  }
  // Bounds are attached last so that every node pushed above, overlay nodes included, receives its
  // painted rectangle.
  attach_bounds(root, element_bounds_);
  return root;
}

}  // namespace remote::app
