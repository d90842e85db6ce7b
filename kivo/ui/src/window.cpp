/*
 * Hosts an Application in an SDL window. Window::open configures SDL, creates the window with a
 * software renderer, reserves two custom event types and an eventfd, and installs clipboard
 * accessors. Window::run is the event loop: it waits for SDL events (with a timeout while the
 * application wants animation frames), handles quit, wake, descriptor and window events itself,
 * translates input into application events, and paints when forced, requested or a frame is due. A
 * watcher thread polls the registered descriptors plus the eventfd and posts one SDL event per
 * readable descriptor; the UI thread runs its handler and re-arms it. Wakers push the second event
 * type through a shared WakeState, so they do nothing once the window is gone.
 */
#include "kivo/ui/window.h"

#include <SDL.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "kivo/base/log.h"
#include "kivo/ui/clipboard.h"
#include "sdl_keys.h"

namespace kivo::ui {
namespace {

// About 60 frames per second: the minimum spacing run keeps between frames the application asks
// for through wants_frame.
constexpr auto kFrameInterval = std::chrono::microseconds(16667);

// Shared with every waker handed out, so a worker that wakes a window that is gone does
// nothing instead of touching it.
struct WakeState {
  std::mutex mutex;
  // Set to false by Impl's destructor under mutex; a waker checks it under the same lock before
  // pushing.
  bool open = true;
  // SDL event type pushed by wakers; open sets it to fd_event + 1.
  Uint32 event = 0;
  // Collapses many wakes into one queued event: set by the first waker, cleared by run when that
  // event arrives or by the waker when its push fails.
  std::atomic<bool> pending{false};
};

// One descriptor registered through watch_fd: it is polled on the watcher thread, and its handler
// runs on the UI thread inside run.
struct Watched {
  int fd;
  std::function<void()> handler;
  // Cleared while the UI thread still has to handle a readable report, so a
  // level-triggered descriptor is reported once, not in a loop.
  std::atomic<bool> armed{true};
};

}  // namespace

struct Window::Impl {
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* texture = nullptr;
  int texture_w = 0;
  int texture_h = 0;
  // First of two consecutive registered SDL event types; this one announces a readable descriptor,
  // with user.code holding its index in watched.
  Uint32 fd_event = 0;
  FrameBuffer frame;
  Application* app = nullptr;
  doc::Document* document = nullptr;
  double scale = 1.0;
  bool running = false;
  // Starts true so the first pass of run paints; it is set again by request_paint and by
  // size-change, expose and restore window events.
  bool force_paint = true;
  Clock::time_point last_frame;

  std::shared_ptr<WakeState> wake = std::make_shared<WakeState>();
  // unique_ptr keeps each Watched at a fixed address while the vector grows, and Watched holds an
  // atomic, which cannot be moved.
  std::vector<std::unique_ptr<Watched>> watched;
  int wake_fd = -1;  // tells the watcher to look at its descriptors again, or to stop
  std::atomic<bool> stopping{false};
  std::thread watcher;

  // Closes the wake state first, under its mutex, so a waker on another thread either finishes its
  // push before this or sees open false. The watcher is joined before the eventfd it polls is
  // closed, and SDL_Quit comes last.
  ~Impl() {
    {
      std::lock_guard lock(wake->mutex);
      wake->open = false;
    }
    stop_watcher();
    if (texture != nullptr) SDL_DestroyTexture(texture);
    if (renderer != nullptr) SDL_DestroyRenderer(renderer);
    if (window != nullptr) SDL_DestroyWindow(window);
    if (wake_fd >= 0) close(wake_fd);
    SDL_Quit();
  }

