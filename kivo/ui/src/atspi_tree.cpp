/*
 * Presents the application's access tree to screen readers as ATK objects, one GObject per
 * element, each owning an Element that holds everything a reader can ask about. AtkTree::apply
 * walks a new AccessNode tree against the objects it already has. It matches them by key, reuses
 * an object whose parent, role and features still fit, and otherwise creates or retires objects.
 * While doing so it emits the children-changed, name, state, text and focus signals readers
 * follow. The ATK vfuncs answer only from Element data, each through Asked, which holds a
 * reference and calls on_query first unless the tree is changing itself (quiet_). Actions and
 * edits go back out as ActionRequest values through on_action, addressed by element id.
 */
#include "atspi_tree.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <unordered_set>

namespace kivo::ui::atspi {

using Kind = a11y::SemanticActionKind;

// Per-object state, allocated in instance_init and deleted in finalize. parent and children are
// plain pointers; the references are held by objects_ (or by the tree itself for the window and
// application).
struct AtkTree::Element {
  AtkTree* tree = nullptr;  // null once the tree is gone (a reader may still hold the object)
  std::string key;
  std::string id;
  Presentation p;
  std::optional<Rect> bounds;
  AtkObject* parent = nullptr;
  std::vector<AtkObject*> children;
  // Set by retire; from then on ref_state_set reports only DEFUNCT and request refuses to send
  // anything.
  bool defunct = false;
};

// The GObject glue reaches the tree's private state through this.
struct AtkTreeAccess {
  static bool quiet(const AtkTree& tree) { return tree.quiet_; }
  // Skipped while quiet_ is set, so vfunc calls made while the tree is applying its own changes do
  // not ask the application to refresh the tree.
  static void query(AtkTree& tree) {
    if (!tree.quiet_ && tree.on_query_) tree.on_query_();
  }
  static void act(AtkTree& tree, ActionRequest request) {
    if (tree.on_action_) tree.on_action_(std::move(request));
  }
  static const WindowState& window_state(const AtkTree& tree) { return tree.window_state_; }
  static const std::optional<Rect>& window_bounds(const AtkTree& tree) { return tree.window_bounds_; }
  static bool is_window(const AtkTree& tree, AtkObject* object) { return tree.window_ == object; }
  static bool is_application(const AtkTree& tree, AtkObject* object) { return tree.application_ == object; }
};

namespace {

using Element = AtkTree::Element;

// The AtkObject must come first so a pointer to the instance can be cast between the two; element
// is owned by the instance.
struct KivoAccessible {
  AtkObject parent;
  Element* element;
};

struct KivoAccessibleClass {
  AtkObjectClass parent;
};

// Set once in base_class_init and used by finalize to chain up to AtkObject's finalize.
gpointer base_parent_class = nullptr;

// No type check: the object must be an instance of base_type or a type derived from it.
Element& element(gpointer object) { return *reinterpret_cast<KivoAccessible*>(object)->element; }

// Every question a reader asks goes through one of these: the object stays alive for the whole
// answer even when the question makes the tree catch up (and retire the object) first.
class Asked {
 public:
  // The reference is taken before the query because on_query_ may apply a new tree that retires
  // and unrefs this object; the reference keeps the Element alive, only marked defunct, until the
  // answer is built.
  explicit Asked(gpointer object) : object_(G_OBJECT(object)) {
    g_object_ref(object_);
    if (AtkTree* tree = element(object_).tree) AtkTreeAccess::query(*tree);
  }
  ~Asked() { g_object_unref(object_); }
  Asked(const Asked&) = delete;
  Asked& operator=(const Asked&) = delete;
  Element& operator*() const { return element(object_); }
  Element* operator->() const { return &element(object_); }

