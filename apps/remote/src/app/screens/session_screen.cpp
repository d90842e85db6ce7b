// The session screen: a status card while a session is opening, has failed or ended,
// and the live view once it is connected — a header bar over the SSH terminal.

#include <cairo.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "app/presentation.h"
#include "app/access_ids.h"
#include "app/remote_app.h"
#include "session/status_text.h"
#include "app/screens/terminal_geometry.h"
#include "kivo/base/text.h"
#include "kivo/ui/surface.h"
#include "kivo/ui/text_render.h"
#include "kivo/ui/widget/button.h"
#include "vt/terminal_screen.h"

namespace remote::app {
namespace {

using kivo::ui::Color;
using kivo::ui::Point;
using kivo::ui::Rect;
using kivo::ui::a11y::AccessNode;
using kivo::ui::a11y::node;
using kivo::ui::a11y::Role;
using kivo::ui::text_render::Face;
using kivo::ui::text_render::kMedium;
using kivo::ui::text_render::kNormal;
using kivo::ui::text_render::kSemibold;
using kivo::ui::text_render::TextRenderer;
using kivo::ui::widget::button::Button;
using kivo::ui::widget::button::ButtonStyle;
using Kind = kivo::ui::a11y::SemanticActionKind;

constexpr double kTabHeight = 40;
constexpr double kMinTabWidth = 96;
constexpr double kMaxTabWidth = 240;
constexpr double kHeaderHeight = 48;

constexpr double kTerminalPx = 14;
constexpr double kLinePitch = 22;
constexpr double kWrappedPitch = 18;
// A long failure text wraps inside the card; past this many lines per paragraph it is
// cut with an ellipsis (the access tree keeps the whole text).
constexpr std::size_t kMaxLinesPerParagraph = 4;

constexpr std::string_view kGoneStatus = "Connection no longer exists.";
constexpr std::string_view kGrantAccess = "Start Remote from its desktop launcher or with make run, which grant it.";
constexpr std::string_view kSurfaceDescription = "Keyboard and pointer input are sent to the remote machine";

// How a status card is tinted: quiet, in progress, asking the user, or failed.
enum class Tone { Quiet, Busy, Question, Alarm };

Color tone_colour(Tone tone, const kivo::ui::tokens::colors::Colors& colors) {
  switch (tone) {
    case Tone::Quiet: return colors.muted_text;
    case Tone::Busy: return colors.warning;
    case Tone::Question: return colors.accent;
    case Tone::Alarm: return colors.danger;
  }
  return colors.muted_text;
}

// Everything a status card shows besides the profile.
struct CardContent {
  std::string title;
  std::vector<std::string> paragraphs;
  Tone tone = Tone::Quiet;
  // A key to compare, shown above the paragraphs on a line of its own in the monospace face.
  std::string key;
  // The button before "Back to list", if any, and whether it is the card's main action.
  std::string_view extra_label;
  std::optional<AppMessage> extra_message;
  bool extra_primary = false;
};

CardContent card_content(const RemoteApp& app, SessionId id, const doc::ConnectionProfile& profile) {
  CardContent card;
  const auto status = app.status(id);
  const auto presented = session::present(status, profile.kind);
  card.title = presented.title;
  for (const auto* text : {&presented.detail, &presented.further}) {
    if (!text->empty()) card.paragraphs.push_back(*text);
  }
  if (std::holds_alternative<session::Connecting>(status)) card.tone = Tone::Busy;
  if (std::holds_alternative<session::Unavailable>(status)) {
    card.extra_label = "Edit profile";
    card.extra_message = msg::OpenEditForm{profile.id};
    // What to do about it, in one sentence.
    if (doc::availability(profile) == doc::TransportAvailability::NeedsCapability) {
      card.paragraphs.emplace_back(kGrantAccess);
    }
  }
  if (std::holds_alternative<session::Ended>(status)) {
    card.extra_label = "Reconnect";
    card.extra_message = msg::RequestRetry{id};
    card.extra_primary = true;
  }
  if (std::holds_alternative<session::Failed>(status)) {
    card.tone = Tone::Alarm;
    card.extra_label = "Retry";
    card.extra_message = msg::RequestRetry{id};
    switch (session::failure_kind(status)) {
      case session::FailureKind::Authentication:
        // Refused credentials are fixed in the profile (its user, its method), not by trying again.
        card.extra_label = "Edit profile";
        card.extra_message = msg::OpenEditForm{profile.id};
        break;
      case session::FailureKind::HostKeyUnknown:
      case session::FailureKind::HostKeyChanged:
        // A key problem is settled by trusting or forgetting the key; retrying alone would meet
        // the same refusal.
        if (const auto observation = app.host_key_observation(id)) {
          if (const auto* fresh = std::get_if<ssh::NeedsTrust>(&*observation)) {
            // A first visit to a host: a question to answer, not an error. The key comes first,
            // the sentence without its copy of the key after it.
            card.tone = Tone::Question;
            card.key = fresh->observed.algorithm + " " + fresh->observed.fingerprint;
            auto& detail = card.paragraphs.front();
            if (detail.ends_with(" " + card.key)) detail.resize(detail.size() - card.key.size() - 1);
            card.extra_label = "Trust key";
            card.extra_message = msg::RequestTrustHostKey{id};
            card.extra_primary = true;
          } else if (std::holds_alternative<ssh::Changed>(*observation)) {
            card.extra_label = "Forget key";
            card.extra_message = msg::RequestForgetHostKey{id};
          }
        }
        break;
      default: break;
    }
  }
  return card;
}

// The access id of the card's extra button.
std::string extra_element(const kivo::Uuid& id, const AppMessage& message) {
  if (std::holds_alternative<msg::RequestRetry>(message)) return std::string(element::kRetry);
  if (std::holds_alternative<msg::RequestTrustHostKey>(message)) return element::connection(id, "trust-host-key");
  if (std::holds_alternative<msg::RequestForgetHostKey>(message)) return element::connection(id, "forget-host-key");
  return element::connection(id, "edit");
}

// Greedy word wrap: lines no wider than `width`, at most `max_lines`, the last one cut
// with "…" when text remains. A single word wider than a line is ellipsized.
std::vector<std::string> wrap_lines(std::string_view text, double px, double width, std::size_t max_lines) {
  auto& renderer = TextRenderer::shared();
  std::vector<std::string> lines;
  std::string current;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t space = text.find(' ', at);
    const std::string_view word = text.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at);
    at = space == std::string_view::npos ? text.size() : space + 1;
    if (word.empty()) continue;
    std::string candidate = current.empty() ? std::string(word) : current + " " + std::string(word);
    if (current.empty() || renderer.measure(candidate, px).width <= width) {
      current = std::move(candidate);
      continue;
    }
    lines.push_back(std::move(current));
    current = std::string(word);
    if (lines.size() == max_lines) {
      lines.back() += "…";
      return lines;
    }
  }
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

using kivo::ui::tokens::terminal_palette::TerminalPalette;

// Where the lines of underlined and struck-through text sit in a cell, from its top.
constexpr double kUnderlineOffset = 17.5;
constexpr double kStrikeOffset = 10.5;
// How far italic text leans: x moves by this much per pixel above the baseline.
constexpr double kItalicSlant = 0.2;
constexpr double kBaselineOffset = 16;

// Indexed colour `index`: a program's own choice (OSC 4) first, then the palette's sixteen
// colours, the 6 × 6 × 6 cube and the 24 greys of the 256-colour set.
Color indexed_colour(std::uint8_t index, const vt::TerminalScreen& screen, const TerminalPalette& palette) {
  if (const auto rgb = screen.palette_override(index)) return Color::hex(*rgb);
  if (index < 16) return palette.ansi[index];
  if (index < 232) {
    static constexpr double kLevels[] = {0, 95, 135, 175, 215, 255};
    const int cube = index - 16;
    return {kLevels[cube / 36] / 255.0, kLevels[(cube / 6) % 6] / 255.0, kLevels[cube % 6] / 255.0, 1};
  }
  const double grey = (8 + 10 * (index - 232)) / 255.0;
  return {grey, grey, grey, 1};
}

Color cell_colour(vt::TerminalColor colour, Color default_colour, const vt::TerminalScreen& screen,
                  const TerminalPalette& palette) {
  switch (colour.kind()) {
    case vt::TerminalColor::Kind::Indexed: return indexed_colour(colour.index(), screen, palette);
    case vt::TerminalColor::Kind::Rgb: return {colour.red() / 255.0, colour.green() / 255.0, colour.blue() / 255.0, 1};
    case vt::TerminalColor::Kind::Default: break;
  }
  return default_colour;
}

// One row's cells of one style (and one side of the selection), drawn at once.
struct TerminalRun {
  vt::RowView cells;
  std::size_t first = 0;
  std::size_t end = 0;
  vt::CellStyle style;
  bool selected = false;
};

// The terminal's paint: the background the surface shows where cells have the default one
// (swapped with the text colour in reverse-video mode), and where the grid starts.
struct TerminalPaint {
  kivo::ui::Canvas& canvas;
  const vt::TerminalScreen& screen;
  const TerminalPalette& palette;
  Point origin;
  Color surface;
  std::string text;  // reused for every run