  // Adds 1 to the eventfd counter, making it readable so a blocked poll returns; the result of the
  // write is ignored.
  void wake_watcher() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_fd, &one, sizeof one);
  }

  void stop_watcher() {
    if (!watcher.joinable()) return;
    // The flag is set before the wake; otherwise the woken loop could poll again and block with
    // nothing left to wake it.
    stopping = true;
    wake_watcher();
    watcher.join();
  }

  void start_watcher() {
    // Without descriptors no thread is started, and a second call while it runs does nothing. The
    // thread reads watched without a lock, and only run starts it.
    if (watched.empty() || watcher.joinable()) return;
    watcher = std::thread([this] {
      while (!stopping) {
        // Rebuilt each pass: slot 0 is always the eventfd, and index maps the remaining slots to
        // watched positions, skipping disarmed entries. Example: three watched with #1 disarmed
        // gives fds [wake, w0, w2] and index [0, 2].
        std::vector<pollfd> fds{{wake_fd, POLLIN, 0}};
        std::vector<std::size_t> index;
        for (std::size_t i = 0; i < watched.size(); ++i) {
          if (!watched[i]->armed) continue;
          fds.push_back({watched[i]->fd, POLLIN, 0});
          index.push_back(i);
        }
        // Waits with no timeout. EINTR just retries; any other error is logged and ends the
        // thread, after which no descriptor is reported again.
        if (poll(fds.data(), fds.size(), -1) < 0) {
          if (errno == EINTR) continue;
          log_error("kivo::ui", std::string("watching descriptors failed: ") + std::strerror(errno));
          return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
          // Reads the counter back to zero so the eventfd stops being readable; the wake only
          // needs poll to return and the list to be rebuilt.
          std::uint64_t count = 0;
          [[maybe_unused]] auto n = read(wake_fd, &count, sizeof count);
        }
        for (std::size_t k = 1; k < fds.size(); ++k) {
          // Any revents, including hang-up or error, is treated as readable and reported.
          if (fds[k].revents == 0) continue;
          // Disarmed before the push, so the next poll skips it until run has called the handler
          // and re-armed it.
          watched[index[k - 1]]->armed = false;
          SDL_Event event{};
          event.type = fd_event;
          event.user.code = static_cast<Sint32>(index[k - 1]);
          if (SDL_PushEvent(&event) <= 0) {
            // A full event queue: the descriptor is still readable, so watch it again after a
            // pause instead of never telling the UI thread about it.
            watched[index[k - 1]]->armed = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }
      }
    });
  }

  // Derives scale as output pixels per window unit: an 800-wide window with 1600-pixel output
  // gives 2.0. A zero width, or a ratio that is not positive (including NaN), falls back to 1.0.
  // The frame is sized in output pixels.
  void update_scale() {
    int w = 0;
    int h = 0;
    int pw = 0;
    int ph = 0;
    SDL_GetWindowSize(window, &w, &h);
    SDL_GetRendererOutputSize(renderer, &pw, &ph);
    scale = w > 0 ? static_cast<double>(pw) / w : 1.0;
    if (!(scale > 0)) scale = 1.0;
    frame.resize(pw, ph);
  }

  EventContext context() const { return {.scale_factor = scale, .now = Clock::now(), .document = document}; }

  void paint() {
    update_scale();
    const auto now = Clock::now();
    frame.paint(*app, scale, now);
    app->clear_repaint();
    // last_frame records when this frame began; run measures the frame interval from it.
    last_frame = now;
    force_paint = false;
    // The streaming texture is recreated only when the frame size changed. If creation fails, the
    // frame is painted but not presented, and the next paint tries again because texture is still
    // null.
    if (texture == nullptr || texture_w != frame.width_px() || texture_h != frame.height_px()) {
      if (texture != nullptr) SDL_DestroyTexture(texture);
      texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, frame.width_px(),
                                  frame.height_px());
      texture_w = frame.width_px();
      texture_h = frame.height_px();
    }
    if (texture == nullptr) return;
    // Uploads the whole frame at its stride, then stretches it over the whole render target.
    SDL_UpdateTexture(texture, nullptr, frame.pixels(), frame.stride());
    SDL_RenderClear(renderer);
    SDL_RenderCopy(renderer, texture, nullptr, nullptr);
    SDL_RenderPresent(renderer);
  }

  // Maps SDL input events to application events and returns nullopt for every other type. A
  // key-down may also consume the text-input event queued right after it.
  std::optional<Event> translate(SDL_Event& e) {
    switch (e.type) {
      case SDL_MOUSEMOTION:
        return PointerMoved{{static_cast<double>(e.motion.x), static_cast<double>(e.motion.y)},
                            sdl::modifiers(SDL_GetModState())};
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP: {
        PointerButton button = PointerButton::Other;
        if (e.button.button == SDL_BUTTON_LEFT) button = PointerButton::Primary;
        if (e.button.button == SDL_BUTTON_RIGHT) button = PointerButton::Secondary;
        if (e.button.button == SDL_BUTTON_MIDDLE) button = PointerButton::Middle;
        return PointerButtonEvent{button, e.type == SDL_MOUSEBUTTONDOWN,
                                  {static_cast<double>(e.button.x), static_cast<double>(e.button.y)},
                                  sdl::modifiers(SDL_GetModState())};
      }
      case SDL_MOUSEWHEEL: {
        // Flipped-direction devices report inverted deltas; negating them gives the same sign for
        // the same physical motion. preciseX/preciseY keep fractional amounts.
        const double flip = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0 : 1.0;
        return Wheel{Wheel::Unit::Line, flip * e.wheel.preciseX, flip * e.wheel.preciseY,
                     sdl::modifiers(SDL_GetModState())};
      }
      case SDL_KEYDOWN:
      case SDL_KEYUP: {
        std::string text;
        if (e.type == SDL_KEYDOWN) {
          // SDL reports the produced text as a separate event right after the key.
          SDL_Event next;
          // Only the very next queued event is merged. It is then removed from the queue, so the
          // SDL_TEXTINPUT case below never sees it.
          if (SDL_PeepEvents(&next, 1, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1 &&
              next.type == SDL_TEXTINPUT) {
            SDL_PeepEvents(&next, 1, SDL_GETEVENT, SDL_TEXTINPUT, SDL_TEXTINPUT);
            text = next.text.text;
          }
        }
        const Uint16 mod = e.key.keysym.mod;
        return KeyEvent{.key = sdl::key_value(e.key.keysym.sym, mod, text),
                        .code = sdl::code_value(e.key.keysym.scancode),
                        .modifiers = sdl::modifiers(mod),
                        .text = text,
                        .pressed = e.type == SDL_KEYDOWN,
                        .repeat = e.key.repeat != 0};
      }
      case SDL_TEXTINPUT: {
        // Text without a key event before it (an input method committing text).
        std::string text = e.text.text;
        // Given the literal code Unidentified, with the remaining fields left at their defaults.
        return KeyEvent{.key = Key::character(text), .code = "Unidentified", .text = text};
      }
      default: return std::nullopt;
    }
  }
};

