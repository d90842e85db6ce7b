// Input as (state, event) → (messages' effects, focus, selection, scroll), driven through
// the offscreen window so hit regions come from a real paint.

#include <gtest/gtest.h>

#include "actions/dispatch.h"
#include "app/remote_app.h"
#include "app_test_support.h"
#include "doc/store.h"
#include "kivo/doc/document.h"
#include "kivo/ui/clipboard.h"
#include "kivo/ui/offscreen.h"

namespace remote::app {
namespace {

using kivo::ui::Key;
using kivo::ui::KeyEvent;
using kivo::ui::a11y::SemanticActionKind;

using testing::profile;

// Drives the remote app's input handling end to end and checks the state it produces. Each test
// builds a RemoteApp inside an offscreen window, then sends keys, clicks, wheel steps, hovers or
// semantic actions through that window. It then checks the app's screen, focus, selection, scroll,
// tooltips or access tree. Hit regions and the access tree come from the last paint, so the
// helpers repaint after keys and clicks. Clicks are aimed at the centre of a region found by the
// message it carries, so tests name no fixed coordinates for controls. The three builders here
// make named keys, typed text and Control chords.
KeyEvent named(const char* name, kivo::ui::Modifiers mods = {}) { return {.key = Key::named(name), .modifiers = mods}; }
KeyEvent typed(const char* text) { return {.key = Key::character(text), .text = text}; }
KeyEvent control(const char* letter) { return {.key = Key::character(letter), .modifiers = {.control = true}}; }

// Until start() runs, `app` and `window` are null, so it must come before any other helper.
// Calling start() again replaces both, which lets one test begin a second scenario with nothing
// carried over.
class InputTest : public ::testing::Test {
 protected:
  // The order matters. The action host is attached first, and reduced motion makes flap changes
  // land at once instead of over frames. The document is then handed to the window and synced into
  // the app. The final paint fills hit_regions() and the access tree that later lookups read. At
  // the default 1280 by 800 the layout is wide.
  void start(std::vector<doc::ConnectionProfile> profiles, int width = 1280, int height = 800) {
    app = std::make_unique<RemoteApp>(std::move(profiles), std::vector<DiscoveredDevice>{});
    app->attach_action_host(host);
    app->set_reduced_motion(true);
    window = std::make_unique<kivo::ui::offscreen::OffscreenWindow>(*app, width, height);
    window->set_document(&document);
    app->document_changed(document);
    window->paint();
  }
  // Repainting here means the next hit-region or access-tree lookup sees the state this key
  // produced.
  void key(const KeyEvent& k) {
    window->send(k);
    window->paint();
  }
  // A press and a release at the same point, then a repaint. A test that needs the press alone
  // sends it directly.
  void click(double x, double y) {
    window->send(kivo::ui::PointerButtonEvent{kivo::ui::PointerButton::Primary, true, {x, y}});
    window->send(kivo::ui::PointerButtonEvent{kivo::ui::PointerButton::Primary, false, {x, y}});
    window->paint();
  }
  // The centre of the first hit region carrying a message of type M (matching `pred`).
  template <class M, class Pred = bool (*)(const M&)>
  kivo::ui::Point centre_of(Pred pred = [](const M&) { return true; }) {
    // Regions are scanned in the order the last paint recorded them, so the first match wins.
    // Regions without a message are skipped.
    for (const auto& region : app->hit_regions()) {
      if (!region.message) continue;
      if (const auto* m = std::get_if<M>(&*region.message); m != nullptr && pred(*m)) {
        return {region.rect.x + region.rect.w / 2, region.rect.y + region.rect.h / 2};
      }
    }
    // The failure is recorded but the test carries on with the point (-1, -1), above and left of
    // the window's origin.
    ADD_FAILURE() << "no such hit region";
    return {-1, -1};
  }
  // Names in the order the list shows them, after any search filter.
  std::vector<std::string> visible_names() const {
    std::vector<std::string> out;
    for (const auto* p : app->visible_profiles()) out.push_back(p->name);
    return out;
  }