  void run(const TerminalRun& run, double y) {
    namespace attr = vt::attribute;
    const vt::CellStyle style = run.style;
    const bool screen_reversed = screen.modes().reverse_video;
    Color foreground = cell_colour(style.foreground(), screen_reversed ? palette.background : palette.foreground,
                                   screen, palette);
    Color background = cell_colour(style.background(), surface, screen, palette);
    if (style.has(attr::kReverse)) std::swap(foreground, background);
    if (style.has(attr::kDim)) foreground = foreground.mix(background, 0.5);
    const double x = origin.x + kCellWidth * static_cast<double>(run.first);
    const double width = kCellWidth * static_cast<double>(run.end - run.first);
    if (!(background == surface)) canvas.fill_rect({x, y, width, kCellHeight}, background);
    if (run.selected) canvas.fill_rect({x, y, width, kCellHeight}, palette.ansi[4].with_opacity(0.45));
    if (style.has(attr::kInvisible)) return;
    // Blanks draw nothing: they are left out at both ends of the text.
    std::size_t lo = run.first;
    std::size_t hi = run.end;
    const char32_t* chars = run.cells.chars();
    while (lo < hi && chars[lo] == U' ') ++lo;
    while (hi > lo && chars[hi - 1] == U' ') --hi;
    if (lo < hi) {
      const kivo::ui::text_render::TextStyle face{
          .px = kTerminalPx, .weight = style.has(attr::kBold) ? kSemibold : kNormal, .face = Face::Mono};
      if (style.has(attr::kItalic)) {
        // The face has no italic of its own: the text leans about its baseline.
        cairo_t* cr = canvas.cairo();
        cairo_save(cr);
        const cairo_matrix_t lean{1, 0, -kItalicSlant, 1, kItalicSlant * (y + kBaselineOffset), 0};
        cairo_transform(cr, &lean);
        glyphs(run.cells, lo, hi, y, face, foreground);
        cairo_restore(cr);
      } else {
        glyphs(run.cells, lo, hi, y, face, foreground);
      }
    }
    // Lines run under blanks too, as far as the style does.
    if (style.has(attr::kUnderline)) canvas.fill_rect({x, y + kUnderlineOffset, width, 1}, foreground);
    if (style.has(attr::kStrike)) canvas.fill_rect({x, y + kStrikeOffset, width, 1}, foreground);
  }

