#pragma once
// Pictures of an X11 screen through MIT-SHM: the server writes each picture straight into
// memory shared with this process, so a capture costs one copy on the server's side.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kivo_share {

class ScreenCapture {
 public:
  // The first screen of `display` (empty: $DISPLAY). Sides are cut to even numbers, as the
  // encoder needs.
  [[nodiscard]] static std::expected<std::unique_ptr<ScreenCapture>, std::string> open(const std::string& display);
  ~ScreenCapture();

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // Captures the screen into `rgba` (width × height × 4, rows top to bottom).
  [[nodiscard]] std::expected<void, std::string> capture(std::vector<std::uint8_t>& rgba);

  struct State;

 private:
  explicit ScreenCapture(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

}  // namespace kivo_share
