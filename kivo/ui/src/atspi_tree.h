#pragma once
// The access tree as ATK objects: one object per element, kept across trees by element id, so
// that a new tree becomes the events a screen reader expects (children added and removed, names,
// states, text and focus changed) instead of a new set of objects. Lives on the thread that runs
// the accessibility bus; readers' questions are answered from these objects alone.

#include <atk/atk.h>

#include <functional>
#include <unordered_map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atspi_present.h"
#include "kivo/ui/a11y.h"
#include "kivo/ui/event.h"

namespace kivo::ui::atspi {

// Where the window is, for bounds in screen coordinates, and whether it has the keyboard.
struct WindowState {
  Point origin;        // the window's top-left corner on the screen
  double scale = 1.0;  // device pixels per logical pixel
  bool focused = false;
  friend bool operator==(const WindowState&, const WindowState&) = default;
};

// A semantic action a reader asked for, to be performed on the UI thread.
struct ActionRequest {
  std::string id;
  a11y::SemanticAction action;
};

class AtkTree {
 public:
  using OnAction = std::function<void(ActionRequest)>;
  // Called before a reader's question is answered (not while the tree itself is changing).
  using OnQuery = std::function<void()>;

  AtkTree(std::string application_name, OnAction on_action, OnQuery on_query);
  ~AtkTree();
  AtkTree(const AtkTree&) = delete;
  AtkTree& operator=(const AtkTree&) = delete;

  // The application (the root a reader starts from) and its one window.
  AtkObject* application() const { return application_; }
  AtkObject* window() const { return window_; }

  // Brings the objects in line with `tree` (whose root is the window), emitting every change.
  void apply(const a11y::AccessNode& tree, const WindowState& state);
  // Only the window moved or gained or lost the keyboard.
  void set_window_state(const WindowState& state);

  // The object of the element `id`, or null (for tests and diagnostics).
  AtkObject* find(std::string_view id) const;
  // The object that has the focus, or null.
  AtkObject* focus() const { return focus_; }

  // Implementation detail shared with the GObject glue in the .cpp file.
  struct Element;

 private:
  AtkObject* create(const a11y::AccessNode& node, const Presentation& p, const std::string& key, AtkObject* parent);
  void update(AtkObject* object, const a11y::AccessNode& node, const Presentation& p);
  void release_key(const std::string& key);
  void reconcile_children(AtkObject* parent, const std::vector<a11y::AccessNode>& nodes, Placement placement);
  void detach(AtkObject* parent, std::size_t index);
  void retire(AtkObject* object);
  std::string key_for(const a11y::AccessNode& node, const std::string& parent_key, std::size_t index);
  void find_focus(AtkObject* object, AtkObject*& wanted, AtkObject*& dialog, AtkObject*& terminal) const;
  void move_focus();

  AtkObject* application_ = nullptr;
  AtkObject* window_ = nullptr;
  AtkObject* focus_ = nullptr;
  std::unordered_map<std::string, AtkObject*> objects_;  // by key; holds one reference each
  std::unordered_map<std::string, int> used_keys_;        // during one apply
  std::optional<Rect> window_bounds_;
  WindowState window_state_;
  OnAction on_action_;
  OnQuery on_query_;
  bool quiet_ = false;  // the tree is changing itself: vfunc calls are not readers' questions

  friend struct AtkTreeAccess;
};

}  // namespace kivo::ui::atspi