  // Cells [lo, hi) of a row. Runs of one-cell characters are drawn as one text; a wide
  // character (one followed by its tail) is drawn on its own, centred on its two cells, as
  // no face's advance keeps such glyphs on the grid. A tail shows nothing of its own.
  void glyphs(const vt::RowView& cells, std::size_t lo, std::size_t hi, double y,
              const kivo::ui::text_render::TextStyle& face, Color colour) {
    const char32_t* chars = cells.chars();
    auto wide_at = [&](std::size_t c) { return c + 1 < cells.size() && chars[c + 1] == vt::kWideTail; };
    auto left = [&](std::size_t c) { return origin.x + kCellWidth * static_cast<double>(c); };
    std::size_t c = lo;
    while (c < hi) {
      if (chars[c] == vt::kWideTail) {
        ++c;
        continue;
      }
      text.clear();
      if (wide_at(c)) {
        kivo::text::append_utf8(chars[c], text);
        TextRenderer::shared().draw(canvas, text, {left(c) + std::max(0.0, kCellWidth - kTerminalPx / 2), y}, face,
                                    colour);
        c += 2;
        continue;
      }
      const std::size_t first = c;
      for (; c < hi && chars[c] != vt::kWideTail && !wide_at(c); ++c) kivo::text::append_utf8(chars[c], text);
      TextRenderer::shared().draw(canvas, text, {left(first), y}, face, colour);
    }
  }