  // Given to the app through attach_action_host() in start().
  std::shared_ptr<kivo::ui::ActionHost> host = testing::action_host();
  kivo::doc::Document document;
  std::unique_ptr<RemoteApp> app;
  // This is declared after `app`, so it is destroyed first, while the app it refers to still
  // exists.
  std::unique_ptr<kivo::ui::offscreen::OffscreenWindow> window;
};

// Ctrl+N opens the form with Name focused. Ctrl+Shift+F returns to the list with the search
// focused. Super+N then opens the form the same way Ctrl+N does.
TEST_F(InputTest, ShortcutsWorkOnEveryScreen) {
  start({profile("a")});
  key(control("n"));
  EXPECT_TRUE(std::holds_alternative<screen::Form>(app->screen()));
  EXPECT_EQ(app->focused_field(), kNameField);
  key(KeyEvent{.key = Key::character("F"), .modifiers = {.control = true, .shift = true}});
  EXPECT_TRUE(std::holds_alternative<screen::List>(app->screen()));
  EXPECT_EQ(app->focused_field(), kSearchField);
  key(KeyEvent{.key = Key::character("n"), .modifiers = {.super = true}});
  EXPECT_TRUE(std::holds_alternative<screen::Form>(app->screen()));
  // Control-W outside a session does nothing; typing after it still reaches the field.
  key(control("w"));
  EXPECT_TRUE(std::holds_alternative<screen::Form>(app->screen()));
  key(typed("x"));
  EXPECT_EQ(app->form().name, "x");
}

// The window's help entry must list at least ten children. Closing it with a key or a press must
// leave the screen as it was.
TEST_F(InputTest, F1OrAQuestionMarkShowsTheKeyboardHelp) {
  start({profile("a")});
  key(KeyEvent{.key = Key::character("?"), .text = "?"});
  EXPECT_TRUE(app->help_shown());
  window->paint();
  const auto* help = window->access_tree().find("remote.help");
  ASSERT_NE(help, nullptr);
  EXPECT_GE(help->children.size(), 10u);
  key(named("Escape"));  // any key closes it, and does nothing else
  EXPECT_FALSE(app->help_shown());
  EXPECT_TRUE(std::holds_alternative<screen::List>(app->screen()));
  key(named("F1"));
  EXPECT_TRUE(app->help_shown());
  // Only a press is sent, with no release or paint, so the press alone is what closes the help.
  window->send(kivo::ui::PointerButtonEvent{kivo::ui::PointerButton::Primary, true, {10, 10}});
  EXPECT_FALSE(app->help_shown());
  // In a text field "?" is text.
  key(control("n"));
  key(typed("?"));
  EXPECT_FALSE(app->help_shown());
  EXPECT_EQ(app->form().name, "?");
}

// Each case opens a fresh form of one kind and focuses `from`, or blurs every field when it is
// empty. It then presses Shift+Tab once per expected entry and checks focus after each press. For
// example, RDP from Group goes to Name and then Host, a three-field cycle, while Kivo moves only
// between Name and Host.
TEST_F(InputTest, TabMovesThroughTheFieldsOfTheKind) {
  struct Case {
    doc::ConnectionKind kind;
    std::optional<int> from;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {doc::ConnectionKind::Ssh, kNameField, {kHostField, kPortField, kUserField, kGroupField, kNameField}},
      {doc::ConnectionKind::Rdp, kGroupField, {kNameField, kHostField}},
      {doc::ConnectionKind::Vnc, kPortField, {kGroupField, kNameField, kHostField}},
      {doc::ConnectionKind::Kivo, kHostField, {kNameField, kHostField}},
      {doc::ConnectionKind::Kivo, kUserField, {kHostField}},  // a field outside the order: its second
      {doc::ConnectionKind::Ssh, std::nullopt, {kNameField}},
  };
  // Rebuilding the app per case keeps focus and form state from one case out of the next.
  for (const auto& c : cases) {
    start({});
    app->update(msg::OpenNewForm{}, document);
    app->update(msg::SetKind{c.kind}, document);
    if (c.from) {
      app->update(msg::FocusField{*c.from}, document);
    } else {
      app->blur_field();
    }
    for (int expected : c.expected) {
      key(KeyEvent{.key = Key::named("Tab"), .modifiers = {.shift = true}});
      EXPECT_EQ(app->focused_field(), expected);
    }
  }
}

// Selection moves only among visible profiles, clamps at both ends, and stops responding to arrows
// once a text field has focus.
TEST_F(InputTest, ArrowsMoveTheSelectionWithinTheVisibleList) {
  start({profile("a"), profile("b"), profile("c")});
  const auto ids = [&] {
    std::vector<kivo::Uuid> out;
    for (const auto* p : app->visible_profiles()) out.push_back(p->id);
    return out;
  }();
  // A freshly generated id matches no profile, so the selection is not visible.
  app->update(msg::Select{kivo::Uuid::new_v4()}, document);  // an invisible selection counts as position 0
  key(named("ArrowDown"));
  EXPECT_EQ(app->selected(), ids[1]);
  key(named("ArrowDown"));
  // The second press is clamped at the last row rather than wrapping to the first.
  key(named("ArrowDown"));
  EXPECT_EQ(app->selected(), ids[2]);
  key(named("ArrowUp"));
  key(named("ArrowUp"));
  // The extra presses stay on the first row.
  key(named("ArrowUp"));
  EXPECT_EQ(app->selected(), ids[0]);
  // With the search field focused the keys belong to the field.
  key(typed("/"));
  key(named("ArrowDown"));
  EXPECT_EQ(app->selected(), ids[0]);
}

// Walking the selection down to the last of 30 rows scrolls the list to its maximum, and walking
// back up returns the scroll to 0.
TEST_F(InputTest, ArrowsScrollTheSelectedRowIntoView) {
  std::vector<doc::ConnectionProfile> many;
  // Zero-padding numbers below 10 keeps the sorted order equal to creation order: "host 05" sorts
  // before "host 10".
  for (int i = 0; i < 30; ++i) many.push_back(profile("host " + std::string(i < 10 ? "0" : "") + std::to_string(i)));
  start(many);
  for (int i = 0; i < 29; ++i) key(named("ArrowDown"));
  EXPECT_EQ(app->selected(), app->visible_profiles().back()->id);
  EXPECT_DOUBLE_EQ(app->list_scroll(), app->max_list_scroll());
  EXPECT_GT(app->list_scroll(), 0);
  for (int i = 0; i < 29; ++i) key(named("ArrowUp"));
  EXPECT_DOUBLE_EQ(app->list_scroll(), 0);
}

// Wheel input is turned into pixels of list scroll and clamped to the range from 0 to
// max_list_scroll().
TEST_F(InputTest, WheelScrollsAndClampsAtTheLastRow) {
  std::vector<doc::ConnectionProfile> many;
  for (int i = 0; i < 20; ++i) many.push_back(profile("host " + std::to_string(i)));
  start(many);
  // A dy of -1 line moves the content up by 48 pixels. A further -30 pixels brings the total to
  // 78, so line and pixel units add in pixels.
  window->send(kivo::ui::Wheel{kivo::ui::Wheel::Unit::Line, 0, -1});
  EXPECT_DOUBLE_EQ(app->list_scroll(), 48);
  window->send(kivo::ui::Wheel{kivo::ui::Wheel::Unit::Pixel, 0, -30});
  EXPECT_DOUBLE_EQ(app->list_scroll(), 78);
  // A thousand lines is far past the content and stops at the maximum.
  window->send(kivo::ui::Wheel{kivo::ui::Wheel::Unit::Line, 0, -1000});
  window->paint();
  const double max = app->max_list_scroll();
  EXPECT_DOUBLE_EQ(app->list_scroll(), max);
  // The last row's bottom then sits at the list's bottom: 20 rows of 72 and 19 gaps of 8.
  const auto& regions = app->hit_regions();
  double last_bottom = 0;
  // The lowest bottom among Select regions is the last row's bottom. The content is 20 × 72 + 19 ×
  // 8 = 1592 pixels tall.
  for (const auto& r : regions) {
    if (r.message && std::holds_alternative<msg::Select>(*r.message)) last_bottom = std::max(last_bottom, r.rect.bottom());
  }
  EXPECT_DOUBLE_EQ(last_bottom, 800);
  // Scrolling back the same amount clamps at the top.
  window->send(kivo::ui::Wheel{kivo::ui::Wheel::Unit::Line, 0, 1000});
  EXPECT_DOUBLE_EQ(app->list_scroll(), 0);
}

// What Escape and Enter do depends on the current screen and focus.
TEST_F(InputTest, EnterAndEscapeDependOnTheScreen) {
  start({profile("a")});
  // On the list with nothing focused, Escape changes nothing.
  key(named("Escape"));
  EXPECT_TRUE(std::holds_alternative<screen::List>(app->screen()));
  key(typed("/"));
  key(typed("z"));
  EXPECT_EQ(app->search_text(), "z");
  // In the search, Escape clears both the app's search text and the field's own text, and drops
  // focus.
  key(named("Escape"));
  EXPECT_EQ(app->search_text(), "");
  EXPECT_FALSE(app->focused_field());
  EXPECT_EQ(app->input(kSearchField).text(), "");
  key(control("n"));
  // On the form, Escape returns to the list.
  key(named("Escape"));
  EXPECT_TRUE(std::holds_alternative<screen::List>(app->screen()));
  key(control("n"));
  key(named("Enter"));  // an empty form: the save is refused and shows why
  EXPECT_TRUE(app->problem_visibility().save_attempted);
}

// When a search hides the selected profile, the selection moves to the first shown profile. When
// nothing matches, nothing is selected.
TEST_F(InputTest, TypingASearchThatHidesTheSelectionMovesItToWhatIsShown) {
  start({profile("alpha"), profile("beta")});
  key(named("ArrowDown"));
  ASSERT_EQ(app->find_profile(*app->selected())->name, "beta");
  key(typed("/"));
  // "al" hides beta, so the selection moves to alpha, the first profile still shown.
  key(typed("a"));
  key(typed("l"));
  ASSERT_EQ(visible_names(), (std::vector<std::string>{"alpha"}));
  EXPECT_EQ(app->find_profile(*app->selected())->name, "alpha");
  // Nothing matches: nothing is selected, so Enter asks to connect to nothing.
  key(typed("x"));
  EXPECT_FALSE(app->selected());
  key(named("Enter"));
  EXPECT_FALSE(app->confirmation_pending());
}

// Opening the form again while it is shown must not count as leaving the Name field.
TEST_F(InputTest, OpeningANewFormShowsNoProblemsBeforeAnyFieldIsLeft) {
  start({profile("a")});
  key(control("n"));
  key(control("n"));
  EXPECT_FALSE(app->problem_visibility().name_touched);
}

// The first "/" only moves focus. Once the search field has focus, "/" is typed as text.
TEST_F(InputTest, SlashFocusesTheSearchOnceAndIsTypedAfterwards) {
  start({profile("a")});
  key(typed("/"));
  EXPECT_EQ(app->focused_field(), kSearchField);
  EXPECT_EQ(app->search_text(), "");
  key(typed("/"));
  EXPECT_EQ(app->search_text(), "/");
}

// Non-digit keys typed into the port field are dropped, and the caret stays after the last digit
// kept.
TEST_F(InputTest, PortFieldDropsLettersAndKeepsTheCaretAtTheEnd) {
  start({});
  key(control("n"));
  // A press at the top centre hits no region, which clears focus on Name before Port is focused.
  click(window->frame().width_px() / 2.0, 0);  // nothing there: blurs
  app->update(msg::FocusField{kPortField}, document);
  app->set_field_text(kPortField, "");
  // The letter and the space are dropped, so the keys "2x2 0" leave "220" with the caret after the
  // third digit.
  for (const char* c : {"2", "x", "2", " ", "0"}) key(typed(c));
  EXPECT_EQ(app->form().port, "220");
  EXPECT_EQ(app->input(kPortField).text(), "220");
  EXPECT_EQ(app->input(kPortField).cursor_pos(), 3u);
}

// Clicks land on whatever region was painted under the pointer: a row, a favourite star, the
// search field or empty space.
TEST_F(InputTest, ClicksSelectToggleFavouritesAndBlurOnEmptySpace) {
  start({profile("a"), profile("b")});
  const auto b = app->visible_profiles()[1]->id;
  const auto row = centre_of<msg::Select>([&](const msg::Select& m) { return m.id == b; });
  // A click 300 pixels left of the row's centre still selects that row.
  click(row.x - 300, row.y);
  EXPECT_EQ(app->selected(), b);
  const auto star = centre_of<msg::ToggleFavorite>([&](const msg::ToggleFavorite& m) { return m.id == b; });
  click(star.x, star.y);
  EXPECT_TRUE(app->find_profile(b)->favorite);
  // The document is checked as well. Either stored entry may be b's, so both are tried.
  EXPECT_TRUE(doc::read_profiles(document)[0].favorite || doc::read_profiles(document)[1].favorite);
  // On the list screen, the first FocusField region is the search field, as the next check
  // confirms.
  const auto search = centre_of<msg::FocusField>();
  click(search.x, search.y);
  EXPECT_EQ(app->focused_field(), kSearchField);
  click(640, 790);  // below the rows: empty space
  EXPECT_FALSE(app->focused_field());
}

// In the narrow layout, a press outside the open flap's strip only closes the flap.
TEST_F(InputTest, NarrowFlapClosesOnAPressOutsideItsStrip) {
  // A width of 600 gives the narrow layout.
  start({profile("a")}, 600, 800);
  EXPECT_TRUE(app->narrow());
  const auto toggle = centre_of<msg::ToggleNavigation>();
  click(toggle.x, toggle.y);
  EXPECT_TRUE(app->flap_target_open());
  const auto selected = app->selected();
  // The press lands on a row, yet the selection stays the same.
  click(400, 400);  // on a row, but outside the rail: only closes the flap
  EXPECT_FALSE(app->flap_target_open());
  EXPECT_EQ(app->selected(), selected);
  click(toggle.x, toggle.y);
  // Escape also closes a flap that was reopened.
  key(named("Escape"));
  EXPECT_FALSE(app->flap_target_open());
}

// A tooltip shows only after the pointer has rested on a control for a delay, and any other event
// dismisses it.
TEST_F(InputTest, TooltipsAppearAfterTheDelayAndNameTheControl) {
  start({profile("a", true)});
  const auto star = centre_of<msg::ToggleFavorite>();
  window->send(kivo::ui::PointerMoved{star});
  // While hovering, the app asks for frames so the delay can run out.
  EXPECT_TRUE(app->wants_frame());
  window->advance(std::chrono::milliseconds(300));
  window->paint();
  // After 300 ms the tooltip is still hidden. It is visible after 600 ms in total.
  EXPECT_FALSE(app->tooltips().visible());
  window->advance(std::chrono::milliseconds(300));
  window->paint();
  ASSERT_TRUE(app->tooltips().visible());
  EXPECT_EQ(app->tooltips().text(), "Remove from favourites");
  key(typed("x"));  // any other event dismisses it
  EXPECT_FALSE(app->tooltips().visible());
  const auto add = centre_of<msg::OpenNewForm>();
  window->send(kivo::ui::PointerMoved{add});
  // The text is checked right after the move without advancing time, so this shows the text, not
  // whether the tooltip is visible.
  EXPECT_EQ(app->tooltips().text(), "Add connection (Ctrl+N)");
}

// Element ids take the form "remote.connection:<uuid>:<part>", and each part accepts only certain
// action kinds. "select" takes Focus, "favorite" takes Toggle but not ScrollIntoView, and "edit"
// takes Primary but not Toggle.
TEST_F(InputTest, SemanticActionsByElementId) {
  start({profile("alpha"), profile("beta")});
  const auto beta = app->visible_profiles()[1]->id;
  const std::string prefix = "remote.connection:" + beta.to_string();
  EXPECT_TRUE(window->semantic_action(prefix + ":select", {SemanticActionKind::Focus}));
  EXPECT_EQ(app->selected(), beta);
  EXPECT_TRUE(window->semantic_action(prefix + ":favorite", {SemanticActionKind::Toggle}));
  EXPECT_TRUE(app->find_profile(beta)->favorite);
  EXPECT_FALSE(window->semantic_action(prefix + ":favorite", {SemanticActionKind::ScrollIntoView}));
  EXPECT_FALSE(window->semantic_action(prefix + ":edit", {SemanticActionKind::Toggle}));
  EXPECT_TRUE(window->semantic_action(prefix + ":edit", {SemanticActionKind::Primary}));
  EXPECT_EQ(app->screen(), Screen{screen::Form{FormEdit{beta}}});
  EXPECT_TRUE(window->semantic_action("remote.kind:Kivo", {SemanticActionKind::Toggle}));
  EXPECT_EQ(app->form().kind, doc::ConnectionKind::Kivo);
  EXPECT_FALSE(window->semantic_action("remote.auth:password", {SemanticActionKind::Primary}));  // not for Kivo
  // An id the tree does not offer is refused, never read as a default choice.
  EXPECT_FALSE(window->semantic_action("remote.kind:anything", {SemanticActionKind::Primary}));
  EXPECT_EQ(app->form().kind, doc::ConnectionKind::Kivo);
  EXPECT_TRUE(window->semantic_action("remote.kind:SSH", {SemanticActionKind::Primary}));
  EXPECT_EQ(app->form().kind, doc::ConnectionKind::Ssh);
  EXPECT_TRUE(window->semantic_action("remote.auth:public-key", {SemanticActionKind::Primary}));
  EXPECT_EQ(app->form().auth, doc::ConnectionAuth::PublicKey);
  // SetValue uses the same digit filter as typing, so "80a80" stores "8080". It also moves focus
  // to the port field.
  EXPECT_TRUE(window->semantic_action("remote.field:port", {SemanticActionKind::SetValue, "80a80"}));
  EXPECT_EQ(app->form().port, "8080");
  EXPECT_EQ(app->focused_field(), kPortField);
  // Cancelling returns to the list, where the search field can be set.
  EXPECT_TRUE(window->semantic_action("remote.form.cancel", {SemanticActionKind::Primary}));
  // Setting the search to "beta" narrows the list to beta and selects it, with the scroll at 0.
  EXPECT_TRUE(window->semantic_action("remote.field:search", {SemanticActionKind::SetValue, "beta"}));
  EXPECT_EQ(app->selected(), beta);
  EXPECT_DOUBLE_EQ(app->list_scroll(), 0);
  EXPECT_TRUE(window->semantic_action("remote.field:search", {SemanticActionKind::SetValue, "nothing"}));
  EXPECT_FALSE(app->selected());
  // None of these ids names an element or value that the tree offers in this state, and each one
  // is refused.
  for (const char* unknown : {"remote.field:password", "remote.connection:not-a-uuid:select", "remote.nope",
                              "remote.device:x", "remote.device:", "remote.kind:RDP", "remote.auth:secret",
                              "remote.session-tab:1", "remote.session-tab:x"}) {
    EXPECT_FALSE(window->semantic_action(unknown, {SemanticActionKind::Primary})) << unknown;
  }
}

// The device id is fetched only when a Kivo form first needs it, and only once. A failure to read
// it is shown as a description, with no copy control.
TEST_F(InputTest, TheKivoFormShowsThisDevicesIdAndCopiesIt) {
  start({});
  // Counting calls shows that the source is not called for an SSH form and is not called again
  // when the form is reopened.
  int asked = 0;
  app->set_device_id_source([&]() -> std::expected<std::string, std::string> {
    ++asked;
    return "own-device-id";
  });
  std::string copied;
  // A clipboard whose setter records the copied text.
  kivo::ui::clipboard::install({.set = [&](const std::string& text) { copied = text; }});
  key(control("n"));
  EXPECT_EQ(window->access_tree().find("remote.form.this-device"), nullptr);  // only a device profile needs it
  EXPECT_EQ(asked, 0);
  ASSERT_TRUE(window->semantic_action("remote.kind:Kivo", {SemanticActionKind::Toggle}));
  window->paint();
  const auto* own = window->access_tree().find("remote.form.this-device");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->value, "own-device-id");
  click(centre_of<msg::CopyDeviceId>().x, centre_of<msg::CopyDeviceId>().y);
  EXPECT_EQ(copied, "own-device-id");
  // After a copy, the button's label reads "Copied".
  EXPECT_EQ(window->access_tree().find("remote.form.copy-device-id")->label, "Copied");
  // Leaving the form forgets "Copied" but not the id, which is read once.
  ASSERT_TRUE(window->semantic_action("remote.form.cancel", {SemanticActionKind::Primary}));
  key(control("n"));
  ASSERT_TRUE(window->semantic_action("remote.kind:Kivo", {SemanticActionKind::Toggle}));
  window->paint();
  EXPECT_EQ(window->access_tree().find("remote.form.copy-device-id")->label, "Copy");
  EXPECT_EQ(asked, 1);
  // Removing the recording clipboard stops later writes from reaching `copied`, which goes out of
  // scope when the test ends.
  kivo::ui::clipboard::install({});