 private:
  GObject* object_;
};

// --- AtkObject ---------------------------------------------------------------------------

const gchar* get_name(AtkObject* object) {
  Asked e(object);
  // Returns a pointer into the element's own string; nothing is copied for the caller.
  return e->p.name.c_str();
}

const gchar* get_description(AtkObject* object) {
  Asked e(object);
  return e->p.description.c_str();
}

AtkObject* get_parent(AtkObject* object) {
  Asked e(object);
  return e->parent;
}

gint get_n_children(AtkObject* object) {
  Asked e(object);
  return static_cast<gint>(e->children.size());
}

AtkObject* ref_child(AtkObject* object, gint index) {
  Asked e(object);
  // A negative index or one past the end returns null instead of reading outside the vector.
  if (index < 0 || static_cast<std::size_t>(index) >= e->children.size()) return nullptr;
  // ref_child hands out a new reference, which the caller releases.
  return ATK_OBJECT(g_object_ref(e->children[static_cast<std::size_t>(index)]));
}

gint get_index_in_parent(AtkObject* object) {
  Asked e(object);
  // The application and retired objects have no parent, so they report -1.
  if (e->parent == nullptr) return -1;
  const auto& siblings = element(e->parent).children;
  const auto it = std::find(siblings.begin(), siblings.end(), object);
  return it == siblings.end() ? -1 : static_cast<gint>(it - siblings.begin());
}

AtkRole get_role(AtkObject* object) {
  Asked e(object);
  return e->p.role;
}

// An object that is retired, or whose tree is gone, reports DEFUNCT alone; any other object
// reports its presentation's states plus focus and window activity.
AtkStateSet* ref_state_set(AtkObject* object) {
  Asked e(object);
  AtkStateSet* set = atk_state_set_new();
  if (e->defunct || e->tree == nullptr) {
    atk_state_set_add_state(set, ATK_STATE_DEFUNCT);
    return set;
  }
  // Copies every bit of the presentation's StateBits by testing each defined ATK state in turn.
  for (int s = ATK_STATE_INVALID; s < ATK_STATE_LAST_DEFINED; ++s) {
    if (e->p.states.has(static_cast<AtkStateType>(s))) atk_state_set_add_state(set, static_cast<AtkStateType>(s));
  }
  // The focused object is also reported FOCUSABLE, even when its presentation does not say so.
  if (e->tree->focus() == object) {
    atk_state_set_add_state(set, ATK_STATE_FOCUSABLE);
    atk_state_set_add_state(set, ATK_STATE_FOCUSED);
  }
  // ACTIVE goes only on the window, and only while the window has the keyboard.
  if (AtkTreeAccess::is_window(*e->tree, object) && AtkTreeAccess::window_state(*e->tree).focused) {
    atk_state_set_add_state(set, ATK_STATE_ACTIVE);
  }
  return set;
}

AtkAttributeSet* get_attributes(AtkObject* object) {
  Asked e(object);
  // An element without an id has no attributes; otherwise the list carries one "id" attribute with
  // copied strings that the caller frees.
  if (e->id.empty()) return nullptr;
  auto* attribute = g_new(AtkAttribute, 1);
  attribute->name = g_strdup("id");
  attribute->value = g_strdup(e->id.c_str());
  return g_slist_append(nullptr, attribute);
}

void finalize(GObject* object) {
  // The Element is deleted before chaining up, so nothing may reach it once the last reference is
  // gone.
  delete reinterpret_cast<KivoAccessible*>(object)->element;
  G_OBJECT_CLASS(base_parent_class)->finalize(object);
}

void instance_init(GTypeInstance* instance, gpointer /*klass*/) {
  // Runs for every type from type_for too, since all of them derive from base_type.
  reinterpret_cast<KivoAccessible*>(instance)->element = new Element();
}

void base_class_init(gpointer klass, gpointer /*data*/) {
  base_parent_class = g_type_class_peek_parent(klass);
  G_OBJECT_CLASS(klass)->finalize = finalize;
  auto* atk = ATK_OBJECT_CLASS(klass);
  atk->get_name = get_name;
  atk->get_description = get_description;
  atk->get_parent = get_parent;
  atk->get_n_children = get_n_children;
  atk->ref_child = ref_child;
  atk->get_index_in_parent = get_index_in_parent;
  atk->get_role = get_role;
  atk->ref_state_set = ref_state_set;
  atk->get_attributes = get_attributes;
}

// --- AtkComponent ------------------------------------------------------------------------

// The element's rectangle in device pixels from the window's corner: its own bounds, or those
// of the nearest ancestor that has some.
Rect device_rect(AtkObject* object) {
  // Example: scale 2, an element with no bounds whose parent has {10, 20, 30, 40} gives {20, 40,
  // 60, 80}. The window and application fall back to window_bounds_ when they have no bounds of
  // their own; with no bounds anywhere up the chain the result is an empty Rect.
  const Element& e = element(object);
  if (e.tree == nullptr) return {};
  const double scale = AtkTreeAccess::window_state(*e.tree).scale;
  // Retired objects have a null parent, so the walk ends at them.
  for (AtkObject* at = object; at != nullptr; at = element(at).parent) {
    const Element& a = element(at);
    const std::optional<Rect> bounds =
        AtkTreeAccess::is_window(*e.tree, at) || AtkTreeAccess::is_application(*e.tree, at)
            ? (a.bounds ? a.bounds : AtkTreeAccess::window_bounds(*e.tree))
            : a.bounds;
    if (bounds) return Rect{bounds->x * scale, bounds->y * scale, bounds->w * scale, bounds->h * scale};
  }
  return {};
}

void get_extents(AtkComponent* component, gint* x, gint* y, gint* width, gint* height, AtkCoordType coords) {
  Asked e(component);
  AtkObject* object = ATK_OBJECT(component);
  Rect r = device_rect(object);
  // Screen coordinates add the window origin to the already scaled rectangle; parent coordinates
  // subtract the parent's own device rectangle; window coordinates use the rectangle as it is.
  // Example: device x 20 with origin x 100 gives 120.
  if (coords == ATK_XY_SCREEN && e->tree != nullptr) {
    const Point origin = AtkTreeAccess::window_state(*e->tree).origin;
    r.x += origin.x;
    r.y += origin.y;
  } else if (coords == ATK_XY_PARENT && e->parent != nullptr) {
    const Rect parent = device_rect(e->parent);
    r.x -= parent.x;
    r.y -= parent.y;
  }
  // Rounded to the nearest integer, halves away from zero: 2.5 becomes 3.
  if (x != nullptr) *x = static_cast<gint>(std::lround(r.x));
  if (y != nullptr) *y = static_cast<gint>(std::lround(r.y));
  if (width != nullptr) *width = static_cast<gint>(std::lround(r.w));
  if (height != nullptr) *height = static_cast<gint>(std::lround(r.h));
}

bool has_action(const Element& e, Kind kind) {
  return std::find(e.p.actions.begin(), e.p.actions.end(), kind) != e.p.actions.end();
}

// Actions are addressed by id, so an element without one, a retired one, or one whose tree is gone
// cannot be acted on. TRUE means only that the request was handed to on_action, not that it was
// carried out.
gboolean request(Element& e, Kind kind, std::string value = {}) {
  if (e.tree == nullptr || e.defunct || e.id.empty()) return FALSE;
  AtkTreeAccess::act(*e.tree, {e.id, {kind, std::move(value)}});
  return TRUE;
}

gboolean grab_focus(AtkComponent* component) {
  Asked e(component);
  // Focus is requested only from an element whose presentation offers the Focus action.
  return has_action(*e, Kind::Focus) ? request(*e, Kind::Focus) : FALSE;
}

gboolean scroll_to(AtkComponent* component, AtkScrollType /*type*/) {
  Asked e(component);
  // The scroll type is ignored: every kind of scroll asks for the same ScrollIntoView action.
  return has_action(*e, Kind::ScrollIntoView) ? request(*e, Kind::ScrollIntoView) : FALSE;
}

AtkLayer component_layer(AtkComponent* component) {
  Asked e(component);
  return e->tree != nullptr && AtkTreeAccess::is_window(*e->tree, ATK_OBJECT(component)) ? ATK_LAYER_WINDOW
                                                                                         : ATK_LAYER_WIDGET;
}

void component_init(gpointer iface, gpointer /*data*/) {
  auto* c = static_cast<AtkComponentIface*>(iface);
  c->get_extents = get_extents;
  c->grab_focus = grab_focus;
  c->scroll_to = scroll_to;
  c->get_layer = component_layer;
}

// --- AtkAction ---------------------------------------------------------------------------

gint get_n_actions(AtkAction* action) {
  Asked e(action);
  return static_cast<gint>(e->p.actions.size());
}

gboolean do_action(AtkAction* action, gint i) {
  Asked e(action);
  // An index outside the action list fails without sending a request.
  if (i < 0 || static_cast<std::size_t>(i) >= e->p.actions.size()) return FALSE;
  return request(*e, e->p.actions[static_cast<std::size_t>(i)]);
}

const gchar* get_action_name(AtkAction* action, gint i) {
  Asked e(action);
  if (i < 0 || static_cast<std::size_t>(i) >= e->p.actions.size()) return nullptr;
  // The names are literals, so the pointer outlives the call.
  return atspi_action_name(e->p.actions[static_cast<std::size_t>(i)]).data();
}

// The description and, in action_init, the localized name are both the same action name.
const gchar* get_action_description(AtkAction* action, gint i) { return get_action_name(action, i); }

void action_init(gpointer iface, gpointer /*data*/) {
  auto* a = static_cast<AtkActionIface*>(iface);
  a->get_n_actions = get_n_actions;
  a->do_action = do_action;
  a->get_name = get_action_name;
  a->get_localized_name = get_action_name;
  a->get_description = get_action_description;
}

// --- AtkText -----------------------------------------------------------------------------

gchar* text_span(const std::string& text, Span span, gint* start, gint* end) {
  // Writes the span's bounds to the out parameters the caller supplied and returns a copy the
  // caller frees.
  if (start != nullptr) *start = span.start;
  if (end != nullptr) *end = span.end;
  return g_strdup(char_slice(text, span.start, span.end).c_str());
}

gchar* get_text(AtkText* text, gint start, gint end) {
  Asked e(text);
  // The offsets go to char_slice unchanged; the editable-text calls below rely on it reading -1 as
  // the end of the text.
  return g_strdup(char_slice(e->p.text, start, end).c_str());
}

gint get_character_count(AtkText* text) {
  Asked e(text);
  return char_count(e->p.text);
}

gunichar get_character_at_offset(AtkText* text, gint offset) {
  Asked e(text);
  return char_at(e->p.text, offset);
}

gint get_caret_offset(AtkText* text) {
  Asked e(text);
  // A caret given by the presentation always wins.
  if (e->p.caret >= 0) return e->p.caret;
  // Fields are typed into at their end; other text has no caret a reader could follow.
  const bool typing = e->tree != nullptr && e->tree->focus() == ATK_OBJECT(text) && e->p.states.has(ATK_STATE_EDITABLE);
  // Without one, a focused editable field reports its caret after the last character, and anything
  // else reports -1.
  return typing ? char_count(e->p.text) : -1;
}

// Sentence, line and paragraph granularities all fall to the default and are treated as lines.
TextUnit unit_of(AtkTextGranularity granularity) {
  switch (granularity) {
    case ATK_TEXT_GRANULARITY_CHAR: return TextUnit::Char;
    case ATK_TEXT_GRANULARITY_WORD: return TextUnit::Word;
    default: return TextUnit::Line;
  }
}

// Sentence and line boundaries, start or end, are all treated as lines.
TextUnit unit_of(AtkTextBoundary boundary) {
  switch (boundary) {
    case ATK_TEXT_BOUNDARY_CHAR: return TextUnit::Char;
    case ATK_TEXT_BOUNDARY_WORD_START:
    case ATK_TEXT_BOUNDARY_WORD_END: return TextUnit::Word;
    default: return TextUnit::Line;
  }
}

gchar* get_string_at_offset(AtkText* text, gint offset, AtkTextGranularity granularity, gint* start, gint* end) {
  Asked e(text);
  return text_span(e->p.text, span_at(e->p.text, offset, unit_of(granularity)), start, end);
}

gchar* get_text_at_offset(AtkText* text, gint offset, AtkTextBoundary boundary, gint* start, gint* end) {
  Asked e(text);
  return text_span(e->p.text, span_at(e->p.text, offset, unit_of(boundary)), start, end);
}

gchar* get_text_before_offset(AtkText* text, gint offset, AtkTextBoundary boundary, gint* start, gint* end) {
  Asked e(text);
  const Span here = span_at(e->p.text, offset, unit_of(boundary));
  // The span before is the one holding the character just before this span. Example: if this span
  // is {3, 5}, the span before is the one at offset 2. At the start of the text it is the empty
  // span {0, 0}.
  const Span before = here.start == 0 ? Span{0, 0} : span_at(e->p.text, here.start - 1, unit_of(boundary));
  return text_span(e->p.text, before, start, end);
}

gchar* get_text_after_offset(AtkText* text, gint offset, AtkTextBoundary boundary, gint* start, gint* end) {
  Asked e(text);
  const Span here = span_at(e->p.text, offset, unit_of(boundary));
  const int count = char_count(e->p.text);
  // At or past the end of the text the span after is empty at the end; otherwise it starts where
  // this span ends.
  const Span after = here.end >= count ? Span{count, count} : span_at(e->p.text, here.end, unit_of(boundary));
  return text_span(e->p.text, after, start, end);
}

// No selection is ever reported.
gint get_n_selections(AtkText* /*text*/) { return 0; }

void text_init(gpointer iface, gpointer /*data*/) {
  auto* t = static_cast<AtkTextIface*>(iface);
  t->get_text = get_text;
  t->get_character_count = get_character_count;
  t->get_character_at_offset = get_character_at_offset;
  t->get_caret_offset = get_caret_offset;
  t->get_string_at_offset = get_string_at_offset;
  t->get_text_at_offset = get_text_at_offset;
  t->get_text_before_offset = get_text_before_offset;
  t->get_text_after_offset = get_text_after_offset;
  t->get_n_selections = get_n_selections;
}

// --- AtkEditableText ---------------------------------------------------------------------

void set_text_contents(AtkEditableText* text, const gchar* contents) {
  Asked e(text);
  // The whole new text goes out as one SetValue request; a null string sets empty text.
  request(*e, Kind::SetValue, contents != nullptr ? contents : "");
}

void insert_text(AtkEditableText* text, const gchar* string, gint length, gint* position) {
  Asked e(text);
  if (string == nullptr || position == nullptr) return;
  // A negative length means the string runs to its terminating zero; otherwise exactly that many
  // chars are taken.
  const std::string inserted = length < 0 ? std::string(string) : std::string(string, static_cast<std::size_t>(length));
  // The position is clamped into the text. Example: text "abc", position 10, inserted "xy": at is
  // 3, the requested text is "abcxy" and *position becomes 5.
  const int at = std::clamp(*position, 0, char_count(e->p.text));
  // The stored text is left alone; it changes only when the next apply brings the application's
  // new text.
  request(*e, Kind::SetValue, char_slice(e->p.text, 0, at) + inserted + char_slice(e->p.text, at, -1));
  *position = at + char_count(inserted);
}

void delete_text(AtkEditableText* text, gint start, gint end) {
  Asked e(text);
  const int count = char_count(e->p.text);
  const int from = std::clamp(start, 0, count);
  // A negative end means the end of the text, and an end before start is raised to start so
  // nothing is removed. Example: "hello" with start 1 and end 3 requests "hlo".
  const int to = end < 0 ? count : std::clamp(end, from, count);
  request(*e, Kind::SetValue, char_slice(e->p.text, 0, from) + char_slice(e->p.text, to, -1));
}

void editable_text_init(gpointer iface, gpointer /*data*/) {
  auto* t = static_cast<AtkEditableTextIface*>(iface);
  t->set_text_contents = set_text_contents;
  t->insert_text = insert_text;
  t->delete_text = delete_text;
}

// --- AtkValue ----------------------------------------------------------------------------
// A number the element takes (how far a terminal is scrolled back); the tree does not say what
// it holds now, so it reads as 0.

void get_value_and_text(AtkValue* value, gdouble* current, gchar** text) {
  Asked e(value);
  // The current value is always reported as 0, with no text.
  if (current != nullptr) *current = 0;
  if (text != nullptr) *text = nullptr;
}

AtkRange* get_range(AtkValue* /*value*/) { return atk_range_new(0, G_MAXINT, nullptr); }

void set_value(AtkValue* value, gdouble number) {
  Asked e(value);
  // NaN and infinities are dropped. Other numbers are clamped to the range, rounded and sent as
  // decimal text: 12.6 becomes "13" and -5 becomes "0".
  if (!std::isfinite(number)) return;
  request(*e, Kind::SetValue, std::to_string(std::llround(std::clamp(number, 0.0, static_cast<double>(G_MAXINT)))));
}

void get_current_value(AtkValue* value, GValue* out) {
  Asked e(value);
  g_value_init(out, G_TYPE_DOUBLE);
  g_value_set_double(out, 0);
}

void get_minimum_value(AtkValue* /*value*/, GValue* out) {
  g_value_init(out, G_TYPE_DOUBLE);
  g_value_set_double(out, 0);
}

void get_maximum_value(AtkValue* /*value*/, GValue* out) {
  g_value_init(out, G_TYPE_DOUBLE);
  g_value_set_double(out, G_MAXINT);
}

gboolean set_current_value(AtkValue* value, const GValue* in) {
  // Only double values are accepted; TRUE is returned even if request then refuses to send.
  if (!G_VALUE_HOLDS_DOUBLE(in)) return FALSE;
  set_value(value, g_value_get_double(in));
  return TRUE;
}

void value_init(gpointer iface, gpointer /*data*/) {
  auto* v = static_cast<AtkValueIface*>(iface);
  v->get_value_and_text = get_value_and_text;
  v->get_range = get_range;
  v->set_value = set_value;
  v->get_current_value = get_current_value;
  v->get_minimum_value = get_minimum_value;
  v->get_maximum_value = get_maximum_value;
  v->set_current_value = set_current_value;
}

// --- Types -------------------------------------------------------------------------------

GType base_type() {
  // Registered once, the first time any object is made. It derives from AtkObject and always
  // carries AtkComponent.
  static const GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(KivoAccessibleClass);
    info.class_init = base_class_init;
    info.instance_size = sizeof(KivoAccessible);
    info.instance_init = instance_init;
    const GType t = g_type_register_static(ATK_TYPE_OBJECT, "KivoAccessible", &info, GTypeFlags(0));
    const GInterfaceInfo component{component_init, nullptr, nullptr};
    g_type_add_interface_static(t, ATK_TYPE_COMPONENT, &component);
    return t;
  }();
  return type;
}

// One type per set of interfaces: ATK tells a reader which interfaces an object has from its
// type, so an element's features decide which type its object is made of.
GType type_for(unsigned features) {
  // The mutex guards the cache of types keyed by feature bits. Each mask is registered once, since
  // a type name can be registered only one time.
  static std::mutex mutex;
  static std::map<unsigned, GType> types;
  std::lock_guard lock(mutex);
  // With no features the plain base type is used and never enters the cache.
  if (features == 0) return base_type();
  if (const auto it = types.find(features); it != types.end()) return it->second;
  // The name is built in a fixed order, so each mask of these five bits gets its own name.
  // Example: the Action and Text bits give the base name plus "ActionText".
  std::string name = "KivoAccessible";
  if ((features & kAction) != 0) name += "Action";
  if ((features & kText) != 0) name += "Text";
  if ((features & kEditableText) != 0) name += "Editable";
  if ((features & kValue) != 0) name += "Value";
  if ((features & kWindow) != 0) name += "Window";
  // No class_init is set: these types inherit base_type's vfuncs and add only interfaces.
  GTypeInfo info{};
  info.class_size = sizeof(KivoAccessibleClass);
  info.instance_size = sizeof(KivoAccessible);
  const GType t = g_type_register_static(base_type(), name.c_str(), &info, GTypeFlags(0));
  const auto add = [&](GType iface, GInterfaceInitFunc init) {
    const GInterfaceInfo interface_info{init, nullptr, nullptr};
    g_type_add_interface_static(t, iface, &interface_info);
  };
  if ((features & kAction) != 0) add(ATK_TYPE_ACTION, action_init);
  if ((features & kText) != 0) add(ATK_TYPE_TEXT, text_init);
  if ((features & kEditableText) != 0) add(ATK_TYPE_EDITABLE_TEXT, editable_text_init);
  if ((features & kValue) != 0) add(ATK_TYPE_VALUE, value_init);
  // The window interface is added with no functions set; it marks the type as a window.
  if ((features & kWindow) != 0) add(ATK_TYPE_WINDOW, nullptr);
  types.emplace(features, t);
  return t;
}

AtkObject* new_object(unsigned features, AtkTree* tree) {
  // The caller gets the object's initial reference; instance_init has already made its Element.
  auto* object = ATK_OBJECT(g_object_new(type_for(features), nullptr));
  element(object).tree = tree;
  return object;
}

// Keeps `flag` set for a scope; the tree's own changes are not readers' questions.
class Quiet {
 public:
  // The old value is restored on exit, so nested scopes (apply calling set_window_state) leave the
  // flag as it was.
  explicit Quiet(bool& flag) : flag_(flag), was_(flag) { flag_ = true; }
  ~Quiet() { flag_ = was_; }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  bool& flag_;
  bool was_;
};

void children_changed(AtkObject* parent, const char* detail, std::size_t index, AtkObject* child) {
  g_signal_emit_by_name(parent, detail, static_cast<guint>(index), child);
}

std::size_t index_of(const std::vector<AtkObject*>& list, AtkObject* object) {
  // Returns list.size() when the object is absent; detach ignores such an index.
  return static_cast<std::size_t>(std::find(list.begin(), list.end(), object) - list.begin());
}

// A dialog or a notice that appears is announced by becoming visible on the screen.
bool announced_on_arrival(AtkRole role) { return role == ATK_ROLE_DIALOG || role == ATK_ROLE_NOTIFICATION; }

}  // namespace