  void cursor() {
    const vt::TerminalModes& modes = screen.modes();
    if (!modes.cursor_visible || screen.view_offset() != 0) return;
    // A cursor in the pending-wrap position stays on the last column.
    const auto [column, row] = screen.cursor();
    std::size_t at = std::min(column, screen.columns() - 1);
    // On either half of a wide character the cursor covers the whole character.
    const char32_t* chars = screen.view_row(row).chars();
    double width = kCellWidth;
    if (chars[at] == vt::kWideTail && at > 0) {
      --at;
      width *= 2;
    } else if (at + 1 < screen.columns() && chars[at + 1] == vt::kWideTail) {
      width *= 2;
    }
    const double x = origin.x + kCellWidth * static_cast<double>(at);
    const double y = origin.y + kCellHeight * static_cast<double>(row);
    const Color colour = (modes.reverse_video ? palette.background : palette.foreground).with_opacity(0.6);
    switch (modes.cursor_shape) {
      case vt::CursorShape::Block: canvas.fill_rect({x, y, width, kCellHeight * 0.8}, colour); break;
      case vt::CursorShape::Underline: canvas.fill_rect({x, y + kCellHeight * 0.8 - 2, width, 2}, colour); break;
      case vt::CursorShape::Bar: canvas.fill_rect({x, y, 2, kCellHeight * 0.8}, colour); break;
    }
  }
};

// What the view shows (the screen, or the history it is scrolled back into), row by row
// in runs of one style: the face's advance is exactly one cell, so a run lands on the
// grid without placing every glyph.
void paint_terminal(kivo::ui::Canvas& canvas, Rect surface, const vt::TerminalScreen& screen) {
  const auto& palette = TerminalPalette::dark();
  const Color background = screen.modes().reverse_video ? palette.foreground : palette.background;
  canvas.fill_rect(surface, background);
  kivo::ui::ClipScope clip(canvas, surface);
  TerminalPaint paint{canvas, screen, palette, {surface.x + kTerminalInset, surface.y + kTerminalInset}, background, {}};
  paint.text.reserve(screen.columns() * 4);
  const std::size_t columns = screen.columns();
  for (std::size_t r = 0; r < screen.row_count(); ++r) {
    const double y = paint.origin.y + kCellHeight * static_cast<double>(r);
    if (y > surface.bottom()) break;
    const vt::RowView cells = screen.view_row(r);
    const vt::CellStyle* styles = cells.styles();
    const auto selected = screen.selected_columns(r);
    std::size_t start = 0;
    while (start < columns) {
      // A run also ends where the selection starts or stops.
      std::size_t stop = columns;
      bool in_selection = false;
      if (selected) {
        in_selection = start >= selected->first && start < selected->second;
        stop = in_selection ? selected->second : start < selected->first ? selected->first : columns;
      }
      std::size_t end = start + 1;
      while (end < stop && styles[end] == styles[start]) ++end;
      paint.run({cells, start, end, styles[start], in_selection}, y);
      start = end;
    }
  }
  paint.cursor();
}

// What the terminal shows, for reading aloud and for automation: the view's rows top to
// bottom, trailing blanks of each row and trailing empty rows left out.
// The rows shown as text, blanks at their ends left out; `caret`, when given, receives the
// cursor's place in it in characters (at the end of its row's text when it stands beyond it).
std::string terminal_text(const vt::TerminalScreen& screen, std::size_t* caret = nullptr) {
  std::string text;
  std::size_t kept = 0;  // length of text up to the last row that had content
  std::size_t characters = 0;
  const auto [cursor_column, cursor_row] = screen.cursor();
  for (std::size_t r = 0; r < screen.row_count(); ++r) {
    const vt::RowView cells = screen.view_row(r);
    std::size_t end = cells.size();
    while (end > 0 && cells.chars()[end - 1] == U' ') --end;
    if (r > 0) {
      text.push_back('\n');
      ++characters;
    }
    if (caret != nullptr && r == cursor_row) *caret = characters + std::min<std::size_t>(cursor_column, end);
    for (std::size_t c = 0; c < end; ++c) {
      const char32_t ch = cells.chars()[c];
      if (ch == vt::kWideTail) {
        // A tail is no character of its own: the cursor on one stands on its character.
        if (caret != nullptr && r == cursor_row && c <= cursor_column) --*caret;
        continue;
      }
      kivo::text::append_utf8(ch, text);
      ++characters;
    }
    if (end > 0) kept = text.size();
  }
  text.resize(kept);
  return text;
}

std::string_view live_detail_template(doc::ConnectionKind kind) {
  switch (kind) {
    case doc::ConnectionKind::Ssh: return "shell";
    case doc::ConnectionKind::Vnc: return "framebuffer";
    default: return "workspace stream";
  }
}

// The colour of a session's status dot: connected, on its way, over.
Color status_colour(const session::SessionStatus& status, const kivo::ui::tokens::colors::Colors& colors) {
  if (std::holds_alternative<session::Connected>(status)) return colors.success;
  if (std::holds_alternative<session::Connecting>(status)) return colors.warning;
  if (std::holds_alternative<session::Failed>(status)) return colors.danger;
  return colors.muted_text;
}

std::string status_label(const session::SessionStatus& status) {
  if (std::holds_alternative<session::Connecting>(status)) return "Connecting";
  if (std::holds_alternative<session::Connected>(status)) return "Connected";
  if (std::holds_alternative<session::Ended>(status)) return "Session ended";
  if (const auto* unavailable = std::get_if<session::Unavailable>(&status)) return "Not available: " + unavailable->text;
  return "Connection failed: " + std::get<session::Failed>(status).text;
}

bool shows_picture(doc::ConnectionKind kind) { return kind == doc::ConnectionKind::Vnc || kind == doc::ConnectionKind::Kivo; }

std::string scale_label(bool fit) { return fit ? "Scale: Fit" : "Scale: 1:1"; }

}  // namespace

Rect RemoteApp::session_surface(bool settled) const {
  const Rect area = content_area(settled);
  if (fullscreen_) return area;
  const double top = kTabHeight + kHeaderHeight;
  return {area.x, area.y + top, area.w, std::max(area.h - top, 0.0)};
}

