/*
 * Wraps a cairo context so widgets can draw rectangles, rounded rectangles, circles, lines,
 * recorded paths and pictures. Each drawing call sets the colour, starts a fresh path on the
 * shared context and fills or strokes it, so no path carries over from one call to the next. Calls
 * with a non-positive size or width, or a fully transparent colour, return before touching the
 * context. Path only records steps, which Canvas replays into cairo when they are drawn. Picture
 * holds pixels in a cairo RGB24 surface converted from caller RGBA rows, and push_clip and
 * pop_clip must come in matching pairs because they wrap a cairo save and restore.
 */
#include "kivo/ui/canvas.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace kivo::ui {

// Each builder call appends one step and returns the path so calls can chain; nothing reaches
// cairo until Canvas::replay.
Path& Path::move_to(double x, double y) {
  steps_.push_back({Op::Move, x, y});
  return *this;
}

Path& Path::line_to(double x, double y) {
  steps_.push_back({Op::Line, x, y});
  return *this;
}

Path& Path::close() {
  steps_.push_back({Op::Close, 0, 0});
  return *this;
}

void Canvas::set_colour(Color c) { cairo_set_source_rgba(cr_, c.r, c.g, c.b, c.a); }

// Clamping to half the shorter side keeps the corner arcs from overlapping: a 100×40 rect with
// radius 30 gets radius 20, so its short sides become half circles. A negative radius becomes zero
// and takes the plain rectangle branch.
void Canvas::rounded_path(Rect r, double radius) {
  radius = std::clamp(radius, 0.0, std::min(r.w, r.h) / 2);
  cairo_new_path(cr_);
  if (radius <= 0) {
    cairo_rectangle(cr_, r.x, r.y, r.w, r.h);
    return;
  }
  constexpr double kQuarter = std::numbers::pi / 2;
  // Corners are traced clockwise in cairo's y-down space from the top-right, one quarter turn
  // each; cairo joins consecutive arcs with straight segments, which form the four edges.
  cairo_arc(cr_, r.x + r.w - radius, r.y + radius, radius, -kQuarter, 0);
  cairo_arc(cr_, r.x + r.w - radius, r.y + r.h - radius, radius, 0, kQuarter);
  cairo_arc(cr_, r.x + radius, r.y + r.h - radius, radius, kQuarter, 2 * kQuarter);
  cairo_arc(cr_, r.x + radius, r.y + radius, radius, 2 * kQuarter, 3 * kQuarter);
  cairo_close_path(cr_);
}

void Canvas::replay(const Path& path) {
  // A new path is started so steps left from an earlier drawing call are not filled or stroked
  // with this one.
  cairo_new_path(cr_);
  for (const auto& step : path.steps_) {
    switch (step.op) {
      case Path::Op::Move: cairo_move_to(cr_, step.x, step.y); break;
      case Path::Op::Line: cairo_line_to(cr_, step.x, step.y); break;
      case Path::Op::Close: cairo_close_path(cr_); break;
    }
  }
}

void Canvas::fill_rect(Rect r, Color c) {
  if (r.w <= 0 || r.h <= 0 || c.a <= 0) return;
  set_colour(c);
  cairo_new_path(cr_);
  cairo_rectangle(cr_, r.x, r.y, r.w, r.h);
  cairo_fill(cr_);
}

void Canvas::fill_rounded(Rect r, double radius, Color c) {
  if (r.w <= 0 || r.h <= 0 || c.a <= 0) return;
  set_colour(c);
  rounded_path(r, radius);
  cairo_fill(cr_);
}

void Canvas::stroke_rounded(Rect r, double radius, Color c, double width) {
  if (r.w <= 0 || r.h <= 0 || c.a <= 0 || width <= 0) return;
  // A stroke is centred on its path, so the path is inset by half the width to keep all ink inside
  // r: width 2 on {0,0,10,10} strokes the path {1,1,8,8} and paints 0 to 10. The radius shrinks by
  // the same inset so the outer edge keeps the requested curve.
  const double inset = width / 2;
  set_colour(c);
  rounded_path({r.x + inset, r.y + inset, r.w - width, r.h - width}, std::max(radius - inset, 0.0));
  cairo_set_line_width(cr_, width);
  cairo_stroke(cr_);
}

void Canvas::fill_circle(Point centre, double radius, Color c) {
  if (radius <= 0 || c.a <= 0) return;
  set_colour(c);
  cairo_new_path(cr_);
  cairo_arc(cr_, centre.x, centre.y, radius, 0, 2 * std::numbers::pi);
  cairo_fill(cr_);
}

void Canvas::stroke_circle(Point centre, double radius, Color c, double width) {
  if (radius <= 0 || c.a <= 0 || width <= 0) return;
  set_colour(c);
  cairo_new_path(cr_);
  cairo_arc(cr_, centre.x, centre.y, radius, 0, 2 * std::numbers::pi);
  cairo_set_line_width(cr_, width);
  cairo_stroke(cr_);
}

void Canvas::fill_path(const Path& path, Color c) {
  if (c.a <= 0) return;
  set_colour(c);
  replay(path);
  cairo_fill(cr_);
}

