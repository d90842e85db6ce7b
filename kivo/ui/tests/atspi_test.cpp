// The access tree as a screen reader sees it, without a bus: how elements are presented, the
// text arithmetic readers rely on, and the events that consecutive trees turn into (recorded the
// way the AT-SPI bridge hears them, through emission hooks on the ATK signals).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "atspi_present.h"
#include "atspi_tree.h"

namespace kivo::ui::atspi {
namespace {

using a11y::AccessNode;
using a11y::node;
using a11y::Role;
using Kind = a11y::SemanticActionKind;

// Offsets and spans are counted in characters: é and ö take two bytes each, so the 30-byte text
// has 28 characters. Word spans run to the start of the next word, taking trailing spaces and the
// newline: héllo plus space is {0, 6}, wörld plus two spaces is {6, 13}, x plus newline is {13,
// 15}. Line spans include their newline. Offsets past the end clamp to the empty span {28, 28},
// and a negative offset clamps to the start.
TEST(AtspiText, UnitsAroundAnOffsetCountCharactersNotBytes) {
  const std::string text = "héllo wörld  x\nzweite Zeile\n";
  struct Case {
    int offset;
    TextUnit unit;
    Span span;
  };
  const std::vector<Case> cases = {
      {1, TextUnit::Char, {1, 2}},    {28, TextUnit::Char, {28, 28}}, {99, TextUnit::Char, {28, 28}},
      {2, TextUnit::Word, {0, 6}},    {5, TextUnit::Word, {0, 6}},    {8, TextUnit::Word, {6, 13}},
      {12, TextUnit::Word, {6, 13}},  {13, TextUnit::Word, {13, 15}}, {3, TextUnit::Line, {0, 15}},
      {15, TextUnit::Line, {15, 28}}, {28, TextUnit::Line, {28, 28}}, {-4, TextUnit::Line, {0, 15}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(span_at(text, c.offset, c.unit), c.span) << c.offset << " unit " << static_cast<int>(c.unit);
  }
  // char_slice takes character bounds, with -1 meaning the end; a start past the end gives an
  // empty string. char_at yields a whole code point for character 7 and 0 past the end.
  EXPECT_EQ(char_count(text), 28);
  EXPECT_EQ(char_slice(text, 6, 11), "wörld");
  EXPECT_EQ(char_slice(text, 22, -1), "Zeile\n");
  EXPECT_EQ(char_slice(text, 40, 50), "");
  EXPECT_EQ(char_at(text, 7), 0xF6u);
  EXPECT_EQ(char_at(text, 28), 0u);
  EXPECT_EQ(span_at("", 0, TextUnit::Word), (Span{0, 0}));
}

// Each case gives the offset and the removed and inserted middles once the shared start and end
// are set aside, or nullopt for equal texts. In grün to grau only gr is shared, so offset 2
// replaces ün with au. In aaa to aaaa all three characters match at the start, so the insert lands
// at 3. Offsets count characters, as the insertion of ö at 0 shows.
TEST(AtspiText, TheSmallestEditBetweenTwoTexts) {
  struct Case {
    std::string before;
    std::string after;
    std::optional<TextChange> change;
  };
  const std::vector<Case> cases = {
      {"abc", "abc", std::nullopt},
      {"$ ", "$ echo", TextChange{2, "", "echo"}},
      {"a\nhello\n", "a\n", TextChange{2, "hello\n", ""}},
      {"grün", "grau", TextChange{2, "ün", "au"}},
      {"aaa", "aaaa", TextChange{3, "", "a"}},
      {"", "ö", TextChange{0, "", "ö"}},
  };
  for (const auto& c : cases) EXPECT_EQ(text_change(c.before, c.after), c.change) << c.before << " → " << c.after;
}

// present maps one AccessNode, its placement and the window rect to the role, text, states, action
// list and interface flags a reader gets.
TEST(AtspiPresent, RolesStatesAndInterfacesFollowTheElement) {
  const std::optional<Rect> window = Rect{0, 0, 800, 600};
  AccessNode field = node("f", Role::TextField, "Host", {Kind::Focus, Kind::Primary, Kind::SetValue});
  field.value = "example.org";
  const Presentation f = present(field, Placement::Nested, window);
  EXPECT_EQ(f.role, ATK_ROLE_ENTRY);
  EXPECT_EQ(f.text, "example.org");
  EXPECT_EQ(f.features, kAction | kText | kEditableText);
  EXPECT_TRUE(f.states.has(ATK_STATE_EDITABLE) && f.states.has(ATK_STATE_FOCUSABLE) &&
              f.states.has(ATK_STATE_SINGLE_LINE));
  // SetValue is accepted by the field but does not appear among its actions; edits arrive through
  // the editable-text interface.
  EXPECT_EQ(f.actions, (std::vector<Kind>{Kind::Focus, Kind::Primary}));

  AccessNode terminal = node("t", Role::Text, "Terminal", {Kind::SetValue});
  terminal.value = "$ ls\n";
  const Presentation t = present(terminal, Placement::Nested, window);
  EXPECT_EQ(t.role, ATK_ROLE_TERMINAL);
  EXPECT_EQ(t.text, "$ ls\n");
  // A Text element that accepts SetValue becomes a terminal with text and value interfaces and no
  // actions. Plain Text without actions becomes a label whose text is its label.
  EXPECT_EQ(t.features, kText | kValue);
  EXPECT_TRUE(t.states.has(ATK_STATE_MULTI_LINE));
  EXPECT_EQ(present(node("l", Role::Text, "No machines yet."), Placement::Nested, window).role, ATK_ROLE_LABEL);
  EXPECT_EQ(present(node("l", Role::Text, "No machines yet."), Placement::Nested, window).text, "No machines yet.");

  AccessNode notice = node("n", Role::Status, "Action needs review");
  notice.value = "Action cancelled.";
  // A Status becomes a notification at top level and a status bar when nested; its value, not its
  // label, is the text.
  EXPECT_EQ(present(notice, Placement::TopLevel, window).role, ATK_ROLE_NOTIFICATION);
  EXPECT_EQ(present(notice, Placement::TopLevel, window).text, "Action cancelled.");
  EXPECT_EQ(present(notice, Placement::Nested, window).role, ATK_ROLE_STATUSBAR);

  AccessNode toggle = node("g", Role::ToggleButton, "Favourite", {Kind::Primary, Kind::Toggle});
  toggle.selected = true;
  const Presentation g = present(toggle, Placement::Nested, window);
  // A selected toggle is checkable and checked, but never SELECTED.
  EXPECT_TRUE(g.states.has(ATK_STATE_CHECKABLE) && g.states.has(ATK_STATE_CHECKED));
  EXPECT_FALSE(g.states.has(ATK_STATE_SELECTED));

  // A dialog has no text of its own: its value is read with its description.
  AccessNode dialog = node("d", Role::Dialog, "Connect to lab?");
  dialog.description = "Remote opens a session.";
  dialog.value = "me@lab:22";
  const Presentation d = present(dialog, Placement::TopLevel, window);
  // Description and value are joined with one space; the dialog is modal and exposes no
  // interfaces.
  EXPECT_EQ(d.description, "Remote opens a session. me@lab:22");
  EXPECT_TRUE(d.states.has(ATK_STATE_MODAL));
  EXPECT_EQ(d.features, 0u);

  // Scrolled out of the window: still there, not showing.
  AccessNode row = node("r", Role::ListItem, "Far down");
  row.bounds = Rect{0, 900, 800, 60};
  // SHOWING depends on overlap with the 800 by 600 window: a row at y 900 misses it, while one at
  // y 580 reaching 640 overlaps it.
  EXPECT_FALSE(present(row, Placement::Nested, window).states.has(ATK_STATE_SHOWING));
  row.bounds = Rect{0, 580, 800, 60};
  EXPECT_TRUE(present(row, Placement::Nested, window).states.has(ATK_STATE_SHOWING));
  EXPECT_TRUE(present(row, Placement::Nested, window).states.has(ATK_STATE_SELECTABLE));

  // Labels from outside bytes still make valid text.
  EXPECT_TRUE(g_utf8_validate(present(node("b", Role::Button, "bad \xff byte"), Placement::Nested, window).name.c_str(),
                              -1, nullptr));
}

// What the bridge would hear: one line per ATK signal emitted on our objects.
class Recorder {
 public:
  // Referencing the class and interfaces first makes sure their signals are registered, so
  // g_signal_lookup finds them. One emission hook per signal stays installed for the recorder's
  // lifetime.
  Recorder() {
    g_type_class_ref(ATK_TYPE_OBJECT);
    g_type_default_interface_ref(ATK_TYPE_TEXT);
    g_type_default_interface_ref(ATK_TYPE_WINDOW);
    for (const auto& [type, name] : std::vector<std::pair<GType, const char*>>{{ATK_TYPE_OBJECT, "children-changed"},
                                                                              {ATK_TYPE_OBJECT, "state-change"},
                                                                              {ATK_TYPE_OBJECT, "property-change"},
                                                                              {ATK_TYPE_TEXT, "text-insert"},
                                                                              {ATK_TYPE_TEXT, "text-remove"},
                                                                              {ATK_TYPE_TEXT, "text-caret-moved"},
                                                                              {ATK_TYPE_WINDOW, "activate"}}) {
      const guint signal = g_signal_lookup(name, type);
      hooks_.emplace_back(signal, g_signal_add_emission_hook(signal, 0, record, this, nullptr));
    }
  }
  // Removes each hook so a destroyed recorder is never called back.
  ~Recorder() {
    for (const auto& [signal, hook] : hooks_) g_signal_remove_emission_hook(signal, hook);
  }
  // Returns the lines seen since the last take and starts a fresh list, so a test can discard
  // setup events.
  std::vector<std::string> take() { return std::exchange(lines_, {}); }

 private:
  // Names an object in a line: the frame is always window, other objects go by their id attribute
  // (empty if they have none), and a null or non-ATK object is a question mark.
  static std::string id_of(gpointer object) {
    if (object == nullptr || !ATK_IS_OBJECT(object)) return "?";
    if (atk_object_get_role(ATK_OBJECT(object)) == ATK_ROLE_FRAME) return "window";
    AtkAttributeSet* attributes = atk_object_get_attributes(ATK_OBJECT(object));
    std::string id;
    for (GSList* a = attributes; a != nullptr; a = a->next) {
      const auto* attribute = static_cast<AtkAttribute*>(a->data);
      if (std::string(attribute->name) == "id") id = attribute->value;
    }
    atk_attribute_set_free(attributes);
    return id;
  }

  // Builds the line as signal name, optional :detail, then the id of values[0], the emitting
  // object. Extra arguments follow per signal: child index and child id, on or off, position,
  // length and quoted text, or caret offset. Returning TRUE keeps the hook installed.
  static gboolean record(GSignalInvocationHint* hint, guint n, const GValue* values, gpointer data) {
    auto* self = static_cast<Recorder*>(data);
    GSignalQuery query;
    g_signal_query(hint->signal_id, &query);
    std::string line = std::string(query.signal_name);
    if (hint->detail != 0) line += std::string(":") + g_quark_to_string(hint->detail);
    line += " " + id_of(g_value_get_object(&values[0]));
    const std::string name = query.signal_name;
    if (name == "children-changed" && n >= 3) {
      line += " " + std::to_string(g_value_get_uint(&values[1])) + " " + id_of(g_value_get_pointer(&values[2]));
    } else if (name == "state-change" && n >= 3) {
      line += g_value_get_boolean(&values[2]) ? " on" : " off";
    } else if ((name == "text-insert" || name == "text-remove") && n >= 4) {
      line += " " + std::to_string(g_value_get_int(&values[1])) + " " + std::to_string(g_value_get_int(&values[2])) +
              " \"" + g_value_get_string(&values[3]) + "\"";
    } else if (name == "text-caret-moved" && n >= 2) {
      line += " " + std::to_string(g_value_get_int(&values[1]));
    }
    self->lines_.push_back(line);
    return TRUE;
  }

  std::vector<std::pair<guint, gulong>> hooks_;
  std::vector<std::string> lines_;
};

// Wraps the children in an 800 by 600 window root with id app, the same rect the presentation
// tests pass as the window.
AccessNode window_tree(std::vector<AccessNode> children) {
  AccessNode root = node("app", Role::Window, "App");
  root.bounds = Rect{0, 0, 800, 600};
  return std::move(root).with_children(std::move(children));
}

// Rows get ids of the form row:name, so a row stays the same element across lists even when its
// position changes.
AccessNode list_of(std::vector<std::string> names) {
  AccessNode list = node("list", Role::List, "Saved");
  for (const auto& name : names) list.push(node("row:" + name, Role::ListItem, name));
  return list;
}

std::string name_of(AtkObject* object) { return object != nullptr ? atk_object_get_name(object) : "(none)"; }

// The state set is a new reference and is released after the check.
bool has_state(AtkObject* object, AtkStateType state) {
  AtkStateSet* set = atk_object_ref_state_set(object);
  const bool has = atk_state_set_contains_state(set, state) != FALSE;
  g_object_unref(set);
  return has;
}

class AtspiTreeTest : public ::testing::Test {
 protected:
  // Each action request from a reader is appended to actions, and each call of the second callback
  // increments questions.
  AtkTree tree{"App", [this](ActionRequest r) { actions.push_back(std::move(r)); }, [this] { ++questions; }};
  Recorder recorder;
  std::vector<ActionRequest> actions;
  int questions = 0;
};

TEST_F(AtspiTreeTest, ConsecutiveTreesBecomeAddRemoveAndChangeEventsOnKeptObjects) {
  // Setup events are discarded; alpha gets an extra reference so it can still be inspected after
  // the tree drops it.
  tree.apply(window_tree({list_of({"alpha", "beta", "gamma"})}), {});
  recorder.take();
  AtkObject* beta = tree.find("row:beta");
  AtkObject* alpha = tree.find("row:alpha");
  ASSERT_NE(beta, nullptr);
  g_object_ref(alpha);

  AccessNode list = list_of({"beta", "gamma", "delta"});
  list.children[0].label = "Beta";
  tree.apply(window_tree({list}), {});
  // Only differences are emitted: alpha is removed from index 0 and marked defunct, delta is added
  // at index 2, and beta, kept as the same object, is renamed.
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{
                                 "children-changed:remove list 0 row:alpha",
                                 "state-change:defunct row:alpha on",
                                 "children-changed:add list 2 row:delta",
                                 "property-change:accessible-name row:beta",
                             }));
  EXPECT_EQ(tree.find("row:beta"), beta);
  EXPECT_EQ(name_of(beta), "Beta");
  EXPECT_EQ(atk_object_get_index_in_parent(beta), 0);
  // The removed object is defunct and has no parent.
  EXPECT_TRUE(has_state(alpha, ATK_STATE_DEFUNCT));
  EXPECT_EQ(atk_object_get_parent(alpha), nullptr);
  g_object_unref(alpha);