Window::Window() : impl_(std::make_unique<Impl>()) {}
Window::~Window() = default;

// Sets hints, initialises SDL video, creates the window and a software renderer, reserves the two
// user event types and the eventfd, starts text input and installs clipboard accessors. Every
// failure returns a message carrying SDL's error text or a fixed message.
std::expected<std::unique_ptr<Window>, std::string> Window::open(const WindowOptions& options) {
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  // With a display named, use it or fail: never fall back to a driver that draws
  // nowhere the user can see.
  if (std::getenv("SDL_VIDEODRIVER") == nullptr) {
    const bool x11 = std::getenv("DISPLAY") != nullptr;
    const bool wayland = std::getenv("WAYLAND_DISPLAY") != nullptr;
    // With both displays named, wayland is listed before x11; with neither, no driver hint is set
    // and SDL chooses.
    if (wayland || x11) SDL_SetHint(SDL_HINT_VIDEODRIVER, wayland && x11 ? "wayland,x11" : wayland ? "wayland" : "x11");
  }
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return std::unexpected(std::string("cannot open a window: ") + SDL_GetError());
  log_debug("kivo::ui", std::string("video driver ") + SDL_GetCurrentVideoDriver());
  std::unique_ptr<Window> window(new Window());
  auto& impl = *window->impl_;
  Uint32 flags = SDL_WINDOW_SHOWN;
  if (options.resizable) flags |= SDL_WINDOW_RESIZABLE;
  if (options.high_dpi) flags |= SDL_WINDOW_ALLOW_HIGHDPI;
  if (options.fullscreen) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
  impl.window = SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, options.width,
                                 options.height, flags);
  if (impl.window == nullptr) return std::unexpected(std::string("cannot create the window: ") + SDL_GetError());
  // The window cannot be shrunk below 360 by 420.
  SDL_SetWindowMinimumSize(impl.window, 360, 420);
  // Every frame is drawn by cairo on the CPU; the software renderer only copies it to the
  // window, which needs no GPU context (and starts fast on virtual displays).
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  impl.renderer = SDL_CreateRenderer(impl.window, -1, SDL_RENDERER_SOFTWARE);
  if (impl.renderer == nullptr) return std::unexpected(std::string("cannot create a renderer: ") + SDL_GetError());
  // fd_event marks readable descriptors and fd_event + 1 marks wakes. The failure value (Uint32)-1
  // is checked below, together with the eventfd.
  impl.fd_event = SDL_RegisterEvents(2);
  impl.wake->event = impl.fd_event + 1;
  // Non-blocking, so draining an already empty counter returns at once; close-on-exec keeps the
  // descriptor out of child processes.
  impl.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl.fd_event == static_cast<Uint32>(-1) || impl.wake_fd < 0) return std::unexpected("cannot set up the event loop");
  // Turns on SDL_TEXTINPUT events, which translate merges into key events.
  SDL_StartTextInput();
  clipboard::install({.get =
                          [] {
                            // SDL returns an allocated string that is released with SDL_free; a
                            // null result becomes an empty string.
                            char* text = SDL_GetClipboardText();
                            std::string out = text == nullptr ? "" : text;
                            SDL_free(text);
                            return out;
                          },
                      .set = [](const std::string& text) { SDL_SetClipboardText(text.c_str()); },
                      .get_primary =
                          [] {
                            // Same handling as the clipboard getter, for the primary selection.
                            char* text = SDL_GetPrimarySelectionText();
                            std::string out = text == nullptr ? "" : text;
                            SDL_free(text);
                            return out;
                          },
                      .set_primary = [](const std::string& text) { SDL_SetPrimarySelectionText(text.c_str()); }});
  return window;
}

