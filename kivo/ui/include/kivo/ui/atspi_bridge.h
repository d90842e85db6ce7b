#pragma once
// Screen readers read the window: the application's access tree published on the desktop's
// accessibility bus (AT-SPI, through ATK and its bridge).
//
// The bus is served by a thread of the bridge's own, which answers readers from its copy of the
// last tree it was handed and never touches the application. The UI thread builds a tree only
// while a reader is there (wants_tree), hands it over after a paint, and performs the semantic
// actions readers ask for (take_requests) when the bridge wakes it. Without a bus the bridge
// logs one line and stays idle; nothing waits for it.

#include <memory>
#include <string>
#include <vector>

#include "kivo/ui/a11y.h"
#include "kivo/ui/application.h"
#include "kivo/ui/event.h"

namespace kivo::ui {

// Where the window is on the screen and whether it has the keyboard.
struct AccessWindow {
  Point origin;        // top-left corner, in screen pixels
  double scale = 1.0;  // device pixels per logical pixel
  bool focused = false;
  friend bool operator==(const AccessWindow&, const AccessWindow&) = default;
};

class AtspiBridge {
 public:
  struct Request {
    std::string id;
    a11y::SemanticAction action;
  };

  // Starts connecting to the bus on the bridge's thread and returns at once; `waker` wakes
  // the UI thread when a reader asks for something. Null when a bridge already runs in this
  // process (the accessibility toolkit is one per process).
  static std::unique_ptr<AtspiBridge> start(std::string application_name, Waker waker);
  // Leaves the bus; waits briefly for the bridge's thread to finish.
  ~AtspiBridge();
  AtspiBridge(const AtspiBridge&) = delete;
  AtspiBridge& operator=(const AtspiBridge&) = delete;

  // Whether a reader is there, so that a tree is worth building after a paint.
  bool wants_tree() const;
  // Hands over the tree of the last paint; nothing is kept when it did not change.
  void publish(a11y::AccessNode tree, const AccessWindow& window);
  // The window moved, or gained or lost the keyboard, without a new tree.
  void set_window(const AccessWindow& window);
  // Whether a reader arrived and is waiting for a tree since the last call.
  bool take_tree_request();
  // The semantic actions readers asked for, oldest first.
  std::vector<Request> take_requests();
  // Whether the bridge is on the bus (false until it got there).
  bool connected() const;

  struct Shared;

 private:
  explicit AtspiBridge(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const a11y::AccessNode> last_;
  AccessWindow last_window_;
};

// Whether two trees read the same (ids, roles, texts, states, actions, bounds, children).
bool same_tree(const a11y::AccessNode& a, const a11y::AccessNode& b);

}  // namespace kivo::ui
