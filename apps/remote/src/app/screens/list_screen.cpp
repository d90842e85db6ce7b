// The connection list: header with counts, the search field, one card per visible
// profile, the empty states.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "app/presentation.h"
#include "app/access_ids.h"
#include "app/remote_app.h"
#include "doc/availability.h"
#include "kivo/ui/surface.h"
#include "kivo/ui/text_render.h"
#include "kivo/ui/widget/button.h"

namespace remote::app {
namespace {

using kivo::ui::Color;
using kivo::ui::Point;
using kivo::ui::Rect;
using kivo::ui::text_render::kMedium;
using kivo::ui::text_render::kSemibold;
using kivo::ui::text_render::TextRenderer;
using kivo::ui::widget::button::Button;
using kivo::ui::widget::button::ButtonStyle;

// In an area narrower than this, the header uses the short title and the short "+ New" button.
constexpr double kShortHeaderWidth = 520;

// A ten-point star: five outer points (the first straight up) and five inner ones.
kivo::ui::Path star_path(Point centre, double outer, double inner) {
  kivo::ui::Path path;
  for (int i = 0; i < 10; ++i) {
    // Even points lie on the outer radius and odd points on the inner one, so the outline
    // alternates tip and notch.
    const double radius = i % 2 == 0 ? outer : inner;
    // The angle starts at -π/2, which is up because y grows downward, and steps by π/5 (36°). So i
    // = 2 lies at -18°, the next tip clockwise.
    const double angle = -std::numbers::pi / 2 + i * std::numbers::pi / 5;
    const double x = centre.x + radius * std::cos(angle);
    const double y = centre.y + radius * std::sin(angle);
    if (i == 0) {
      path.move_to(x, y);
    } else {
      path.line_to(x, y);
    }
  }
  // Closing joins the last inner point back to the top tip.
  path.close();
  return path;
}

// Counts online profiles and those whose transport is Ready. With 5 saved, 2 online and 4 ready
// this gives "5 saved · 2 online · 4 connectable here". When all are ready the third part is left
// out, and with no profiles it reads "0 saved · 0 online".
std::string count_line(const std::vector<doc::ConnectionProfile>& profiles) {
  std::size_t online = 0;
  std::size_t available = 0;
  for (const auto& p : profiles) {
    if (p.presence == doc::Presence::Online) ++online;
    if (doc::availability(p) == doc::TransportAvailability::Ready) ++available;
  }
  std::string line = std::to_string(profiles.size()) + " saved · " + std::to_string(online) + " online";
  if (available != profiles.size()) line += " · " + std::to_string(available) + " connectable here";
  return line;
}

}  // namespace

// Caches row metrics against the text renderer's generation, so they are remeasured only when that
// generation changes. layout_list calls it before using them.
void RemoteApp::measure_rows() {
  auto& text = TextRenderer::shared();
  if (metrics_.generation == text.generation()) return;
  metrics_.generation = text.generation();
  metrics_.name_line = text.measure("Ag", 16).height + 18;
  metrics_.sub_line = text.measure("Ag", 11).height + 4;
  metrics_.button_height = std::max(text.measure("Ag", 13).height + 12, 32.0);
  // The connect slot holds either the "Connect" button or a pill for one of the three other
  // availabilities, so it is sized for the widest of these labels. That width plus 18 is used, but
  // never less than 100.
  double widest = text.measure_weighted("Connect", 13, kMedium).width;
  for (auto a : {doc::TransportAvailability::NeedsCapability, doc::TransportAvailability::NotSupported,
                 doc::TransportAvailability::InvalidProfile}) {
    widest = std::max(widest, text.measure_weighted(*doc::short_label(a), 11.5, kMedium).width);
  }
  metrics_.connect_width = std::max(widest + 18, 100.0);
  metrics_.edit_width = std::max(text.measure_weighted("Edit", 13, kMedium).width + 24, 76.0);
  // A wide row holds the name line and the sub line with 16 of padding, at least 72. A stacked row
  // adds the buttons beneath them and 12 more, at least 116.
  metrics_.row_height = std::max(metrics_.name_line + metrics_.sub_line + 16, 72.0);
  metrics_.stacked_row_height =
      std::max(metrics_.button_height + metrics_.name_line + metrics_.sub_line + 16 + 12, 116.0);
}

// Header geometry shared by layout_list and paint_list, so scrolling limits and painting agree.
// With a 30 title and a 17 count line, the search field sits at y + 8 + 79. The list begins 16
// below the field, and its height never drops below 0.
RemoteApp::ListFrame RemoteApp::list_frame(Rect area) const {
  auto& text = TextRenderer::shared();
  ListFrame frame;
  frame.short_header = area.w < kShortHeaderWidth;
  const std::string_view title = frame.short_header ? "Remote" : "Remote Machines";
  frame.title_height = text.layout_size(title, {.px = 22, .weight = kSemibold}).height;
  const double count_height = text.measure("Ag", 13).height;
  frame.search = {area.x + 24, area.y + 8 + std::max(frame.title_height + count_height + 32, 64.0), area.w - 48, 36};
  frame.list = {area.x, frame.search.bottom() + 16, area.w, std::max(area.bottom() - frame.search.bottom() - 16, 0.0)};
  return frame;
}

void RemoteApp::layout_list(Rect area) {
  measure_rows();
  const Rect list = list_frame(area).list;
  // Rows stack their buttons under the text when 620 scaled by the text size exceeds the card
  // width. At scale 1, a 640 area gives 592 and stacks, while 700 gives 652 and does not.
  list_.stacked = TextRenderer::shared().text_scale() * 620 > area.w - 48;
  list_.row_height = list_.stacked ? metrics_.stacked_row_height : metrics_.row_height;
  list_.top = list.y;
  // The viewport is never shorter than a single row.
  list_.viewport = std::max(list.h, list_.row_height);
  const double pitch = list_.row_height + 8;
  // The content height is one pitch per visible profile less the final 8 gap. With 10 rows of 72
  // (pitch 80) that is 792, and a 500-high list can scroll 292.
  list_.max_scroll = std::max(0.0, pitch * static_cast<double>(visible_profiles().size()) - 8 - list.h);
  // Clamping here keeps the offset valid after the list is resized or the search shrinks the
  // visible set.
  list_scroll_ = std::clamp(list_scroll_, 0.0, list_.max_scroll);
}

// Draws the header, the search field, then either an empty state or the cards. It registers the
// click regions and marks elements as it goes.
void RemoteApp::paint_list(kivo::ui::PaintContext& context, Rect area) {
  auto& canvas = context.canvas;
  const auto& colors = context.colors;
  auto& text = TextRenderer::shared();
  const double left = area.x;
  const double top = area.y;
  const double right = area.right();
  const ListFrame frame = list_frame(area);
  const bool short_header = frame.short_header;

  // Header.
  const std::string_view title = short_header ? "Remote" : "Remote Machines";
  const auto title_size = text.draw(canvas, title, {left + 24, top + 16}, {.px = 22, .weight = kSemibold}, colors.text);
  text.draw_text(canvas, count_line(profiles_), {left + 24, top + 16 + title_size.height + 4}, 13,
                 colors.muted_text);
  // With nothing saved yet, the one way forward is the button in the middle of the list.
  if (!profiles_.empty()) {
    const std::string_view new_label = short_header ? "+ New" : "+ New connection";
    const double new_width =
        std::max(text.measure_weighted(new_label, 13, kMedium).width + 28, short_header ? 88.0 : 150.0);
    // The 32-high button is centred on the title's line.
    const Rect new_button{right - 24 - new_width, top + 16 + (title_size.height - 32) / 2, new_width, 32};
    Button{.label = new_label, .style = ButtonStyle::Primary, .hovered = hovered(new_button)}.paint(canvas, new_button,
                                                                                                   colors);
    add_region(new_button, msg::OpenNewForm{});
  }

  paint_field(context, kSearchField, frame.search);

  const Rect list = frame.list;
  const auto& visible = visible_profiles();
  const double pitch = list_.row_height + 8;

  // There are two empty states: saved profiles that the search hides, or nothing saved at all.
  if (visible.empty()) {
    if (!profiles_.empty()) {
      const std::string_view none = "No machines match your search.";
      const auto size = text.measure(none, 14);
      text.draw_text(canvas, none, {left + (area.w - size.width) / 2, list.y + 48}, 14, colors.muted_text);
      return;
    }
    const std::string_view heading = "No machines yet";
    const auto heading_size = text.measure_weighted(heading, 19, kSemibold);
    // The heading sits 30% of the way down the list, at least 24, plus 36.
    const double heading_top = list.y + std::max(0.3 * list.h, 24.0) + 36;
    text.draw_text_weighted(canvas, heading, {left + (area.w - heading_size.width) / 2, heading_top}, 19, kSemibold,
                            colors.text);
    const std::string_view body = "Add one to reach it over SSH, VNC, or the Kivo relay.";
    const double wrap = std::max(area.w - 48, 120.0);
    const auto body_size = text.layout_size(body, {.px = 13.5, .wrap_width = wrap});
    const double body_top = heading_top + heading_size.height + 6;
    // The body is centred on its wrapped width, never on more than the wrap width.
    text.draw(canvas, body, {left + (area.w - std::min(body_size.width, wrap)) / 2, body_top},
              {.px = 13.5, .wrap_width = wrap}, colors.muted_text);
    const std::string_view label = "+ New connection";
    const double width = std::max(text.measure_weighted(label, 13, kMedium).width + 32, 168.0);
    const Rect button{left + (area.w - width) / 2, body_top + body_size.height + 16, width, 40};
    Button{.label = label, .style = ButtonStyle::Primary, .hovered = hovered(button)}.paint(canvas, button, colors);
    add_region(button, msg::OpenNewForm{});
    // Someone who already uses OpenSSH starts from the hosts it knows.
    if (openssh_hosts_ && !openssh_hosts_->empty()) {
      const std::string offer = import_label(openssh_hosts_->size());
      const auto size = text.measure_weighted(offer, 13, kMedium);
      const Rect link{left + (area.w - size.width - 24) / 2, button.bottom() + 12, size.width + 24, 32};
      if (hovered(link)) canvas.fill_rounded(link, 8, colors.lift(0.5));
      text.draw_text_weighted(canvas, offer, {link.x + 12, link.y + (link.h - size.height) / 2}, 13, kMedium,
                              colors.focus_ring);
      add_region(link, msg::ImportOpenSshHosts{});
      mark(element::kImportOpenSsh, link);
    }
    return;
  }

  // The clip limits drawing only, so add_clipped trims hit regions to the list separately.
  kivo::ui::ClipScope clip(canvas, list);
  // Only the part of a control inside the list takes clicks.
  const auto add_clipped = [&](Rect r, AppMessage message) {
    const double y0 = std::max(r.y, list.y);
    const double y1 = std::min(r.bottom(), list.bottom());
    // A control partly below the list keeps only its inside part: a control at 480 with height 32
    // against a list bottom of 500 gets a region 20 high. A control wholly outside gets none.
    if (y1 > y0) add_region({r.x, y0, r.w, y1 - y0}, std::move(message));
  };
  const double card_left = left + 24;
  const double card_width = area.w - 48;
  for (std::size_t i = 0; i < visible.size(); ++i) {
    const auto& p = *visible[i];
    // With pitch 80, row 3 and a scroll of 100, the card's top is 140 below the list's top.
    const double row_top = list.y + pitch * static_cast<double>(i) - list_scroll_;
    // Rows wholly above or below the list are neither drawn nor given regions.
    if (row_top + list_.row_height < list.y || row_top > list.bottom()) continue;
    const Rect row{card_left, row_top, card_width, list_.row_height};
    const double visible_top = std::max(row.y, list.y);
    // Only the visible part of the card counts for hover and for the mark. The buttons also
    // require row_hovered, so a button sticking out of the list does not light up.
    const Rect row_hit{row.x, visible_top, row.w, std::min(row.bottom(), list.bottom()) - visible_top};
    const bool row_hovered = hovered(row_hit);
    const bool selected = selected_ == p.id;
    kivo::ui::surface::card(canvas, row, 12, selected ? colors.surface_high : colors.surface);
    if (selected) {
      kivo::ui::surface::edge_on(canvas, row, 12, colors);
    } else if (row_hovered) {
      kivo::ui::surface::edge_outline(canvas, row, 12, colors);
    }
    add_clipped(row, msg::Select{p.id});
    mark(element::connection(p.id, "select"), row_hit);

    // Presence.
    const Point dot{row.x + 22, row.y + row.h / 2};
    // An online profile gets a halo of radius 9 behind its dot. An offline one is shown in the
    // danger colour, and any other presence is muted.
    if (p.presence == doc::Presence::Online) {
      canvas.fill_circle(dot, 9, colors.success.with_opacity(0.25));
      canvas.fill_circle(dot, 5, colors.success);
    } else {
      canvas.fill_circle(dot, 5, p.presence == doc::Presence::Offline ? colors.danger : colors.muted_text);
    }

    // Actions first: the name gives way to them.
    const auto availability = doc::availability(p);
    // Stacked rows put the buttons below the name and sub lines; wide rows centre them vertically.
    const double button_top = list_.stacked ? row.y + metrics_.name_line + metrics_.sub_line + 16
                                            : row.y + (row.h - metrics_.button_height) / 2;
    const double connect_right = list_.stacked ? row.right() - 12 : row.right() - 16;
    const Rect connect{connect_right - metrics_.connect_width, button_top, metrics_.connect_width,
                       metrics_.button_height};
    const Rect edit{connect.x - 12 - metrics_.edit_width, button_top, metrics_.edit_width, metrics_.button_height};

    // A profile with tabs open says so where it says when it was last used: that is now.
    const auto open_tabs = open_tabs_text(p.id);
    const std::string when = open_tabs.value_or(p.last_used);
    const Color when_colour = open_tabs ? colors.accent : colors.muted_text;
    // Stacked rows let the name run to 16 before the card's edge. Wide rows stop it 16 before the
    // last-used text, which itself ends 16 before Edit. In both cases 32 is kept for the star.
    // With row.x 24, edit.x 500 and a 60-wide date, the limit is 308; it is never below 40.
    double name_limit = row.right() - 16 - (row.x + 44) - 32;
    const auto last_used_size = text.measure(when, 12);
    if (!list_.stacked) name_limit = edit.x - 16 - last_used_size.width - 16 - (row.x + 44) - 32;
    name_limit = std::max(name_limit, 40.0);
    const auto name_size = text.draw(canvas, p.name, {row.x + 44, row.y + 13}, {.px = 16, .max_width = name_limit},
                                     colors.text);
    // The star follows the name's drawn width, kept within the limit.
    const double drawn_name = std::min(name_size.width, name_limit);

    const Point star{row.x + 44 + drawn_name + 16, row.y + 21};
    const auto star_shape = star_path(star, 7, 2.94);
    if (p.favorite) {
      canvas.fill_path(star_shape, colors.warning);
    } else {
      canvas.stroke_path(star_shape, colors.muted_text, 1.2);
    }
    // The favourite toggle gets a 22×22 square centred on the star.
    add_clipped({star.x - 11, star.y - 11, 22, 22}, msg::ToggleFavorite{p.id});
    mark(element::connection(p.id, "favorite"), {star.x - 11, star.y - 11, 22, 22});

    // Kind badge, target and group.
    const auto kind_label = doc::short_label(p.kind);
    const auto badge_text = text.measure_weighted(kind_label, 11, kMedium);
    // The badge sits just under the name line.
    const Rect badge{row.x + 44, row.y + metrics_.name_line, badge_text.width + 16, badge_text.height + 4};
    const Color kind = kind_colour(p.kind, colors);
    kivo::ui::surface::pill(canvas, badge, kind.with_opacity(0.18));
    text.draw_text_weighted(canvas, kind_label, {badge.x + 8, badge.y + 2}, 11, kMedium, kind);
    // The target may run from 12 right of the badge up to Edit, or to the card's edge when
    // stacked.
    const double sub_limit = (list_.stacked ? row.right() - 16 : edit.x - 16) - (badge.right() + 12);
    const std::string target = target_text(p);
    const auto target_height = text.measure("Ag", 13).height;
    const double sub_y = badge.y + (badge.h - target_height) / 2;
    const auto target_size =
        text.draw(canvas, target, {badge.right() + 12, sub_y}, {.px = 13, .max_width = std::max(sub_limit, 20.0)},
                  colors.muted_text);
    // The group only appears in wide rows, 14 after the target, and only when more than 24 of room
    // remains before Edit.
    if (!list_.stacked && !p.group.empty()) {
      const double group_x = badge.right() + 12 + std::min(target_size.width, sub_limit) + 14;
      const double room = edit.x - 16 - group_x;
      if (room > 24) {
        const double group_y = badge.y + (badge.h - text.measure("Ag", 12).height) / 2;
        text.draw(canvas, "· " + p.group, {group_x, group_y}, {.px = 12, .max_width = room}, colors.muted_text);
      }
    }

    // Connect, or why not.
    if (availability == doc::TransportAvailability::Ready) {
      Button{.label = "Connect", .style = ButtonStyle::Primary, .hovered = hovered(connect) && row_hovered}.paint(
          canvas, connect, colors);
      add_clipped(connect, msg::RequestConnect{p.id});
      mark(element::connection(p.id, "connect"), connect);
    } else {
      // A state, not a button: a tinted pill with a dot, no outline; hovering says why and
      // what to do.
      const Color reason = availability_colour(availability, colors);
      const auto label = *doc::short_label(availability);
      const auto size = text.measure_weighted(label, 11.5, kMedium);
      // The pill is capped at the connect slot's width and right-aligned in it.
      const double pill_w = std::min(size.width + 30, connect.w);
      const double pill_h = size.height + 10;
      const Rect pill{connect.right() - pill_w, connect.y + (connect.h - pill_h) / 2, pill_w, pill_h};
      kivo::ui::surface::pill(canvas, pill, reason.with_opacity(0.12));
      canvas.fill_circle({pill.x + 11, pill.y + pill.h / 2}, 3, reason);
      text.draw_text_weighted(canvas, label, {pill.x + 19, pill.y + (pill.h - size.height) / 2}, 11.5, kMedium, reason);
      // Trimmed by hand like add_clipped, because this region also carries availability_advice.
      const double y0 = std::max(pill.y, list.y);
      const double y1 = std::min(pill.bottom(), list.bottom());
      if (y1 > y0) add_region({pill.x, y0, pill.w, y1 - y0}, msg::Select{p.id}, availability_advice(p, availability));
    }
    Button{.label = "Edit", .hovered = hovered(edit) && row_hovered}.paint(canvas, edit, colors);
    add_clipped(edit, msg::OpenEditForm{p.id});
    mark(element::connection(p.id, "edit"), edit);

    // When it was last used.
    if (list_.stacked) {
      const Point at{row.x + 44, button_top + (metrics_.button_height - last_used_size.height) / 2};
      // In stacked rows the date sits left of the buttons, and it is dropped when it would come
      // within 12 of Edit.
      if (at.x + last_used_size.width <= edit.x - 12) text.draw_text(canvas, when, at, 12, when_colour);
    } else {
      // In wide rows the date ends 16 before Edit and is centred in the row's height.
      text.draw_text(canvas, when, {edit.x - 16 - last_used_size.width, row.y + (row.h - last_used_size.height) / 2},
                     12, when_colour);
    }
  }
}

}  // namespace remote::app
