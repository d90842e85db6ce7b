#include "kivo/ui/atspi_bridge.h"

#include <atk-bridge.h>
#include <atk/atk.h>
#include <atspi/atspi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "atspi_tree.h"
#include "kivo/base/log.h"
#include "kivo/sync/thread.h"
#include "kivo/ui/desktop_settings.h"

namespace kivo::ui {
namespace {

constexpr std::string_view kTarget = "kivo::a11y";
// A reader that only asks questions (and listens to no events) counts as present this long
// after its last question.
constexpr auto kQuestionsKeepTreeFor = std::chrono::seconds(10);
// How long a reader's first question waits for the UI thread to hand over a tree.
constexpr auto kFirstTreeWait = std::chrono::milliseconds(500);

std::atomic<bool> g_running{false};

}  // namespace

struct AtspiBridge::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  // UI thread → bus thread.
  std::shared_ptr<const a11y::AccessNode> tree;  // not yet applied
  std::optional<AccessWindow> window;             // not yet applied
  bool apply_scheduled = false;
  bool stopping = false;
  GMainLoop* loop = nullptr;  // while the bus thread runs it
  // Bus thread → UI thread.
  std::vector<Request> requests;
  bool tree_requested = false;
  bool finished = false;

  std::atomic<bool> wants_tree{false};
  std::atomic<bool> connected{false};
  const std::string name;
  const Waker waker;

  Shared(std::string application_name, Waker w) : name(std::move(application_name)), waker(std::move(w)) {}
};

namespace {

using Shared = AtspiBridge::Shared;
using Clock = std::chrono::steady_clock;

atspi::WindowState window_state(const AccessWindow& w) {
  return {.origin = w.origin, .scale = w.scale, .focused = w.focused};
}

// Everything that lives on the bus thread. ATK is a toolkit of one per process with global
// hooks, so the hooks find it through one pointer.
class BusSide {
 public:
  explicit BusSide(std::shared_ptr<Shared> shared)
      : shared_(std::move(shared)),
        tree_(shared_->name, [this](atspi::ActionRequest r) { ask_ui(std::move(r)); }, [this] { questioned(); }) {}

  atspi::AtkTree& tree() { return tree_; }

  // A global event listener came or went. The bridge adds its listeners when the first reader
  // registers for events and takes them all back when the last one leaves (not always every
  // one of them), so the last change says whether a reader listens. Some versions add them
  // while they start and take them back once the registry says nobody listens: what happens
  // then is judged at the first check after the start.
  void listeners_changed(int delta) {
    listening_ = delta > 0;
    if (starting_) return;
    if (listening_) {
      reader_here();
    } else {
      // The questions of the reader that left were its own; one that only asks comes back.
      last_question_ = {};
      check();
    }
  }

  void started() { starting_ = false; }

  // Applies what the UI thread handed over since the last time.
  void apply_pending() {
    std::shared_ptr<const a11y::AccessNode> tree;
    std::optional<AccessWindow> window;
    {
      std::lock_guard lock(shared_->mutex);
      tree = std::move(shared_->tree);
      shared_->tree.reset();
      window = shared_->window;
      shared_->window.reset();
      shared_->apply_scheduled = false;
    }
    if (window) window_ = *window;
    if (tree) {
      tree_.apply(*tree, window_state(window_));
    } else if (window) {
      tree_.set_window_state(window_state(window_));
    }
  }

  // Every few seconds: listeners that outlived the start belong to a reader; a reader that
  // neither listens nor asks any more is gone.
  void check() {
    if (listening_) {
      reader_here();
    } else if (shared_->wants_tree && Clock::now() - last_question_ > kQuestionsKeepTreeFor) {
      shared_->wants_tree = false;
      log_info(kTarget, "no screen reader reads the window any more");
    }
  }

 private:
  void reader_here() {
    if (shared_->wants_tree.exchange(true)) return;
    log_info(kTarget, "a screen reader reads the window");
    ask_for_tree();
  }

  void ask_for_tree() {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->tree_requested = true;
    }
    shared_->waker();
  }

  void ask_ui(atspi::ActionRequest request) {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->requests.push_back({std::move(request.id), std::move(request.action)});
    }
    shared_->waker();
  }

  // A reader asked something. When nobody was reading, the tree here may be old or empty: the
  // question waits (briefly) for the UI thread's current tree, then is answered from it.
  void questioned() {
    if (starting_) return;  // the bridge itself, finding its way around
    last_question_ = Clock::now();
    if (shared_->wants_tree) return;
    reader_here();
    {
      std::unique_lock lock(shared_->mutex);
      shared_->changed.wait_for(lock, kFirstTreeWait, [&] { return shared_->tree != nullptr || shared_->stopping; });
    }
    apply_pending();
  }

  std::shared_ptr<Shared> shared_;
  atspi::AtkTree tree_;
  AccessWindow window_;
  bool listening_ = false;
  bool starting_ = true;
  Clock::time_point last_question_;
};