void RemoteApp::paint_tabs(kivo::ui::PaintContext& context, Rect strip) {
  auto& canvas = context.canvas;
  const auto& colors = context.colors;
  auto& text = TextRenderer::shared();
  canvas.fill_rect(strip, colors.background);
  kivo::ui::chrome::shell::chrome_hairline(canvas, {strip.x, strip.bottom() - 1}, {strip.right(), strip.bottom() - 1},
                                           colors);
  const auto& all = sessions_.sessions();
  const auto shown = shown_session();
  // The "+" at the end opens another session of the shown profile.
  const Rect plus{strip.right() - kTabHeight, strip.y, kTabHeight, kTabHeight};
  const double room = std::max(plus.x - strip.x - 8, 0.0);
  const double width = std::clamp(room / static_cast<double>(std::max<std::size_t>(all.size(), 1)), kMinTabWidth,
                                  kMaxTabWidth);
  // Too many to show at once: the ones around the shown tab.
  const auto fit = std::max<std::size_t>(static_cast<std::size_t>(room / width), 1);
  const std::size_t at = shown ? *sessions_.index_of(*shown) : 0;
  const std::size_t first = all.size() <= fit ? 0 : std::min(at > fit / 2 ? at - fit / 2 : 0, all.size() - fit);
  double x = strip.x + 8;
  for (std::size_t i = first; i < all.size() && i < first + fit; ++i) {
    const auto& session = all[i];
    const auto* profile = find_profile(session.profile);
    const bool current = shown == session.id;
    const Rect tab{x, strip.y + 4, width - 4, strip.h - 4};
    x += width;
    if (current) {
      canvas.fill_rounded({tab.x, tab.y, tab.w, tab.h + 8}, 8, colors.surface);
      canvas.fill_rect({tab.x + 8, tab.bottom() - 2, tab.w - 16, 2}, colors.accent);
    } else if (hovered(tab)) {
      canvas.fill_rounded({tab.x, tab.y, tab.w, tab.h + 8}, 8, colors.surface.with_opacity(0.5));
    }
    const double middle = tab.y + tab.h / 2;
    const auto status = sessions_.status(session.id);
    canvas.fill_circle({tab.x + 14, middle}, 4, status_colour(status, colors));
    const Rect close{tab.right() - 26, middle - 10, 20, 20};
    const std::string name = profile != nullptr ? profile->name : "Removed connection";
    const std::string label = std::string(doc::short_label(session.kind)) + " · " + name;
    const double label_room = close.x - (tab.x + 26) - 6;
    if (label_room > 12) {
      const double h = text.measure("Ag", 13).height;
      text.draw(canvas, label, {tab.x + 26, middle - h / 2},
                {.px = 13, .weight = current ? kMedium : kNormal, .max_width = label_room},
                current ? colors.text : colors.muted_text);
    }
    // A bell, or new output, in a tab that is not shown.
    if (session.bell && !current) {
      canvas.fill_circle({close.x - 4, tab.y + 8}, 4, colors.warning);
    } else if (session.activity && !current) {
      canvas.fill_circle({close.x - 4, tab.y + 8}, 3, colors.accent);
    }
    if (hovered(close)) canvas.fill_rounded(close, 6, colors.border);
    const Color cross = hovered(close) ? colors.text : colors.muted_text;
    canvas.line({close.x + 6, close.y + 6}, {close.right() - 6, close.bottom() - 6}, cross, 1.5);
    canvas.line({close.right() - 6, close.y + 6}, {close.x + 6, close.bottom() - 6}, cross, 1.5);
    add_region(tab, msg::ShowSession{session.id}, name + " — " + status_label(status));
    add_region(close, msg::CloseSession{session.id}, "Close session (Ctrl+Shift+W)");
    mark(element::session_tab(session.id), tab);
    mark(element::session_tab(session.id, true), close);
  }
  if (shown) {
    const Color sign = hovered(plus) ? colors.text : colors.muted_text;
    const Point c{plus.x + plus.w / 2, plus.y + plus.h / 2};
    canvas.line({c.x - 6, c.y}, {c.x + 6, c.y}, sign, 1.5);
    canvas.line({c.x, c.y - 6}, {c.x, c.y + 6}, sign, 1.5);
    add_region(plus, msg::RequestNewSession{sessions_.find(*shown)->profile}, "New session (Ctrl+Shift+T)");
    mark(std::string(element::kNewSession), plus);
  }
}

AccessNode RemoteApp::tabs_access() const {
  AccessNode list = node("remote.session-tabs", Role::PageTabList, "Sessions");
  const auto shown = shown_session();
  for (const auto& session : sessions_.sessions()) {
    const auto* profile = find_profile(session.profile);
    const std::string id = element::session_tab(session.id);
    const std::string name = profile != nullptr ? profile->name : "Removed connection";
    AccessNode tab = node(id, Role::PageTab, name, {Kind::Primary, Kind::Focus});
    tab.description = std::string(doc::display_label(session.kind)) + ", " + status_label(sessions_.status(session.id)) +
                      (session.bell ? ", rang the bell" : "") + (session.activity ? ", new output" : "");
    tab.selected = shown == session.id;
    tab.push(node(element::session_tab(session.id, true), Role::Button, "Close session", {Kind::Primary}));
    list.push(std::move(tab));
  }
  if (shown) list.push(node(std::string(element::kNewSession), Role::Button, "New session", {Kind::Primary}));
  return list;
}