AtkTree::AtkTree(std::string application_name, OnAction on_action, OnQuery on_query)
    : on_action_(std::move(on_action)), on_query_(std::move(on_query)) {
  // The application and window are the tree's own two references, never entered in objects_. The
  // window is the application's only child.
  application_ = new_object(0, this);
  Element& app = element(application_);
  app.p.role = ATK_ROLE_APPLICATION;
  app.p.name = std::move(application_name);
  window_ = new_object(kWindow, this);
  Element& window = element(window_);
  window.p.role = ATK_ROLE_FRAME;
  window.p.features = kWindow;
  // The window carries the application's name until apply gives it the root's presentation.
  window.p.name = app.p.name;
  window.parent = application_;
  app.children.push_back(window_);
}

AtkTree::~AtkTree() {
  // Teardown is quiet, so vfunc calls it sets off do not reach on_query.
  Quiet quiet(quiet_);
  // Each top-level subtree is retired: its objects are marked defunct and objects_ drops its
  // references to them.
  for (AtkObject* child : std::vector<AtkObject*>(element(window_).children)) retire(child);
  element(window_).children.clear();
  // The window and application are cut from the tree and lose the tree's own reference; a reader's
  // reference can still keep them alive, reporting DEFUNCT.
  for (AtkObject* object : {window_, application_}) {
    Element& e = element(object);
    e.tree = nullptr;
    e.defunct = true;
    e.parent = nullptr;
    e.children.clear();
    g_object_unref(object);
  }
}

