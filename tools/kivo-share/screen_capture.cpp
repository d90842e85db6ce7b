/*
 * Opens an X connection, checks the screen's depth and the MIT-SHM extension, and sets up one
 * System V shared memory segment that the server attaches to. capture then asks the server to
 * write the root window into that segment and converts it to RGBA. State owns every resource, and
 * its destructor releases whatever open got to, so each early return in open cleans up by dropping
 * the State. open must succeed before capture, and each capture overwrites the same segment.
 */
#include "screen_capture.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdlib>

namespace kivo_share {

// Each field starts at a value that the destructor reads as "not acquired", and open fills them in
// one by one.
struct ScreenCapture::State {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  std::uint8_t depth = 0;
  xcb_shm_seg_t segment = 0;
  int shm_id = -1;
  std::uint8_t* pixels = nullptr;
  bool attached = false;

  // Releases in reverse order of acquisition: the server's attachment, this process's mapping, the
  // segment id, then the connection. The id is still set only when open failed before removing it.
  ~State() {
    if (attached) xcb_shm_detach(connection, segment);
    if (pixels != nullptr) shmdt(pixels);
    if (shm_id >= 0) shmctl(shm_id, IPC_RMID, nullptr);
    if (connection != nullptr) xcb_disconnect(connection);
  }
};

ScreenCapture::ScreenCapture(std::unique_ptr<State> state) : state_(std::move(state)) {}
ScreenCapture::~ScreenCapture() = default;

std::expected<std::unique_ptr<ScreenCapture>, std::string> ScreenCapture::open(const std::string& display) {
  auto state = std::make_unique<State>();
  int screen_number = 0;
  state->connection = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number);
  if (xcb_connection_has_error(state->connection) != 0) {
    return std::unexpected("cannot open the X display " + (display.empty() ? std::string("$DISPLAY") : display));
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(state->connection));
  // xcb_connect's screen_number picks the screen, and rem counts the screens left, so a number
  // past the end leaves rem at 0.
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return std::unexpected(std::string("the X display has no such screen"));
  const xcb_screen_t* screen = screens.data;
  state->root = screen->root;
  state->depth = screen->root_depth;
  if (state->depth != 24 && state->depth != 32) {
    return std::unexpected("the X screen has depth " + std::to_string(state->depth) + "; only 24 and 32 are shared");
  }

  xcb_shm_query_version_reply_t* version =
      xcb_shm_query_version_reply(state->connection, xcb_shm_query_version(state->connection), nullptr);
  if (version == nullptr) return std::unexpected(std::string("the X server has no MIT-SHM extension"));
  std::free(version);

  // Each odd side loses its last column or row, so 1367×769 becomes 1366×768.
  const std::uint32_t width = screen->width_in_pixels & ~1u;
  const std::uint32_t height = screen->height_in_pixels & ~1u;
  // Four bytes a pixel over the full, uncut screen, so the segment is at least as big as any
  // picture of the cut size.
  const std::size_t bytes = std::size_t{screen->width_in_pixels} * screen->height_in_pixels * 4;
  // IPC_PRIVATE always makes a new segment, and 0600 limits it to this user.
  state->shm_id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (state->shm_id < 0) return std::unexpected(std::string("cannot create shared memory for the screen"));
  void* address = shmat(state->shm_id, nullptr, 0);
  // shmat reports failure as (void*)-1, not as a null pointer.
  if (address == reinterpret_cast<void*>(-1)) return std::unexpected(std::string("cannot map the screen's memory"));
  state->pixels = static_cast<std::uint8_t*>(address);
  state->segment = xcb_generate_id(state->connection);
  xcb_generic_error_t* error = xcb_request_check(
      state->connection,
      xcb_shm_attach_checked(state->connection, state->segment, static_cast<std::uint32_t>(state->shm_id), 0));
  if (error != nullptr) {
    std::free(error);
    return std::unexpected(std::string("the X server cannot share memory with this process"));
  }
  state->attached = true;
  // Both sides have it mapped: the segment goes away with the last of them.
  shmctl(state->shm_id, IPC_RMID, nullptr);
  // Cleared so that the destructor does not remove the segment a second time.
  state->shm_id = -1;

  // The constructor is private, so the object is built with new rather than make_unique.
  std::unique_ptr<ScreenCapture> capture(new ScreenCapture(std::move(state)));
  capture->width_ = width;
  capture->height_ = height;
  return capture;
}

// Asks for the cut area of the root window with all planes (~0u), written into the segment at
// offset 0, and waits for the reply before it reads the segment.
std::expected<void, std::string> ScreenCapture::capture(std::vector<std::uint8_t>& rgba) {
  State& s = *state_;
  xcb_generic_error_t* error = nullptr;
  xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(
      s.connection,
      xcb_shm_get_image(s.connection, s.root, 0, 0, static_cast<std::uint16_t>(width_),
                        static_cast<std::uint16_t>(height_), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, s.segment, 0),
      &error);
  // On failure xcb gives a null reply and may fill error; passing a null pointer to free does
  // nothing.
  if (reply == nullptr) {
    std::free(error);
    return std::unexpected(std::string("the X server did not give a picture of the screen"));
  }
  std::free(reply);
  // Depth 24 and 32 pictures are 32 bits a pixel, blue first in memory.
  rgba.resize(std::size_t{width_} * height_ * 4);
  const std::uint8_t* from = s.pixels;
  std::uint8_t* to = rgba.data();
  // Pixel i sits at byte 4·i in both buffers. Blue and red swap places, and alpha is set opaque
  // because the fourth source byte is never read.
  for (std::size_t i = 0, n = std::size_t{width_} * height_; i < n; ++i, from += 4, to += 4) {
    to[0] = from[2];
    to[1] = from[1];
    to[2] = from[0];
    to[3] = 255;
  }
  return {};
}

}  // namespace kivo_share