void RemoteApp::paint_session(kivo::ui::PaintContext& context, Rect area) {
  auto& canvas = context.canvas;
  const auto& colors = context.colors;
  auto& text = TextRenderer::shared();
  const auto shown = shown_session();
  const auto* profile = shown ? profile_of(*shown) : nullptr;
  if (profile == nullptr) {
    text.draw(canvas, kGoneStatus, {area.x + 24, area.y + 24}, {.px = 14, .max_width = std::max(area.w - 48, 40.0)},
              colors.muted_text);
    return;
  }
  const SessionId id = *shown;
  const auto* surface_state = sessions_.find(id)->surface.get();
  if (!fullscreen_) {
    paint_tabs(context, {area.x, area.y, area.w, kTabHeight});
    area = {area.x, area.y + kTabHeight, area.w, std::max(area.h - kTabHeight, 0.0)};
  }
  const auto status = sessions_.status(id);

  if (std::holds_alternative<session::Connected>(status)) {
    Rect surface = area;
    if (!fullscreen_) {
      const Rect bar{area.x, area.y, area.w, kHeaderHeight};
      canvas.fill_rect(bar, colors.surface);
      kivo::ui::chrome::shell::chrome_hairline(canvas, {bar.x, bar.bottom() - 1}, {bar.right(), bar.bottom() - 1},
                                               colors);
      const double middle = bar.y + bar.h / 2;
      canvas.fill_circle({bar.x + 18, middle}, 5, colors.success);
      const Rect disconnect{bar.right() - 122, middle - 16, 110, 32};
      // Pictures get their two view buttons left of Disconnect.
      double tools_left = disconnect.x;
      if (shows_picture(profile->kind)) {
        const auto button_width = [&](std::string_view label) { return text.measure_weighted(label, 13, kMedium).width + 24; };
        const double full_w = button_width("Fullscreen");
        const Rect full{disconnect.x - 12 - full_w, middle - 16, full_w, 32};
        const std::string scale = scale_label(scale_to_fit_);
        const double scale_w = button_width(scale);
        const Rect scale_rect{full.x - 8 - scale_w, middle - 16, scale_w, 32};
        Button{.label = "Fullscreen", .hovered = hovered(full)}.paint(canvas, full, colors);
        add_region(full, msg::ToggleFullscreen{});
        mark(element::kFullscreen, full);
        Button{.label = scale, .hovered = hovered(scale_rect)}.paint(canvas, scale_rect, colors);
        add_region(scale_rect, msg::ToggleScale{});
        mark(element::kScale, scale_rect);
        tools_left = scale_rect.x;
      }
      const double room = tools_left - 16 - (bar.x + 32);
      const auto name_size = text.measure_weighted(profile->name, 14, kMedium);
      const double name_width = std::min(name_size.width, std::max(room, 40.0));
      text.draw(canvas, profile->name, {bar.x + 32, middle - name_size.height / 2},
                {.px = 14, .weight = kMedium, .max_width = name_width < name_size.width ? name_width : 0}, colors.text);
      const double detail_room = room - name_width - 8;
      if (detail_room > 24) {
        // A program's window title (OSC 0/2) says more than the transport's name.
        const std::string title = surface_state->title();
        const std::string what = !title.empty() ? title : std::string(live_detail_template(profile->kind));
        const std::string detail = "· " + target_text(*profile) + " · " + what;
        const double detail_height = text.measure("Ag", 12).height;
        text.draw(canvas, detail, {bar.x + 32 + name_width + 8, middle - detail_height / 2},
                  {.px = 12, .max_width = detail_room}, colors.muted_text);
      }
      Button{.label = "Disconnect", .hovered = hovered(disconnect)}.paint(canvas, disconnect, colors);
      add_region(disconnect, msg::Disconnect{});
      mark(element::kDisconnect, disconnect);
      surface = {area.x, bar.bottom(), area.w, std::max(area.h - kHeaderHeight, 0.0)};
    }
    mark(element::kSurface, surface);
    if (shows_picture(profile->kind)) {
      paint_picture(context, surface);
    } else if (profile->kind == doc::ConnectionKind::Ssh) {
      if (const auto* terminal = surface_state->terminal()) {
        paint_terminal(canvas, surface, *terminal);
      } else {
        canvas.fill_rect(surface, kivo::ui::tokens::terminal_palette::TerminalPalette::dark().background);
      }
    }
    return;
  }

  // A status card.
  const CardContent card = card_content(*this, id, *profile);
  const Color tone = tone_colour(card.tone, colors);
  const double card_width = std::max(std::min(area.w - 40, 460.0), 200.0);
  const double text_width = card_width - 48;
  // Paragraphs start a full line pitch apart; the lines of a wrapped one sit closer, so
  // a long error still reads as one text.
  struct Line {
    std::string text;
    double offset;  // from the first line's top
  };
  std::vector<Line> lines;
  for (const auto& paragraph : card.paragraphs) {
    bool first = true;
    for (auto& line : wrap_lines(paragraph, 13, text_width, kMaxLinesPerParagraph)) {
      const double offset = lines.empty() ? 0 : lines.back().offset + (first ? kLinePitch : kWrappedPitch);
      lines.push_back({std::move(line), offset});
      first = false;
    }
  }
  // Every part's height first, so the card is as tall as what it holds, with equal room
  // above and below.
  constexpr double kPad = 28;
  constexpr double kBadge = 68;
  const auto name_height = text.layout_size("Ag", {.px = 20, .weight = kSemibold}).height;
  const auto sub_height = text.measure("Ag", 13).height;
  // The key is compared character by character: whole, on one line, in a size that fits.
  const double key_room = card_width - 40;
  const double key_px =
      card.key.empty()
          ? 0
          : std::clamp(12.5 * 0.97 * key_room /
                           std::max(text.layout_size(card.key, {.px = 12.5, .face = Face::Mono}).width, 1.0),
                       7.0, 12.5);
  const double key_height = card.key.empty() ? 0 : text.layout_size("Ag", {.px = key_px, .face = Face::Mono}).height + 12;
  const double lines_block = lines.empty() ? 0 : lines.back().offset + text.measure("Ag", 13).height;
  const double height = kPad + kBadge + 16 + name_height + 6 + sub_height + 14 + 30 + 16 +
                        (key_height > 0 ? key_height + 14 : 0) + lines_block + 18 + 38 + kPad;
  const double centre = area.x + area.w / 2;
  const Rect box{centre - card_width / 2, area.y + std::max((area.h - height) / 2, 16.0), card_width, height};
  kivo::ui::surface::card(canvas, box, 16, colors.surface);
  kivo::ui::surface::edge_outline(canvas, box, 16, colors);

  // Badge with the kind.
  double y = box.y + kPad;
  const Point badge{centre, y + kBadge / 2};
  canvas.fill_circle(badge, 34, tone.with_opacity(0.14));
  canvas.stroke_circle(badge, 34, tone.with_opacity(0.90), 2);
  const auto kind_label = doc::short_label(profile->kind);
  const auto kind_size = text.measure_weighted(kind_label, 15, kSemibold);
  text.draw_text_weighted(canvas, kind_label, {centre - kind_size.width / 2, badge.y - kind_size.height / 2}, 15,
                          kSemibold, colors.text);
  y += kBadge + 16;

  // Centred single lines, ellipsized to the card.
  const auto centred = [&](std::string_view line, double at, const kivo::ui::text_render::TextStyle& style,
                           Color colour) {
    const double width = std::min(text.layout_size(line, style).width, text_width);
    auto fitted = style;
    fitted.max_width = text_width;
    text.draw(canvas, line, {centre - width / 2, at}, fitted, colour);
  };
  centred(profile->name, y, {.px = 20, .weight = kSemibold}, colors.text);
  y += name_height + 6;
  centred(target_text(*profile) + " · " + std::string(doc::display_label(profile->kind)), y, {.px = 13},
          colors.muted_text);
  y += sub_height + 14;

  // Status pill.
  const auto title_size = text.measure_weighted(card.title, 13, kMedium);
  const Rect pill{centre - (title_size.width + 44) / 2, y, title_size.width + 44, 30};
  kivo::ui::surface::pill(canvas, pill, tone.with_opacity(0.16));
  canvas.stroke_rounded(pill, pill.h / 2, tone.with_opacity(0.55), 1);
  canvas.fill_circle({pill.x + 16, pill.y + pill.h / 2}, 4, tone);
  text.draw_text_weighted(canvas, card.title, {pill.x + 28, pill.y + (pill.h - title_size.height) / 2}, 13, kMedium,
                          colors.text);
  y = pill.bottom() + 16;

  if (!card.key.empty()) {
    const Rect well{box.x + 16, y, box.w - 32, key_height};
    canvas.fill_rounded(well, 8, colors.background);
    const double key_w = text.layout_size(card.key, {.px = key_px, .face = Face::Mono}).width;
    text.draw(canvas, card.key, {centre - key_w / 2, y + 6}, {.px = key_px, .face = Face::Mono}, colors.text);
    y += key_height + 14;
  }
  for (const auto& line : lines) centred(line.text, y + line.offset, {.px = 13}, colors.muted_text);
  y += lines_block + 18;

  const Rect back_size{0, 0, 132, 38};
  double x = card.extra_message ? centre - 124 : centre - back_size.w / 2;
  if (card.extra_message) {
    const Rect extra{x, y, 104, 38};
    Button{.label = card.extra_label,
           .style = card.extra_primary ? ButtonStyle::Primary : ButtonStyle::Normal,
           .hovered = hovered(extra)}
        .paint(canvas, extra, colors);
    add_region(extra, *card.extra_message);
    mark(extra_element(profile->id, *card.extra_message), extra);
    x += 104 + 12;
  }
  const Rect back{x, y, back_size.w, back_size.h};
  Button{.label = "Close",
         .style = card.extra_primary ? ButtonStyle::Normal : ButtonStyle::Primary,
         .hovered = hovered(back)}
      .paint(canvas, back, colors);
  add_region(back, msg::Disconnect{});
  mark(element::kDisconnect, back);
}