  // Reordered: the moved row leaves its place and comes back at the new one, the same object.
  list = list_of({"delta", "beta", "gamma"});
  list.children[1].label = "Beta";
  tree.apply(window_tree({list}), {});
  const auto reorder = recorder.take();
  // Only the first two events are checked: delta leaves index 2 and comes back at 0.
  EXPECT_EQ(std::vector<std::string>(reorder.begin(), reorder.begin() + 2),
            (std::vector<std::string>{"children-changed:remove list 2 row:delta", "children-changed:add list 0 row:delta"}));
  AtkObject* window = tree.window();
  AtkObject* list_object = atk_object_ref_accessible_child(window, 0);
  EXPECT_EQ(atk_object_get_n_accessible_children(list_object), 3);
  AtkObject* first = atk_object_ref_accessible_child(list_object, 0);
  EXPECT_EQ(name_of(first), "delta");
  g_object_unref(first);
  g_object_unref(list_object);

  // The same tree again says nothing.
  tree.apply(window_tree({list}), {});
  // An identical tree emits no events.
  EXPECT_EQ(recorder.take(), std::vector<std::string>{});
}

TEST_F(AtspiTreeTest, AnElementThatChangesKindOrParentGetsAFreshObject) {
  AccessNode group = node("group", Role::Group, "Group");
  group.push(node("item", Role::Button, "Item", {Kind::Primary}));
  tree.apply(window_tree({group, node("other", Role::Group, "Other")}), {});
  AtkObject* button = tree.find("item");
  // As a button, item has the action interface and no text interface.
  ASSERT_TRUE(ATK_IS_ACTION(button));
  EXPECT_FALSE(ATK_IS_TEXT(button));
  recorder.take();

  // Moved into another group: removed from the first, added to the second.
  AccessNode other = node("other", Role::Group, "Other");
  other.push(node("item", Role::Button, "Item", {Kind::Primary}));
  tree.apply(window_tree({node("group", Role::Group, "Group"), other}), {});
  const auto moved = recorder.take();
  // Searched rather than compared in full, so only these two events are pinned.
  EXPECT_NE(std::find(moved.begin(), moved.end(), "children-changed:remove group 0 item"), moved.end());
  EXPECT_NE(std::find(moved.begin(), moved.end(), "children-changed:add other 0 item"), moved.end());

  // Now a text field: a new object with the text interfaces.
  other.children[0] = node("item", Role::TextField, "Item", {Kind::Focus, Kind::SetValue});
  // Same id but a new role: the lookup now returns an object with the text and editable text
  // interfaces and no value interface.
  tree.apply(window_tree({node("group", Role::Group, "Group"), other}), {});
  AtkObject* field = tree.find("item");
  EXPECT_TRUE(ATK_IS_TEXT(field) && ATK_IS_EDITABLE_TEXT(field));
  EXPECT_FALSE(ATK_IS_VALUE(field));
}

TEST_F(AtspiTreeTest, FocusFollowsTheFieldThenTheDialogThenTheTerminal) {
  AccessNode name = node("name", Role::TextField, "Name", {Kind::Focus});
  AccessNode host = node("host", Role::TextField, "Host", {Kind::Focus});
  name.focused = true;
  tree.apply(window_tree({name, host}), {});
  // The node flagged focused becomes the tree's focus and carries FOCUSED.
  EXPECT_EQ(tree.focus(), tree.find("name"));
  EXPECT_TRUE(has_state(tree.find("name"), ATK_STATE_FOCUSED));
  recorder.take();

  name.focused = false;
  host.focused = true;
  tree.apply(window_tree({name, host}), {});
  // Moving the flag emits the loss before the gain.
  EXPECT_EQ(recorder.take(),
            (std::vector<std::string>{"state-change:focused name off", "state-change:focused host on"}));

  // Nothing claims the keyboard: an open dialog answers Enter and Escape, so it has the focus.
  AccessNode dialog = node("dialog", Role::Dialog, "Delete?");
  dialog.push(node("ok", Role::Button, "Delete", {Kind::Primary}));
  host.focused = false;
  tree.apply(window_tree({name, host, dialog}), {});
  // With no node focused, the dialog is added at index 2 and shown, then focus moves from host to
  // the dialog.
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{"children-changed:add window 2 dialog",
                                                       "state-change:showing dialog on",
                                                       "state-change:focused host off",
                                                       "state-change:focused dialog on"}));
  EXPECT_TRUE(has_state(tree.find("dialog"), ATK_STATE_FOCUSED) && has_state(tree.find("dialog"), ATK_STATE_MODAL));

  // A session: every key goes to the terminal.
  AccessNode terminal = node("surface", Role::Text, "Terminal", {Kind::SetValue});
  terminal.value = "$ ";
  tree.apply(window_tree({terminal}), {});
  // The terminal gets the focus without its focused flag being set.
  EXPECT_EQ(tree.focus(), tree.find("surface"));
  EXPECT_TRUE(has_state(tree.find("surface"), ATK_STATE_FOCUSED));
}