// Only records the descriptor and handler. The watcher thread that polls watched is launched by
// run, and the handler is called on the UI thread there.
void Window::watch_fd(int fd, std::function<void()> on_readable) {
  impl_->watched.push_back(std::make_unique<Watched>());
  impl_->watched.back()->fd = fd;
  impl_->watched.back()->handler = std::move(on_readable);
}

const FrameBuffer& Window::frame() const { return impl_->frame; }
EventContext Window::context() const { return impl_->context(); }
// Only sets a flag; the paint happens in run after the current batch of events.
void Window::request_paint() { impl_->force_paint = true; }

// The callable holds the shared WakeState, not the window, so other threads can keep it after the
// window is gone. exchange lets only the first of several wakes push an event, and the lock on
// open keeps the push from racing the destructor. A failed push clears pending so a later call
// retries.
Waker Window::waker() const {
  return [state = impl_->wake] {
    if (state->pending.exchange(true)) return;
    std::lock_guard lock(state->mutex);
    if (!state->open) return;
    SDL_Event event{};
    event.type = state->event;
    if (SDL_PushEvent(&event) <= 0) state->pending = false;  // a full queue: the next wake tries again
  };
}
void Window::paint_now() { impl_->paint(); }

Point Window::screen_position() const {
  int x = 0;
  int y = 0;
  SDL_GetWindowPosition(impl_->window, &x, &y);
  return {static_cast<double>(x), static_cast<double>(y)};
}

// Only queues SDL_QUIT; run stops when it dequeues that event, after any events queued ahead of
// it.
void Window::quit() {
  SDL_Event event{};
  event.type = SDL_QUIT;
  SDL_PushEvent(&event);
}

// Runs until SDL_QUIT. Each pass waits for events, handles every queued one, calls after_events_
// and poll_background, then paints if needed. app and document are kept by pointer for the whole
// call.
void Window::run(Application& app, doc::Document* document) {
  auto& impl = *impl_;
  impl.app = &app;
  impl.document = document;
  impl.running = true;
  impl.start_watcher();
  impl.update_scale();
  impl.paint();

  while (impl.running) {
    SDL_Event event;
    bool got = false;
    // While the application animates, the wait ends when the next frame is due; an overdue frame
    // gives a zero timeout.
    if (app.wants_frame()) {
      const auto next = impl.last_frame + kFrameInterval;
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      got = SDL_WaitEventTimeout(&event, static_cast<int>(std::max<long>(wait, 0))) == 1;
    } else if (!impl.force_paint && !app.needs_repaint()) {
      got = SDL_WaitEvent(&event) == 1;
    }
    while (got) {
      if (event.type == SDL_QUIT) {
        impl.running = false;
      } else if (event.type == impl.wake->event) {
        // The wake event only has to end the wait so that the rest of the pass runs; clearing
        // pending lets the next waker push again.
        impl.wake->pending = false;
      } else if (event.type == impl.fd_event) {
        const auto index = static_cast<std::size_t>(event.user.code);
        if (index < impl.watched.size()) {
          // Calls the handler before re-arming and waking the watcher, so a descriptor the handler
          // drained is not reported again and one still readable is polled anew.
          impl.watched[index]->handler();
          impl.watched[index]->armed = true;
          impl.wake_watcher();
        }
      } else if (event.type == SDL_WINDOWEVENT) {
        switch (event.window.event) {
          case SDL_WINDOWEVENT_SIZE_CHANGED:
          case SDL_WINDOWEVENT_EXPOSED:
          case SDL_WINDOWEVENT_RESTORED: impl.force_paint = true; break;
          case SDL_WINDOWEVENT_FOCUS_GAINED:
            if (on_focus_) on_focus_(true);
            break;
          case SDL_WINDOWEVENT_FOCUS_LOST:
            if (on_focus_) on_focus_(false);
            break;
          default: break;
        }
      } else if (auto translated = impl.translate(event)) {
        app.on_event(*translated, impl.context());
      }
      // Drains everything already queued before painting, but stops at once after a quit.
      got = impl.running && SDL_PollEvent(&event) == 1;
    }
    if (!impl.running) break;
    if (after_events_) after_events_();
    app.poll_background();
    // Frames the application asks for come at most once per interval, however many input
    // events arrive in between; asked-for repaints and exposures are drawn at once.
    const bool frame_due = app.wants_frame() && Clock::now() >= impl.last_frame + kFrameInterval;
    if (impl.force_paint || app.needs_repaint() || frame_due) {
      impl.paint();
      if (after_paint_) after_paint_();
    }
  }
  // Stops the watcher thread when the loop ends rather than leaving it to the destructor.
  impl.stop_watcher();
  impl.app = nullptr;
}

}  // namespace kivo::ui