AccessNode RemoteApp::session_access() const {
  const auto shown = shown_session();
  const auto* profile = shown ? profile_of(*shown) : nullptr;
  AccessNode screen = node("remote.screen.session", Role::Group, "Session");
  if (!fullscreen_) screen.push(tabs_access());
  if (profile == nullptr) {
    screen.push(node("remote.session.heading", Role::Heading, "Remote session"));
    screen.push(node("remote.session.status", Role::Status, std::string(kGoneStatus)));
    return screen;
  }
  const SessionId id = *shown;
  const auto& tabs = sessions_.sessions();
  const auto position = std::find_if(tabs.begin(), tabs.end(), [&](const auto& s) { return s.id == id; }) - tabs.begin();
  AccessNode page = node(element::session_page(id), Role::Group,
                         profile->name + ", " + std::string(doc::display_label(profile->kind)) + " session " +
                             std::to_string(position + 1) + " of " + std::to_string(tabs.size()));
  page.push(node("remote.session.heading", Role::Heading, profile->name));
  const auto* surface_state = sessions_.find(id)->surface.get();
  const auto status = sessions_.status(id);
  const bool connected = std::holds_alternative<session::Connected>(status);
  AccessNode state = node("remote.session.status", Role::Status, status_label(status));
  if (!connected) state.description = session::present(status, profile->kind).further;
  page.push(std::move(state));

  if (connected) {
    const bool terminal_kind = profile->kind == doc::ConnectionKind::Ssh;
    AccessNode surface = node("remote.session.surface", terminal_kind ? Role::Text : Role::Image,
                              terminal_kind ? "Interactive SSH terminal" : "Interactive remote desktop");
    surface.description = std::string(kSurfaceDescription);
    if (const auto* terminal = terminal_kind ? surface_state->terminal() : nullptr) {
      // A reader follows the cursor while the view shows it.
      std::size_t caret = 0;
      surface.value = terminal_text(*terminal, terminal->view_offset() == 0 ? &caret : nullptr);
      if (terminal->view_offset() == 0) surface.caret = caret;
      const auto [column, row] = terminal->cursor();
      surface.description += " · cursor " + std::to_string(column) + "," + std::to_string(row);
      // The history is read by scrolling the view back: set the value to the rows to go back.
      surface.description += " · history " + std::to_string(terminal->history_size()) + " rows";
      if (terminal->view_offset() > 0) surface.description += ", scrolled back " + std::to_string(terminal->view_offset());
      if (surface_state->takes_input()) surface.actions = {Kind::SetValue};
    }
    if (shows_picture(profile->kind)) {
      const auto& shown_picture = surface_state->picture();
      surface.description += shown_picture ? " · " + std::to_string(shown_picture->width()) + " × " +
                                                 std::to_string(shown_picture->height()) +
                                                 (scale_to_fit_ ? ", scaled to fit" : ", 1:1")
                                           : " · waiting for the first picture";
      AccessNode scale = element::node(element::kScale, "Scale remote desktop to fit");
      scale.value = scale_label(scale_to_fit_);
      scale.selected = scale_to_fit_;
      page.push(std::move(scale));
      page.push(element::node(element::kFullscreen, fullscreen_ ? "Exit fullscreen" : "Enter fullscreen"));
    }
    page.push(std::move(surface));
  } else {
    const CardContent card = card_content(*this, id, *profile);
    if (card.extra_message) {
      const std::string element = extra_element(profile->id, *card.extra_message);
      std::string label = "Edit connection";
      if (std::holds_alternative<msg::RequestRetry>(*card.extra_message)) label = "Retry connection";
      if (std::holds_alternative<msg::RequestTrustHostKey>(*card.extra_message)) label = "Trust SSH host key";
      if (std::holds_alternative<msg::RequestForgetHostKey>(*card.extra_message)) label = "Forget SSH host key";
      page.push(node(element, Role::Button, label, {Kind::Primary}));
    }
  }
  page.push(element::node(element::kDisconnect, connected ? "Disconnect" : "Close session"));
  screen.push(std::move(page));
  return screen;
}

}  // namespace remote::app