  // A key that cannot be read or made is said where the id would be, with nothing to copy.
  start({});
  // The second app's id source fails. Its error text must appear as the this-device entry's
  // description.
  app->set_device_id_source([]() -> std::expected<std::string, std::string> {
    return std::unexpected("cannot create the device key folder: Permission denied");
  });
  key(control("n"));
  ASSERT_TRUE(window->semantic_action("remote.kind:Kivo", {SemanticActionKind::Toggle}));
  window->paint();
  ASSERT_NE(window->access_tree().find("remote.form.this-device"), nullptr);
  EXPECT_EQ(window->access_tree().find("remote.form.this-device")->description,
            "cannot create the device key folder: Permission denied");
  EXPECT_EQ(window->access_tree().find("remote.form.copy-device-id"), nullptr);
}

// The access tree labels the app, its regions, each row and each row's controls.
TEST_F(InputTest, AccessTreeNamesRowsAndControls) {
  auto ssh = profile("Build Box", true);
  ssh.user = "admin";
  ssh.port = 2222;
  ssh.last_used = "12m ago";
  start({ssh});
  ::unsetenv("REMOTE_LIVE_SESSIONS");
  // The repaint makes the tree reflect the environment change just made.
  window->paint();
  const auto& tree = window->access_tree();
  EXPECT_EQ(tree.label, "Remote");
  const auto id = "remote.connection:" + ssh.id.to_string();
  const auto* select = tree.find(id + ":select");
  ASSERT_NE(select, nullptr);
  // The row's label joins the name, the kind, the user, host and port, the availability, and when
  // it was last used.
  EXPECT_EQ(select->label, "Build Box, SSH, admin@example.net:2222, needs access, last used 12m ago");
  EXPECT_EQ(tree.find(id + ":favorite")->label, "Remove from favourites");
  // Without REMOTE_LIVE_SESSIONS in the environment, the row offers no Connect control.
  EXPECT_EQ(tree.find(id + ":connect"), nullptr);
  EXPECT_EQ(tree.find("remote.field:search")->description, "Shortcut: slash or Control F");
  EXPECT_EQ(tree.find("remote.nav")->label, "Remote navigation");
  EXPECT_EQ(tree.find("remote.list")->label, "Saved connections");
  ::setenv("REMOTE_LIVE_SESSIONS", "", 1);
  // With the variable set, the repaint adds a Connect control to the row.
  window->paint();
  EXPECT_EQ(window->access_tree().find(id + ":connect")->label, "Connect");
  ::unsetenv("REMOTE_LIVE_SESSIONS");
}

}  // namespace
}  // namespace remote::app