// Linear search by id that returns the first match; keys can differ from ids through path keys or
// "#n" suffixes.
AtkObject* AtkTree::find(std::string_view id) const {
  for (const auto& [key, object] : objects_) {
    if (element(object).id == id) return object;
  }
  return nullptr;
}

std::string AtkTree::key_for(const a11y::AccessNode& node, const std::string& parent_key, std::size_t index) {
  // A node with an id is keyed by it; one without is keyed by its parent's key and its index.
  // Example: the second child of "list" with no id gets "list/1", and a third node with id "row"
  // gets "row#2". used_keys_ is cleared each apply, so the same tree yields the same keys.
  std::string key = node.id.empty() ? parent_key + "/" + std::to_string(index) : node.id;
  // Ids are meant to be unique; a repeated one still gets an object of its own.
  int& seen = used_keys_[key];
  if (seen++ > 0) key += "#" + std::to_string(seen - 1);
  return key;
}

void AtkTree::apply(const a11y::AccessNode& tree, const WindowState& state) {
  Quiet quiet(quiet_);
  // Keys are counted afresh each apply, so a repeated id gets the same suffix as last time.
  used_keys_.clear();
  // Stored before any present call, since every presentation is computed against these bounds.
  window_bounds_ = tree.bounds;
  set_window_state(state);
  Presentation root = present(tree, Placement::Root, window_bounds_);
  // The window is always a frame with only the window feature, whatever present returned, so its
  // type never needs replacing.
  root.role = ATK_ROLE_FRAME;
  root.features = kWindow;
  update(window_, tree, root);
  reconcile_children(window_, tree.children, Placement::TopLevel);
  // Focus is chosen last, once every object of the new tree exists.
  move_focus();
}

