#pragma once
// Drawing over cairo in logical pixels. One Canvas wraps one cairo context for one
// paint; the backend owns the surface behind it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kivo/ui/color.h"
#include "kivo/ui/event.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace kivo::ui {

// An opaque picture kept in the drawing backend's own pixel format: converted once from RGBA
// (a remote desktop, a decoded video frame), then drawn as often as needed. Copies share the
// pixels.
class Picture {
 public:
  // From `height` rows of `width` RGBA pixels, `stride` bytes apart; alpha is ignored. Nothing
  // when the size is not positive, the bytes are too few or memory is short.
  static std::optional<Picture> from_rgba(int width, int height, std::span<const std::uint8_t> rgba,
                                          std::size_t stride);
  // The same, reusing this picture's pixels when it is the same size and nobody else holds
  // them. False (and the picture unchanged) when the bytes are too few.
  bool assign_rgba(int width, int height, std::span<const std::uint8_t> rgba, std::size_t stride);

  int width() const { return width_; }
  int height() const { return height_; }
  // The pixel at (x, y) as 0xRRGGBB, for tests.
  std::uint32_t rgb_at(int x, int y) const;

 private:
  friend class Canvas;
  std::shared_ptr<cairo_surface_t> surface_;
  int width_ = 0;
  int height_ = 0;
};

// A vector path in logical pixels.
class Path {
 public:
  Path& move_to(double x, double y);
  Path& line_to(double x, double y);
  Path& close();

 private:
  friend class Canvas;
  enum class Op : std::uint8_t { Move, Line, Close };
  struct Step {
    Op op;
    double x;
    double y;
  };
  std::vector<Step> steps_;
};

class Canvas {
 public:
  explicit Canvas(cairo_t* cr) : cr_(cr) {}

  void fill_rect(Rect r, Color c);
  void fill_rounded(Rect r, double radius, Color c);
  // Strokes inside the rectangle so a 1 px outline stays on whole pixels.
  void stroke_rounded(Rect r, double radius, Color c, double width);
  void fill_circle(Point centre, double radius, Color c);
  void stroke_circle(Point centre, double radius, Color c, double width);
  void fill_path(const Path& path, Color c);
  void stroke_path(const Path& path, Color c, double width);
  void line(Point from, Point to, Color c, double width);
  // Draws the picture scaled to exactly `dest`: bilinear when scaled, pixel for pixel when
  // `dest` has the picture's size in device pixels.
  void draw_picture(const Picture& picture, Rect dest);

  // Clips drawing to `r` until the matching pop_clip.
  void push_clip(Rect r);
  void pop_clip();

  cairo_t* cairo() const { return cr_; }

 private:
  void set_colour(Color c);
  void rounded_path(Rect r, double radius);
  void replay(const Path& path);

  cairo_t* cr_;
};

// Restores the clip when it leaves scope.
class ClipScope {
 public:
  ClipScope(Canvas& canvas, Rect r) : canvas_(canvas) { canvas_.push_clip(r); }
  ~ClipScope() { canvas_.pop_clip(); }
  ClipScope(const ClipScope&) = delete;
  ClipScope& operator=(const ClipScope&) = delete;

 private:
  Canvas& canvas_;
};

}  // namespace kivo::ui