TEST_F(AtspiTreeTest, NewTerminalOutputArrivesAsInsertedText) {
  AccessNode terminal = node("surface", Role::Text, "Terminal", {Kind::SetValue});
  terminal.value = "$ echo héllo\n$ ";
  // The caret is counted in characters: the value has 15 characters although é takes two bytes.
  terminal.caret = 15;
  tree.apply(window_tree({terminal}), {});
  recorder.take();
  EXPECT_EQ(atk_text_get_caret_offset(ATK_TEXT(tree.find("surface"))), 15);
  // The new text keeps the first 13 characters and the trailing prompt. The change is an insert of
  // hello plus newline, 6 characters at offset 13, and the caret moves to 21, the end of the
  // 21-character text.
  terminal.value = "$ echo héllo\nhello\n$ ";
  terminal.description = "cursor 2,2";
  terminal.caret = 21;
  tree.apply(window_tree({terminal}), {});
  // The caret moves after the text it moved in, counted in characters.
  EXPECT_EQ(recorder.take(),
            (std::vector<std::string>{"text-insert surface 13 6 \"hello\n\"", "text-caret-moved surface 21"}));
  EXPECT_EQ(atk_text_get_caret_offset(ATK_TEXT(tree.find("surface"))), 21);
  // Past the end of the text it stays at the end; without one of its own there is none.
  terminal.caret = 99;
  // 99 clamps to 21, where the caret already is, so nothing is emitted.
  tree.apply(window_tree({terminal}), {});
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{}));
  terminal.caret.reset();
  tree.apply(window_tree({terminal}), {});
  // With no caret in the node, the offset reads -1.
  EXPECT_EQ(atk_text_get_caret_offset(ATK_TEXT(tree.find("surface"))), -1);
  EXPECT_STREQ(atk_object_get_description(tree.find("surface")), "cursor 2,2");
  AtkText* text = ATK_TEXT(tree.find("surface"));
  gint start = 0;
  gint end = 0;
  // Line granularity at offset 15 finds the second line, characters 13 to 19, newline included.
  gchar* line = atk_text_get_string_at_offset(text, 15, ATK_TEXT_GRANULARITY_LINE, &start, &end);
  EXPECT_STREQ(line, "hello\n");
  EXPECT_EQ(start, 13);
  EXPECT_EQ(end, 19);
  g_free(line);
  terminal.value = "$ ";
  tree.apply(window_tree({terminal}), {});
  // Shrinking to the prompt alone removes 19 characters from offset 2, the whole rest of the
  // 21-character text.
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{"text-remove surface 2 19 \"echo héllo\nhello\n$ \""}));

  // A notice that says something new is announced again.
  AccessNode notice = node("notice", Role::Status, "Notice");
  notice.value = "Saved.";
  tree.apply(window_tree({notice}), {});
  recorder.take();
  notice.value = "Deleted.";
  tree.apply(window_tree({notice}), {});
  const auto lines = recorder.take();
  // Only the last event is checked: showing on again for the notice.
  EXPECT_EQ(lines.back(), "state-change:showing notice on");
}