void AtkTree::set_window_state(const WindowState& state) {
  Quiet quiet(quiet_);
  const bool was_focused = window_state_.focused;
  window_state_ = state;
  // Origin and scale are stored in any case; signals go out only when keyboard focus changes.
  if (was_focused == state.focused) return;
  atk_object_notify_state_change(window_, ATK_STATE_ACTIVE, state.focused);
  g_signal_emit_by_name(window_, state.focused ? "activate" : "deactivate");
}

AtkObject* AtkTree::create(const a11y::AccessNode& node, const Presentation& p, const std::string& key,
                           AtkObject* parent) {
  // An existing object under this key is removed first, so objects_[key] never overwrites a
  // reference still held.
  release_key(key);
  AtkObject* object = new_object(p.features, this);
  Element& e = element(object);
  e.key = key;
  e.id = node.id;
  e.p = p;
  e.bounds = node.bounds;
  e.parent = parent;
  objects_[key] = object;
  e.children.reserve(node.children.size());
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    const auto& child = node.children[i];
    // Descendants are built recursively with no children-changed signals; only the caller
    // announces the subtree's root.
    e.children.push_back(
        create(child, present(child, Placement::Nested, window_bounds_), key_for(child, key, i), object));
  }
  return object;
}

void AtkTree::update(AtkObject* object, const a11y::AccessNode& node, const Presentation& p) {
  Element& e = element(object);
  e.id = node.id;
  e.bounds = node.bounds;
  // Actions and the focus wish are taken over without any signal.
  e.p.actions = p.actions;
  e.p.wants_focus = p.wants_focus;
  bool announce = false;
  if (p.name != e.p.name) {
    e.p.name = p.name;
    g_object_notify(G_OBJECT(object), "accessible-name");
    announce = true;
  }
  if (p.description != e.p.description) {
    e.p.description = p.description;
    // A terminal's description follows its cursor, and readers speak a new description of
    // what has the focus: it would talk over every key's echo, which the text events carry.
    if (e.p.role != ATK_ROLE_TERMINAL) g_object_notify(G_OBJECT(object), "accessible-description");
  }
  // Only elements with the text feature track text. text_change yields one change at a position;
  // the removal is emitted before the insertion.
  if ((p.features & kText) != 0 && p.text != e.p.text) {
    const auto change = text_change(e.p.text, p.text);
    e.p.text = p.text;
    if (change && !change->removed.empty()) {
      g_signal_emit_by_name(object, "text-remove", change->position, char_count(change->removed),
                            change->removed.c_str());
    }
    if (change && !change->inserted.empty()) {
      g_signal_emit_by_name(object, "text-insert", change->position, char_count(change->inserted),
                            change->inserted.c_str());
    }
    announce = true;
  }
  // After the text it moved in, as readers expect.
  if (p.caret != e.p.caret) {
    e.p.caret = p.caret;
    // A negative caret is stored but not announced.
    if (p.caret >= 0) g_signal_emit_by_name(object, "text-caret-moved", p.caret);
  }
  if (p.states != e.p.states) {
    const StateBits before = e.p.states;
    e.p.states = p.states;
    // Each state that flipped gets its own state-change signal with its new value.
    for (int s = ATK_STATE_INVALID; s < ATK_STATE_LAST_DEFINED; ++s) {
      const auto state = static_cast<AtkStateType>(s);
      if (before.has(state) != p.states.has(state)) atk_object_notify_state_change(object, state, p.states.has(state));
    }
  }
  // A notice that says something new is announced again.
  if (announce && e.p.role == ATK_ROLE_NOTIFICATION) atk_object_notify_state_change(object, ATK_STATE_SHOWING, TRUE);
}

