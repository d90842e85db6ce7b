// Drawn above every screen: the action notice, and the confirmation sheet with its scrim.

#include <algorithm>

#include "app/presentation.h"
#include "app/access_ids.h"
#include "app/remote_app.h"
#include "kivo/ui/surface.h"
#include "kivo/ui/text_render.h"
#include "kivo/ui/widget/button.h"

namespace remote::app {
namespace {

using kivo::ui::Rect;
using kivo::ui::Color;
using kivo::ui::text_render::Face;
using kivo::ui::text_render::kSemibold;
using kivo::ui::text_render::TextRenderer;
using kivo::ui::widget::button::Button;
using kivo::ui::widget::button::ButtonStyle;
using Kind = kivo::ui::a11y::SemanticActionKind;

// Stands in for the profile's name in the sheet's sentences when `find_profile` finds no profile
// for the confirmation, so the text still reads whole.
constexpr const char* kGoneName = "this saved connection";

}  // namespace

// Paints the notice first, so any sheet that follows is drawn over it. Then it paints at most one
// of the credential sheet, help, or the confirmation sheet, in that priority. `add_overlay_access`
// keeps the same order, so the access tree matches what is drawn.
void RemoteApp::paint_overlays(kivo::ui::PaintContext& context) {
  auto& canvas = context.canvas;
  const auto& colors = context.colors;
  auto& text = TextRenderer::shared();
  const Rect window = bounds_;

  if (notice_) {
    // Window width less 16 px on each side, capped at 520: a 400-wide window gives 368 and a
    // 1200-wide one gives 520. The box ends 16 px above the bottom edge (−70 + 54).
    const double width = std::min(window.w - 32, 520.0);
    const Rect box{window.right() - 16 - width, window.bottom() - 70, width, 54};
    // An opaque ground goes under the 18% warning tint, so the notice looks the same over any
    // screen.
    canvas.fill_rounded(box, 10, colors.background);
    canvas.fill_rounded(box, 10, colors.warning.with_opacity(0.18));
    canvas.stroke_rounded(box, 10, colors.warning.with_opacity(0.55), 1);
    text.draw(canvas, "Action needs review", {box.x + 12, box.y + 9}, {.px = 12.5, .max_width = box.w - 24},
              colors.text);
    text.draw(canvas, *notice_, {box.x + 12, box.y + 27}, {.px = 12, .max_width = box.w - 24}, colors.muted_text);
  }

  if (credential_sheet_) {
    paint_credential_sheet(context);
    return;
  }
  if (help_shown_) {
    paint_help(context);
    return;
  }
  if (!pending_confirmation_) return;
  const auto& confirmation = *pending_confirmation_;
  // The scrim is painted only when a confirmation is pending; the credential sheet and help return
  // before it.
  canvas.fill_rect(window, colors.scrim.with_opacity(0.62));
  // The scrim takes every click that misses the sheet's two buttons.
  add_region(window, std::nullopt);

  // The profile is null when the confirmation's profile no longer exists; the target line is then
  // left out and its height counts as zero.
  const auto* profile = find_profile(confirmation_profile(confirmation));
  const SheetText texts = sheet_text(confirmation, profile != nullptr ? profile->name : kGoneName);
  // Sheet width is kept within [280, 460]. A 400-wide window gives 368, while a 250-wide window
  // still gets 280. The wrap width leaves 24 px padding on each side.
  const double width = std::min(std::max(window.w - 32, 280.0), 460.0);
  const double wrap = width - 48;
  // The key is read character by character against another copy: it keeps a line of its own,
  // never broken, in a face size that fits the sheet.
  const double key_width = texts.key.empty() ? 0 : text.layout_size(texts.key, {.px = 12.5, .face = Face::Mono}).width;
  // Scales the mono size so the key fills 97% of `width − 40`. For width 460 and a key measuring
  // 600 px at 12.5, that gives 12.5·0.97·420/600 ≈ 8.5 px. A short key stays at 12.5, and the size
  // never drops below 7.
  const double key_px = key_width > 0 ? std::clamp(12.5 * 0.97 * (width - 40) / key_width, 7.0, 12.5) : 12.5;
  const kivo::ui::text_render::TextStyle title_style{.px = 18, .weight = kSemibold, .wrap_width = wrap};
  const kivo::ui::text_render::TextStyle body_style{.px = 13, .wrap_width = wrap};
  const double title_h = text.layout_size(texts.title, title_style).height;
  const double target_h =
      profile != nullptr ? text.layout_size(target_text(*profile), {.px = 12.5, .wrap_width = wrap}).height : 0;
  const double lead_h = texts.lead.empty() ? 0 : text.layout_size(texts.lead, body_style).height;
  // One line of "Ag" is measured because the key is never wrapped.
  const double key_h = texts.key.empty() ? 0 : text.layout_size("Ag", {.px = key_px, .face = Face::Mono}).height;
  const double rest_h = texts.rest.empty() ? 0 : text.layout_size(texts.rest, body_style).height;
  const kivo::ui::text_render::TextStyle note_style{.px = 13, .weight = texts.alarm ? kSemibold : kivo::ui::text_render::kNormal, .wrap_width = wrap};
  const double note_h = texts.note.empty() ? 0 : text.layout_size(texts.note, note_style).height + 10;
  // The extra 16, 8 and 10 match the gaps the drawing block adds after the key well, before the
  // rest text, and before the note; change them together.
  const double body_h = lead_h + (key_h > 0 ? key_h + 16 : 0) + (rest_h > 0 ? rest_h + 8 : 0) + note_h;
  // Grows with its text; on a short window it is as tall as the window allows, and the text
  // stops above the buttons.
  const double wanted = 28 + title_h + 4 + target_h + 12 + body_h + 24 + 40 + 18;
  // `wanted` is raised to at least 224, then capped at the window height less 32 but never below
  // 160. A wanted height of 300 in a 250-high window gives 218.
  const double height = std::min(std::max(wanted, 224.0), std::max(window.h - 32, 160.0));
  const Rect sheet{window.x + (window.w - width) / 2, window.y + (window.h - height) / 2, width, height};
  // The shadow is the same rounded shape moved 6 px down and painted before the sheet.
  canvas.fill_rounded({sheet.x, sheet.y + 6, sheet.w, sheet.h}, 14, kivo::ui::Color{0, 0, 0, 0.35});
  canvas.fill_rounded(sheet, 14, kivo::ui::chrome::shell::panel_ground(colors));
  canvas.stroke_rounded(sheet, 14, kivo::ui::chrome::shell::panel_border(colors), 1);
  kivo::ui::surface::edge_outline(canvas, {sheet.x + 1, sheet.y + 1, sheet.w - 2, sheet.h - 2}, 13, colors);

  const Rect buttons_row{sheet.x, sheet.bottom() - 58, sheet.w, 40};
  {
    // The clip ends 8 px above the buttons, so text on a short sheet is cut off rather than
    // covering them.
    kivo::ui::ClipScope clip(canvas, {sheet.x, sheet.y, sheet.w, buttons_row.y - 8 - sheet.y});
    text.draw(canvas, texts.title, {sheet.x + 24, sheet.y + 28}, title_style, colors.text);
    double y = sheet.y + 28 + title_h + 4;
    if (profile != nullptr) {
      text.draw(canvas, target_text(*profile), {sheet.x + 24, y}, {.px = 12.5, .wrap_width = wrap}, colors.muted_text);
      y += target_h;
    }
    y += 12;
    const Color body_colour = colors.text.mix(colors.muted_text, 0.3);
    if (!texts.lead.empty()) {
      text.draw(canvas, texts.lead, {sheet.x + 24, y}, body_style, body_colour);
      y += lead_h;
    }
    if (!texts.key.empty()) {
      // The well is inset 16 px from the sheet's sides, and the key starts 4 px inside it, 4 px
      // below its top.
      const Rect well{sheet.x + 16, y + 6, sheet.w - 32, key_h + 8};
      canvas.fill_rounded(well, 6, colors.background);
      text.draw(canvas, texts.key, {sheet.x + 20, y + 10}, {.px = key_px, .face = Face::Mono}, colors.text);
      y += key_h + 16;
    }
    if (!texts.rest.empty()) {
      text.draw(canvas, texts.rest, {sheet.x + 24, y + 8}, body_style, body_colour);
      y += rest_h + 8;
    }
    if (!texts.note.empty()) {
      text.draw(canvas, texts.note, {sheet.x + 24, y + 10}, note_style, texts.alarm ? colors.danger : colors.success);
    }
  }

  // Confirm ends 18 px from the sheet's right edge, and Cancel ends 12 px before Confirm.
  const Rect cancel{sheet.right() - 244, buttons_row.y, 112, 40};
  const Rect confirm{sheet.right() - 120, buttons_row.y, 102, 40};
  Button{.label = "Cancel", .hovered = hovered(cancel)}.paint(canvas, cancel, colors);
  // A `ConfirmDelete` always shows "Delete" in the destructive style, whatever
  // `texts.confirm_label` holds.
  const bool destructive = std::holds_alternative<ConfirmDelete>(confirmation);
  Button{.label = destructive ? "Delete" : texts.confirm_label,
         .style = destructive ? ButtonStyle::Destructive : ButtonStyle::Primary,
         .hovered = hovered(confirm)}
      .paint(canvas, confirm, colors);
  add_region(cancel, msg::CancelPending{});
  add_region(confirm, msg::ConfirmPending{});
  // These are the same element ids the button nodes use in `add_overlay_access`.
  mark(element::kCancel, cancel);
  mark(element::kConfirm, confirm);
}

// The notice node is added whatever follows; the rest mirrors `paint_overlays`' priority of
// credential sheet, help, then confirmation.
void RemoteApp::add_overlay_access(kivo::ui::a11y::AccessNode& root) const {
  using kivo::ui::a11y::AccessNode;
  using kivo::ui::a11y::Role;
  if (notice_) {
    AccessNode notice;
    notice.id = "remote.action.notice";
    notice.role = Role::Status;
    notice.label = "Action needs review";
    notice.value = *notice_;
    root.push(std::move(notice));
  }
  if (credential_sheet_) {
    add_credential_access(root);
    return;
  }
  if (help_shown_) {
    add_help_access(root);
    return;
  }
  if (!pending_confirmation_) return;
  const auto* profile = find_profile(confirmation_profile(*pending_confirmation_));
  // Uses the same profile lookup and fallback name as painting, so the dialog's label is the drawn
  // title.
  const SheetText texts = sheet_text(*pending_confirmation_, profile != nullptr ? profile->name : kGoneName);
  AccessNode sheet;
  sheet.id = "remote.confirmation";
  sheet.role = Role::Dialog;
  sheet.label = texts.title;
  // The note is joined to the description with a space only when there is one.
  sheet.description = texts.description + (texts.note.empty() ? "" : " " + texts.note);
  if (profile != nullptr) sheet.value = target_text(*profile);
  AccessNode cancel;
  cancel.id = element::kCancel;
  cancel.role = Role::Button;
  cancel.label = "Cancel";
  cancel.actions = {Kind::Primary};
  AccessNode confirm;
  confirm.id = element::kConfirm;
  confirm.role = Role::Button;
  confirm.label = texts.confirm_label;
  confirm.actions = {Kind::Primary};
  sheet.push(std::move(cancel));
  sheet.push(std::move(confirm));
  root.push(std::move(sheet));
}

}  // namespace remote::app