TEST_F(AtspiTreeTest, ActionsTextEditsAndFocusBecomeRequestsForTheUiThread) {
  AccessNode field = node("host", Role::TextField, "Host", {Kind::Focus, Kind::Primary, Kind::SetValue});
  field.value = "exmple.org";
  AccessNode terminal = node("surface", Role::Text, "Terminal", {Kind::SetValue});
  terminal.value = "$ ";
  tree.apply(window_tree({field, node("save", Role::Button, "Save", {Kind::Primary}), terminal}), {});
  // Reset after setup so that only the reader calls below are counted.
  questions = 0;

  AtkObject* save = tree.find("save");
  EXPECT_EQ(atk_action_get_n_actions(ATK_ACTION(save)), 1);
  EXPECT_STREQ(atk_action_get_name(ATK_ACTION(save), 0), "click");
  // Action 0 is click and queues a Primary request; index 1 does not exist and the call fails.
  EXPECT_TRUE(atk_action_do_action(ATK_ACTION(save), 0));
  EXPECT_FALSE(atk_action_do_action(ATK_ACTION(save), 1));
  AtkObject* host = tree.find("host");
  gint position = 2;
  // Inserting a at character 2 of exmple.org requests the whole new value example.org and advances
  // position past the insert to 3.
  atk_editable_text_insert_text(ATK_EDITABLE_TEXT(host), "a", 1, &position);
  EXPECT_EQ(position, 3);
  // Edits work on the value held in the tree, which has not been reapplied, so deleting characters
  // 0 to 2 of exmple.org requests mple.org.
  atk_editable_text_delete_text(ATK_EDITABLE_TEXT(host), 0, 2);
  atk_editable_text_set_text_contents(ATK_EDITABLE_TEXT(host), "lab");
  // host accepts Focus and queues a request; save has no Focus action, so it refuses.
  EXPECT_TRUE(atk_component_grab_focus(ATK_COMPONENT(host)));
  EXPECT_FALSE(atk_component_grab_focus(ATK_COMPONENT(save)));
  // The numeric value reaches the request as the text 40.
  atk_value_set_value(ATK_VALUE(tree.find("surface")), 40.4);

  // Six requests in order: one click, three edits, one focus and one value.
  ASSERT_EQ(actions.size(), 6u);
  const std::vector<std::tuple<std::string, Kind, std::string>> expected = {
      {"save", Kind::Primary, ""},          {"host", Kind::SetValue, "example.org"},
      {"host", Kind::SetValue, "mple.org"}, {"host", Kind::SetValue, "lab"},
      {"host", Kind::Focus, ""},            {"surface", Kind::SetValue, "40"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actions[i].id, std::get<0>(expected[i])) << i;
    EXPECT_EQ(actions[i].action.kind, std::get<1>(expected[i])) << i;
    EXPECT_EQ(actions[i].action.value, std::get<2>(expected[i])) << i;
  }
  // Each of those was a reader's question; the tree's own changes are not.
  EXPECT_GT(questions, 0);
  questions = 0;
  // Applying a tree does not call the second callback, so the count stays at zero.
  tree.apply(window_tree({field}), {});
  EXPECT_EQ(questions, 0);
}