BusSide* g_side = nullptr;

// The global event listeners ATK leaves to its toolkit: "Toolkit:Type:signal" names become
// emission hooks on that type's signal. Window events without a type are declined, so the
// bridge listens to the AtkWindow signals of our window object instead.
struct Listener {
  guint signal;
  gulong hook;
};
std::map<guint, Listener> g_listeners;
guint g_next_listener = 0;

guint add_global_event_listener(GSignalEmissionHook listener, const gchar* event_type) {
  gchar** parts = g_strsplit(event_type, ":", 3);
  guint id = 0;
  if (g_strv_length(parts) == 3) {
    const GType type = g_type_from_name(parts[1]);
    if (type != 0) {
      // Signals of an interface exist once its default vtable does.
      if (G_TYPE_IS_INTERFACE(type)) g_type_default_interface_ref(type);
      if (G_TYPE_IS_CLASSED(type)) g_type_class_ref(type);
      const guint signal = g_signal_lookup(parts[2], type);
      if (signal != 0) {
        const gulong hook = g_signal_add_emission_hook(signal, 0, listener, g_strdup(event_type), g_free);
        id = ++g_next_listener;
        g_listeners[id] = {signal, hook};
      }
    }
  }
  g_strfreev(parts);
  if (id != 0 && g_side != nullptr) g_side->listeners_changed(+1);
  return id;
}

void remove_global_event_listener(guint id) {
  const auto it = g_listeners.find(id);
  if (it == g_listeners.end()) return;
  g_signal_remove_emission_hook(it->second.signal, it->second.hook);
  g_listeners.erase(it);
  if (g_side != nullptr) g_side->listeners_changed(-1);
}

AtkObject* get_root() { return g_side != nullptr ? g_side->tree().application() : nullptr; }
const gchar* get_toolkit_name() { return "Kivo"; }
const gchar* get_toolkit_version() { return "1.0"; }

void install_toolkit_hooks() {
  auto* util = ATK_UTIL_CLASS(g_type_class_ref(ATK_TYPE_UTIL));
  util->add_global_event_listener = add_global_event_listener;
  util->remove_global_event_listener = remove_global_event_listener;
  util->get_root = get_root;
  util->get_toolkit_name = get_toolkit_name;
  util->get_toolkit_version = get_toolkit_version;
}

std::optional<std::string> missing_bus() {
  if (const char* off = std::getenv("NO_AT_BRIDGE"); off != nullptr && std::string_view(off) == "1") {
    return "turned off by NO_AT_BRIDGE";
  }
  if (std::getenv("AT_SPI_BUS_ADDRESS") != nullptr || session_bus_known()) return std::nullopt;
  return "no session bus";
}

// The accessibility libraries report their troubles as GLib warnings. The first one says why
// the bus could not be reached; the bridge logs it in its own one line.
std::mutex g_warning_mutex;
std::string g_first_warning;

void capture_warning(const gchar* domain, GLogLevelFlags /*level*/, const gchar* message, gpointer /*data*/) {
  std::lock_guard lock(g_warning_mutex);
  if (g_first_warning.empty() && message != nullptr) g_first_warning = message;
  log_debug(kTarget, std::string(domain != nullptr ? domain : "") + ": " + (message != nullptr ? message : ""));
}

void capture_library_warnings() {
  for (const char* domain : {"dbind", "atk-bridge", "Atk", "atspi"}) {
    g_log_set_handler(domain, GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                      capture_warning, nullptr);
  }
}

void finish(Shared& shared) {
  {
    std::lock_guard lock(shared.mutex);
    shared.finished = true;
  }
  shared.changed.notify_all();
}

void run(std::shared_ptr<Shared> shared) {
  if (const auto missing = missing_bus()) {
    log_info(kTarget, "screen readers cannot reach this window: " + *missing);
    finish(*shared);
    return;
  }
  capture_library_warnings();
  const auto unreachable = [&] {
    std::string why;
    {
      std::lock_guard lock(g_warning_mutex);
      why = g_first_warning.empty() ? "no accessibility bus" : g_first_warning;
    }
    log_info(kTarget, "screen readers cannot reach this window: " + why);
  };
  // The bridge finds the accessibility bus the same way (and keeps this connection); looking
  // first spares its failed start, which leaves part of its state behind.
  if (atspi_get_a11y_bus() == nullptr) {
    unreachable();
    finish(*shared);
    return;
  }
  install_toolkit_hooks();
  auto side = std::make_unique<BusSide>(shared);
  g_side = side.get();
  if (atk_bridge_adaptor_init(nullptr, nullptr) != 0) {
    unreachable();
    g_side = nullptr;
    side.reset();
    finish(*shared);
    return;
  }
  side->started();
  shared->connected = true;
  log_debug(kTarget, "on the accessibility bus");
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  const guint checks = g_timeout_add_seconds(
      2,
      [](gpointer) -> gboolean {
        if (g_side != nullptr) g_side->check();
        return G_SOURCE_CONTINUE;
      },
      nullptr);
  bool stopping = false;
  {
    std::lock_guard lock(shared->mutex);
    shared->loop = loop;
    stopping = shared->stopping;
  }
  if (!stopping) g_main_loop_run(loop);
  {
    std::lock_guard lock(shared->mutex);
    shared->loop = nullptr;
  }
  g_source_remove(checks);
  g_main_loop_unref(loop);
  atk_bridge_adaptor_cleanup();
  shared->connected = false;
  shared->wants_tree = false;
  g_side = nullptr;
  side.reset();
  finish(*shared);
}