// Reuse is decided first, then unwanted children are detached, then each position is filled by
// moving a kept object or creating a new one. Last, kept objects are updated and recursed into.
// Created objects are skipped there, since create already built their subtree.
void AtkTree::reconcile_children(AtkObject* parent, const std::vector<a11y::AccessNode>& nodes, Placement placement) {
  std::vector<AtkObject*>& children = element(parent).children;
  const std::string parent_key = element(parent).key;
  std::vector<std::string> keys;
  std::vector<Presentation> presentations;
  std::vector<AtkObject*> wanted(nodes.size(), nullptr);
  keys.reserve(nodes.size());
  presentations.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    keys.push_back(key_for(nodes[i], parent_key, i));
    presentations.push_back(present(nodes[i], placement, window_bounds_));
    const auto it = objects_.find(keys[i]);
    // A key with no object yet leaves wanted[i] null, so a new object is made for it.
    if (it == objects_.end()) continue;
    const Element& found = element(it->second);
    // An element that changed its kind gets a new object: its interfaces come with its type.
    if (found.parent == parent && found.p.role == presentations[i].role &&
        found.p.features == presentations[i].features) {
      wanted[i] = it->second;
    }
  }
  // Lists run to thousands of rows: no search through all of them for each one.
  const std::unordered_set<AtkObject*> kept(wanted.begin(), wanted.end());
  // Walked from the back so the indexes still to visit stay valid after each erase.
  for (std::size_t j = children.size(); j-- > 0;) {
    if (!kept.contains(children[j])) detach(parent, j);
  }
  std::vector<bool> created(nodes.size(), false);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (wanted[i] != nullptr) {
      // An object already at its place is left alone and emits nothing.
      if (i < children.size() && children[i] == wanted[i]) continue;
      // Positions before i already hold their final objects, so the wanted one sits at or after i.
      // Example: children [A, B] and nodes [B, A]: at i 0, B moves from 1 to 0, and at i 1, A is
      // already in place.
      const std::size_t at = index_of(children, wanted[i]);
      children.erase(children.begin() + static_cast<std::ptrdiff_t>(at));
      children_changed(parent, "children-changed::remove", at, wanted[i]);
      children.insert(children.begin() + static_cast<std::ptrdiff_t>(i), wanted[i]);
      children_changed(parent, "children-changed::add", i, wanted[i]);
      continue;
    }
    // A non-matching object under this key was already detached above if it sat here; release_key
    // in create removes one found under another parent.
    AtkObject* object = create(nodes[i], presentations[i], keys[i], parent);
    children.insert(children.begin() + static_cast<std::ptrdiff_t>(i), object);
    children_changed(parent, "children-changed::add", i, object);
    // Dialogs and notifications are announced only when their object is created, not when an
    // object is moved.
    if (announced_on_arrival(presentations[i].role)) atk_object_notify_state_change(object, ATK_STATE_SHOWING, TRUE);
    wanted[i] = object;
    created[i] = true;
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (created[i]) continue;
    // The parent's own changes are emitted before those of its children.
    update(wanted[i], nodes[i], presentations[i]);
    reconcile_children(wanted[i], nodes[i].children, Placement::Nested);
  }
}