TEST_F(AtspiTreeTest, ExtentsAreScaledAndPlacedOnTheScreen) {
  AccessNode group = node("group", Role::Group, "Group");
  group.bounds = Rect{10, 20, 300, 200};
  AccessNode button = node("button", Role::Button, "Go", {Kind::Primary});
  button.bounds = Rect{15, 30, 40, 20};
  group.push(button);
  group.push(node("plain", Role::Text, "No bounds of its own"));
  // The window sits at screen origin (100, 50) with scale 2 and has focus.
  tree.apply(window_tree({group}), {.origin = {100, 50}, .scale = 2, .focused = true});
  const auto extents = [&](const char* id, AtkCoordType coords) {
    gint x = 0, y = 0, w = 0, h = 0;
    atk_component_get_extents(ATK_COMPONENT(tree.find(id)), &x, &y, &w, &h, coords);
    return std::vector<gint>{x, y, w, h};
  };
  // Button bounds (15, 30, 40, 20) scaled by 2 are (30, 60, 80, 40) in the window. Adding the
  // origin gives (130, 110) on screen, and subtracting the group's scaled corner (20, 40) gives
  // (10, 20) relative to the parent.
  EXPECT_EQ(extents("button", ATK_XY_SCREEN), (std::vector<gint>{130, 110, 80, 40}));
  EXPECT_EQ(extents("button", ATK_XY_WINDOW), (std::vector<gint>{30, 60, 80, 40}));
  EXPECT_EQ(extents("button", ATK_XY_PARENT), (std::vector<gint>{10, 20, 80, 40}));
  // A node without bounds takes its parent's: the group's (10, 20, 300, 200) times 2.
  EXPECT_EQ(extents("plain", ATK_XY_WINDOW), (std::vector<gint>{20, 40, 600, 400}));
  EXPECT_TRUE(has_state(tree.window(), ATK_STATE_ACTIVE));
  recorder.take();
  tree.set_window_state({.origin = {100, 50}, .scale = 2, .focused = false});
  // Losing focus turns the window's ACTIVE state off, and that is the only event.
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{"state-change:active window off"}));
  EXPECT_EQ(atk_object_get_role(tree.application()), ATK_ROLE_APPLICATION);
  // The window's parent is the application object.
  EXPECT_EQ(atk_object_get_parent(tree.window()), tree.application());
}

}  // namespace
}  // namespace kivo::ui::atspi
