// The credentials sheet: one field per thing the login asks (masked unless the server says the
// answer may be shown), "Remember on this device" when a keyring can keep it, Cancel and Connect.

#include <algorithm>

#include "app/access_ids.h"
#include "app/remote_app.h"
#include "kivo/ui/surface.h"
#include "kivo/ui/text_render.h"
#include "kivo/ui/widget/button.h"

namespace remote::app {
namespace {

using kivo::ui::Rect;
using kivo::ui::a11y::AccessNode;
using kivo::ui::a11y::node;
using kivo::ui::a11y::Role;
using kivo::ui::text_render::kMedium;
using kivo::ui::text_render::kSemibold;
using kivo::ui::text_render::TextRenderer;
using kivo::ui::widget::button::Button;
using kivo::ui::widget::button::ButtonStyle;
using Kind = kivo::ui::a11y::SemanticActionKind;

// Shared by the painted checkbox label and its accessibility node, so both read the same.
constexpr std::string_view kRemember = "Remember on this device";

// Used for both the painted button and its accessibility node: "Continue" when the server is
// asking an SSH question, "Connect" otherwise.
std::string confirm_label(const remote::session::LoginQuestion& sheet) {
  return sheet.purpose == remote::session::LoginQuestion::Purpose::SshQuestion ? "Continue" : "Connect";
}

}  // namespace

// Expects credential_sheet_ to be set and credential_inputs_ to hold one input per prompt, indexed
// alike. The window-sized region with no message swallows clicks outside the box.
void RemoteApp::paint_credential_sheet(kivo::ui::PaintContext& context) {
  auto& canvas = context.canvas;
  const auto& colors = context.colors;
  auto& text = TextRenderer::shared();
  const auto& sheet = *credential_sheet_;
  const Rect window = bounds_;
  canvas.fill_rect(window, colors.scrim.with_opacity(0.62));
  add_region(window, std::nullopt);

  // Width is window minus 32, clamped to 280..440: a 1000 px window gives 440 and a 300 px window
  // gives 280. Text wraps 24 px in from each side.
  const double width = std::min(std::max(window.w - 32, 280.0), 440.0);
  const double wrap = width - 48;
  const double title_h = text.layout_size(sheet.title, {.px = 18, .weight = kSemibold, .wrap_width = wrap}).height;
  const double instruction_h =
      sheet.instruction.empty() ? 0 : text.layout_size(sheet.instruction, {.px = 13, .wrap_width = wrap}).height + 10;
  const double label_h = text.measure_weighted("Ag", 12, kMedium).height + 4;
  const double fields_h = static_cast<double>(sheet.prompts.size()) * (label_h + 40 + 12);
  const double remember_h = sheet.keep_as ? 34 : 0;
  // The height is summed before drawing so the box can be centred. It adds 28 top padding, the
  // title, a 12 gap, the optional instruction, each prompt's label plus 52, the optional 34 for
  // remember, a 12 gap, 40 for buttons and 18 bottom padding. The top never goes above 16 px.
  const double height = 28 + title_h + 12 + instruction_h + fields_h + remember_h + 12 + 40 + 18;
  const Rect box{window.x + (window.w - width) / 2, window.y + std::max((window.h - height) / 2, 16.0), width, height};
  // A 6 px lower, semi-transparent copy drawn first acts as the drop shadow.
  canvas.fill_rounded({box.x, box.y + 6, box.w, box.h}, 14, kivo::ui::Color{0, 0, 0, 0.35});
  canvas.fill_rounded(box, 14, kivo::ui::chrome::shell::panel_ground(colors));
  canvas.stroke_rounded(box, 14, kivo::ui::chrome::shell::panel_border(colors), 1);

  double y = box.y + 28;
  text.draw(canvas, sheet.title, {box.x + 24, y}, {.px = 18, .weight = kSemibold, .wrap_width = wrap}, colors.text);
  y += title_h + 12;
  if (!sheet.instruction.empty()) {
    text.draw(canvas, sheet.instruction, {box.x + 24, y}, {.px = 13, .wrap_width = wrap}, colors.muted_text);
    y += instruction_h;
  }
  // Each step here, label_h then a 40 px field then a 12 px gap, must match fields_h above, or the
  // buttons overlap the fields.
  for (std::size_t i = 0; i < sheet.prompts.size(); ++i) {
    text.draw(canvas, sheet.prompts[i].text, {box.x + 24, y}, {.px = 12, .weight = kMedium, .max_width = wrap},
              colors.muted_text);
    y += label_h;
    const Rect field{box.x + 24, y, wrap, 40};
    // Which field looks focused comes from credential_focus_, not from the input itself.
    const bool focused = credential_focus_ == i;
    canvas.fill_rounded(field, 8, colors.background.mix(colors.surface, 0.35));
    canvas.stroke_rounded(field, 8, focused ? colors.focus_ring : colors.border, focused ? 2 : 1);
    auto& input = credential_inputs_[i];
    input.apply_layout_external({field.x + 12, field.y, std::max(field.w - 24, 1.0), field.h});
    input.draw(canvas, colors);
    add_region(field, msg::FocusCredential{i});
    mark(element::credential_field(i), field);
    y += 40 + 12;
  }
  if (sheet.keep_as) {
    const Rect check{box.x + 24, y + 6, 18, 18};
    canvas.fill_rounded(check, 4, remember_credentials_ ? colors.accent_fill : colors.background);
    canvas.stroke_rounded(check, 4, remember_credentials_ ? colors.accent_fill : colors.border, 1);
    if (remember_credentials_) {
      canvas.line({check.x + 4, check.y + 9}, {check.x + 8, check.y + 13}, colors.on_accent, 2);
      canvas.line({check.x + 8, check.y + 13}, {check.x + 14, check.y + 5}, colors.on_accent, 2);
    }
    const auto label = text.measure(kRemember, 13);
    text.draw_text(canvas, kRemember, {check.right() + 10, check.y + (check.h - label.height) / 2}, 13, colors.text);
    // The clickable area spans the box and its label, starting at the row top rather than the
    // box's 6 px offset.
    const Rect hit{check.x, y, check.w + 10 + label.width, 30};
    add_region(hit, msg::ToggleRemember{});
    mark(std::string(element::kCredentialsRemember), hit);
    y += remember_h;
  }
  // The buttons are placed from the box's bottom, not from y, so they stay put as long as the
  // height sum above is right.
  const double buttons_y = box.bottom() - 58;
  const Rect submit{box.right() - 24 - 110, buttons_y, 110, 40};
  const Rect cancel{submit.x - 12 - 100, buttons_y, 100, 40};
  Button{.label = "Cancel", .hovered = hovered(cancel)}.paint(canvas, cancel, colors);
  Button{.label = confirm_label(sheet), .style = ButtonStyle::Primary, .hovered = hovered(submit)}.paint(canvas, submit,
                                                                                                       colors);
  add_region(cancel, msg::CancelCredentials{});
  add_region(submit, msg::SubmitCredentials{});
  mark(std::string(element::kCredentialsCancel), cancel);
  mark(std::string(element::kCredentialsSubmit), submit);
}

// Mirrors the painted sheet: one text field per prompt with the same ids, the remember toggle only
// when keep_as is set, then Cancel and the confirm button.
void RemoteApp::add_credential_access(AccessNode& root) const {
  const auto& sheet = *credential_sheet_;
  AccessNode dialog = node("remote.credentials", Role::Dialog, sheet.title);
  dialog.description = sheet.instruction;
  for (std::size_t i = 0; i < sheet.prompts.size(); ++i) {
    AccessNode field = node(element::credential_field(i), Role::TextField, sheet.prompts[i].text,
                            {Kind::Focus, Kind::SetValue});
    // A secret is never read out; only whether something was typed.
    field.value = sheet.prompts[i].echo ? credential_inputs_[i].text()
                                        : std::string(credential_inputs_[i].text().empty() ? "" : "(entered)");
    field.focused = credential_focus_ == i;
    dialog.push(std::move(field));
  }
  if (sheet.keep_as) {
    AccessNode remember = element::node(element::kCredentialsRemember, std::string(kRemember));
    remember.selected = remember_credentials_;
    dialog.push(std::move(remember));
  }
  dialog.push(element::node(element::kCredentialsCancel, "Cancel"));
  dialog.push(element::node(element::kCredentialsSubmit, confirm_label(sheet)));
  root.push(std::move(dialog));
}

// Key releases are swallowed without a repaint. Tab cycles focus and Shift+Tab adds count-1, which
// steps back mod count: with 3 fields at focus 0, Shift+Tab gives (0+2)%3 = 2. Any other key goes
// to the focused input only while the focus index is in range.
bool RemoteApp::on_credential_key(const kivo::ui::KeyEvent& key, const kivo::ui::EventContext& context) {
  if (!key.pressed) return true;
  if (key.key.is_named("Enter")) {
    send(msg::SubmitCredentials{}, context);
  } else if (key.key.is_named("Escape")) {
    send(msg::CancelCredentials{}, context);
  } else if (key.key.is_named("Tab")) {
    if (!credential_inputs_.empty()) {
      const std::size_t count = credential_inputs_.size();
      send(msg::FocusCredential{(credential_focus_ + (key.modifiers.shift ? count - 1 : 1)) % count}, context);
    }
  } else if (credential_focus_ < credential_inputs_.size()) {
    credential_inputs_[credential_focus_].handle_event(key);
  }
  needs_repaint_ = true;
  // The sheet takes every key: nothing reaches the screens or a session below it.
  return true;
}

// The repaint is requested even when the action is then refused.
bool RemoteApp::credential_semantic_action(std::string_view id, const kivo::ui::a11y::SemanticAction& action,
                                           const kivo::ui::EventContext& context) {
  needs_repaint_ = true;
  constexpr std::string_view kField = "remote.credentials.field:";
  if (id.starts_with(kField)) {
    const auto digits = id.substr(kField.size());
    // Only one digit is parsed, so only fields 0 to 9 can be addressed; a longer suffix is
    // refused.
    if (digits.size() != 1 || digits[0] < '0' || digits[0] > '9') return false;
    const std::size_t index = static_cast<std::size_t>(digits[0] - '0');
    if (index >= credential_inputs_.size()) return false;
    // Focus moves to the field for any action kind, even one such as Primary that then returns
    // false.
    send(msg::FocusCredential{index}, context);
    if (action.kind == Kind::SetValue) {
      // The old text is wiped securely before the new value replaces it. The cursor goes to the
      // end, measured in bytes of the value.
      credential_inputs_[index].clear_securely();
      credential_inputs_[index].set_text(action.value);
      credential_inputs_[index].set_cursor_pos(action.value.size());
    }
    return action.kind == Kind::SetValue || action.kind == Kind::Focus;
  }
  // Buttons accept Primary; Toggle is accepted only for the remember box. A remember action on a
  // sheet without keep_as falls through to false.
  if (action.kind != Kind::Primary && !(id == "remote.credentials.remember" && action.kind == Kind::Toggle)) return false;
  if (id == "remote.credentials.submit") {
    send(msg::SubmitCredentials{}, context);
  } else if (id == "remote.credentials.cancel") {
    send(msg::CancelCredentials{}, context);
  } else if (id == "remote.credentials.remember" && credential_sheet_->keep_as) {
    send(msg::ToggleRemember{}, context);
  } else {
    return false;
  }
  return true;
}

}  // namespace remote::app