void AtkTree::release_key(const std::string& key) {
  // The same id elsewhere (moved to another parent, or of another kind) leaves first.
  const auto it = objects_.find(key);
  if (it == objects_.end()) return;
  AtkObject* old = it->second;
  // An object that still has a parent leaves it with a children-changed signal; one without a
  // parent is only retired.
  if (AtkObject* old_parent = element(old).parent) {
    detach(old_parent, index_of(element(old_parent).children, old));
  } else {
    retire(old);
  }
}

void AtkTree::detach(AtkObject* parent, std::size_t index) {
  std::vector<AtkObject*>& children = element(parent).children;
  // An index past the end, such as index_of's result for an absent object, is ignored.
  if (index >= children.size()) return;
  AtkObject* child = children[index];
  children.erase(children.begin() + static_cast<std::ptrdiff_t>(index));
  children_changed(parent, "children-changed::remove", index, child);
  retire(child);
}

void AtkTree::retire(AtkObject* object) {
  Element& e = element(object);
  // Depth-first, so every descendant is retired, marked defunct and announced before its parent.
  for (AtkObject* child : e.children) retire(child);
  e.children.clear();
  e.defunct = true;
  e.parent = nullptr;
  // Focus on a retired object is dropped; move_focus picks a new target at the end of apply.
  if (focus_ == object) focus_ = nullptr;
  atk_object_notify_state_change(object, ATK_STATE_DEFUNCT, TRUE);
  // The reference is dropped only when objects_ still maps this key to this very object. A
  // reader's own reference may keep the object alive, defunct.
  if (const auto it = objects_.find(e.key); it != objects_.end() && it->second == object) {
    objects_.erase(it);
    g_object_unref(object);
  }
}