// Runs `body` on the bus thread, in its loop.
void on_bus_thread(GSourceFunc body, gpointer data) {
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, body, data, nullptr);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

gboolean apply_on_bus(gpointer /*data*/) {
  if (g_side != nullptr) g_side->apply_pending();
  return G_SOURCE_REMOVE;
}

gboolean quit_on_bus(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

void schedule_apply(Shared& shared) {
  bool schedule = false;
  {
    std::lock_guard lock(shared.mutex);
    schedule = !shared.apply_scheduled && !shared.stopping;
    shared.apply_scheduled = true;
  }
  shared.changed.notify_all();
  if (schedule) on_bus_thread(apply_on_bus, nullptr);
}

bool same_bounds(const std::optional<Rect>& a, const std::optional<Rect>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->x == b->x && a->y == b->y && a->w == b->w && a->h == b->h);
}

}  // namespace

bool same_tree(const a11y::AccessNode& a, const a11y::AccessNode& b) {
  if (a.id != b.id || a.role != b.role || a.label != b.label || a.value != b.value ||
      a.description != b.description || a.selected != b.selected || a.focused != b.focused ||
      a.caret != b.caret || a.actions != b.actions || !same_bounds(a.bounds, b.bounds) ||
      a.children.size() != b.children.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.children.size(); ++i) {
    if (!same_tree(a.children[i], b.children[i])) return false;
  }
  return true;
}

std::unique_ptr<AtspiBridge> AtspiBridge::start(std::string application_name, Waker waker) {
  if (g_running.exchange(true)) return nullptr;
  auto shared = std::make_shared<Shared>(std::move(application_name), std::move(waker));
  auto spawned = sync::spawn_detached("kivo-a11y", [shared] { run(shared); });
  if (!spawned) {
    log_warn(kTarget, "screen readers cannot reach this window: " + spawned.error());
    g_running = false;
    return nullptr;
  }
  return std::unique_ptr<AtspiBridge>(new AtspiBridge(std::move(shared)));
}

AtspiBridge::~AtspiBridge() {
  GMainLoop* loop = nullptr;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    if (shared_->loop != nullptr) loop = g_main_loop_ref(shared_->loop);
  }
  shared_->changed.notify_all();
  // Either the bus thread sees `stopping` before it runs its loop, or the loop is there to be
  // quit from inside (where the bridge's cleanup then happens, on the bus thread).
  if (loop != nullptr) {
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, quit_on_bus, loop, [](gpointer l) { g_main_loop_unref(static_cast<GMainLoop*>(l)); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  }
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait_for(lock, std::chrono::seconds(2), [&] { return shared_->finished; });
  if (shared_->finished) g_running = false;
}

bool AtspiBridge::wants_tree() const { return shared_->wants_tree.load(std::memory_order_relaxed); }

bool AtspiBridge::connected() const { return shared_->connected; }

void AtspiBridge::publish(a11y::AccessNode tree, const AccessWindow& window) {
  if (last_ != nullptr && window == last_window_ && same_tree(*last_, tree)) return;
  last_ = std::make_shared<const a11y::AccessNode>(std::move(tree));
  last_window_ = window;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->tree = last_;
    shared_->window = window;
  }
  schedule_apply(*shared_);
}

void AtspiBridge::set_window(const AccessWindow& window) {
  if (window == last_window_) return;
  last_window_ = window;
  if (!wants_tree()) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->window = window;
  }
  schedule_apply(*shared_);
}

bool AtspiBridge::take_tree_request() {
  std::lock_guard lock(shared_->mutex);
  const bool requested = shared_->tree_requested;
  shared_->tree_requested = false;
  // A reader that arrives anew wants the whole tree, not only what changed since long ago.
  if (requested) last_.reset();
  return requested;
}

std::vector<AtspiBridge::Request> AtspiBridge::take_requests() {
  std::lock_guard lock(shared_->mutex);
  return std::exchange(shared_->requests, {});
}

}  // namespace kivo::ui