void Canvas::stroke_path(const Path& path, Color c, double width) {
  if (c.a <= 0 || width <= 0) return;
  set_colour(c);
  replay(path);
  cairo_set_line_width(cr_, width);
  // Round joins replace the pointed mitre corners cairo would otherwise draw where segments of the
  // path meet.
  cairo_set_line_join(cr_, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(cr_);
}

void Canvas::line(Point from, Point to, Color c, double width) {
  if (c.a <= 0 || width <= 0) return;
  set_colour(c);
  cairo_new_path(cr_);
  cairo_move_to(cr_, from.x, from.y);
  cairo_line_to(cr_, to.x, to.y);
  cairo_set_line_width(cr_, width);
  // Butt caps end the stroke exactly at from and to, with nothing added past either end.
  cairo_set_line_cap(cr_, CAIRO_LINE_CAP_BUTT);
  cairo_stroke(cr_);
}

namespace {

// RGBA bytes to cairo's RGB24 (native-endian 0x00RRGGBB). Written on whole words so the
// compiler turns it into a few vector shuffles.
void rgba_to_xrgb(const std::uint8_t* src, std::uint32_t* dst, int count) {
  // Per pixel, green stays in bits 8 to 15, red moves from the low byte up to bits 16 to 23, blue
  // moves from bits 16 to 23 down to the low byte, and alpha is dropped since RGB24 ignores the
  // top byte.
  for (int x = 0; x < count; ++x) {
    std::uint32_t p;
    std::memcpy(&p, src + 4 * static_cast<std::ptrdiff_t>(x), 4);  // 0xAABBGGRR
    dst[x] = (p & 0x0000ff00u) | ((p & 0x000000ffu) << 16) | ((p >> 16) & 0x000000ffu);
  }
}

}  // namespace

std::optional<Picture> Picture::from_rgba(int width, int height, std::span<const std::uint8_t> rgba,
                                          std::size_t stride) {
  Picture picture;
  // Returns nullopt whenever assign_rgba rejects the size, stride or buffer, or cairo cannot make
  // the surface.
  if (!picture.assign_rgba(width, height, rgba, stride)) return std::nullopt;
  return picture;
}

bool Picture::assign_rgba(int width, int height, std::span<const std::uint8_t> rgba, std::size_t stride) {
  if (width <= 0 || height <= 0 || stride < static_cast<std::size_t>(width) * 4) return false;
  // The last row only has to reach width*4 bytes, not a full stride: 3 rows, stride 64, width 10
  // need 64*2+40 = 168 bytes rather than 192.
  if (rgba.size() < stride * static_cast<std::size_t>(height - 1) + static_cast<std::size_t>(width) * 4) return false;
  // The surface is rewritten in place only when it exists, has the same size and no other Picture
  // shares it; a shared one is replaced, so earlier copies keep their pixels.
  if (!surface_ || width_ != width || height_ != height || surface_.use_count() > 1) {
    cairo_surface_t* made = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    if (cairo_surface_status(made) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(made);
      return false;
    }
    surface_.reset(made, cairo_surface_destroy);
    width_ = width;
    height_ = height;
  }
  // Flushing before writing the raw data and marking it dirty afterwards keeps cairo's view of the
  // surface in step with the bytes changed behind its back.
  cairo_surface_flush(surface_.get());
  unsigned char* data = cairo_image_surface_get_data(surface_.get());
  // Cairo picks its own row stride, which can differ from the caller's, so each row is addressed
  // separately on both sides.
  const auto out_stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface_.get()));
  for (int y = 0; y < height; ++y) {
    rgba_to_xrgb(rgba.data() + stride * static_cast<std::size_t>(y),
                 reinterpret_cast<std::uint32_t*>(data + out_stride * static_cast<std::size_t>(y)), width);
  }
  cairo_surface_mark_dirty(surface_.get());
  return true;
}

std::uint32_t Picture::rgb_at(int x, int y) const {
  // Outside the picture, or with no surface, the result is 0, the same value as a black pixel.
  if (!surface_ || x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
  const unsigned char* data = cairo_image_surface_get_data(surface_.get());
  const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface_.get()));
  std::uint32_t p;
  std::memcpy(&p, data + stride * static_cast<std::size_t>(y) + 4 * static_cast<std::size_t>(x), 4);
  return p & 0x00ffffffu;
}

// Scales the picture to fill dest exactly, for example a 200×100 picture in a 400×100 rect gets
// scale 2 by 1. The clip keeps the padded edges from painting past dest, and save and restore undo
// the clip, transform, source and operator.
void Canvas::draw_picture(const Picture& picture, Rect dest) {
  if (!picture.surface_ || dest.w <= 0 || dest.h <= 0) return;
  cairo_save(cr_);
  cairo_new_path(cr_);
  cairo_rectangle(cr_, dest.x, dest.y, dest.w, dest.h);
  cairo_clip(cr_);
  cairo_translate(cr_, dest.x, dest.y);
  cairo_scale(cr_, dest.w / picture.width(), dest.h / picture.height());
  cairo_set_source_surface(cr_, picture.surface_.get(), 0, 0);
  // Pixel for pixel needs no filter; anything else is smoothed.
  double sx = 1;
  double sy = 1;
  // Converting a unit distance to device space includes any transform already on the context, so
  // exact holds only when one picture pixel lands on one device pixel.
  cairo_user_to_device_distance(cr_, &sx, &sy);
  const bool exact = std::abs(sx - 1) < 1e-9 && std::abs(sy - 1) < 1e-9;
  cairo_pattern_set_filter(cairo_get_source(cr_), exact ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_BILINEAR);
  // PAD repeats edge pixels so smoothing at the border does not blend in empty space outside the
  // image.
  cairo_pattern_set_extend(cairo_get_source(cr_), CAIRO_EXTEND_PAD);
  // SOURCE writes the picture over dest instead of blending with what was drawn there.
  cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr_);
  cairo_restore(cr_);
}

void Canvas::push_clip(Rect r) {
  cairo_save(cr_);
  cairo_new_path(cr_);
  // Negative sizes become an empty clip, hiding everything drawn until the matching pop_clip.
  cairo_rectangle(cr_, r.x, r.y, std::max(r.w, 0.0), std::max(r.h, 0.0));
  cairo_clip(cr_);
}

void Canvas::pop_clip() { cairo_restore(cr_); }

}  // namespace kivo::ui