void AtkTree::find_focus(AtkObject* object, AtkObject*& wanted, AtkObject*& dialog, AtkObject*& terminal) const {
  const Element& e = element(object);
  // The first element in preorder that wants focus wins, as does the first terminal; a later
  // dialog replaces an earlier one, so the last dialog wins.
  if (e.p.wants_focus && wanted == nullptr) wanted = object;
  if (e.p.role == ATK_ROLE_DIALOG) dialog = object;
  if (e.p.role == ATK_ROLE_TERMINAL && terminal == nullptr) terminal = object;
  for (AtkObject* child : e.children) find_focus(child, wanted, dialog, terminal);
}

void AtkTree::move_focus() {
  // The element the application says has the keyboard; else an open dialog, which Enter and
  // Escape answer; else a terminal, which every key goes to.
  AtkObject* wanted = nullptr;
  AtkObject* dialog = nullptr;
  AtkObject* terminal = nullptr;
  find_focus(window_, wanted, dialog, terminal);
  AtkObject* target = wanted != nullptr ? wanted : dialog != nullptr ? dialog : terminal;
  // No change emits nothing.
  if (target == focus_) return;
  AtkObject* old = focus_;
  focus_ = target;
  // The old object loses focus before the new one gains it.
  if (old != nullptr) atk_object_notify_state_change(old, ATK_STATE_FOCUSED, FALSE);
  if (target != nullptr) atk_object_notify_state_change(target, ATK_STATE_FOCUSED, TRUE);
}

}  // namespace kivo::ui::atspi
