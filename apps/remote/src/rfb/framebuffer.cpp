/*
 * Implements the reference-counted pixel block and the copy-on-write framebuffer built on it. Each
 * SharedPixels copy adds one to the block's count and each release takes one away; the holder that
 * brings it to zero deletes the block. RfbFramebuffer::writable_pixels clones the block first when
 * the count is above one, so readers holding older copies keep their bytes.
 */
#include "rfb/framebuffer.h"

#include <cstring>
#include <utility>

namespace remote::rfb {

SharedPixels SharedPixels::zeroed(std::size_t size) {
  SharedPixels pixels;
  pixels.block_ = new Block;
  pixels.block_->size = size;
  // make_unique of an array value-initialises it, so every pixel byte starts at zero.
  pixels.block_->bytes = std::make_unique<std::uint8_t[]>(size);
  return pixels;
}

SharedPixels::SharedPixels(const SharedPixels& other) noexcept : block_(other.block_) {
  // Relaxed order is enough here: the source still holds a reference, so the block cannot be freed
  // meanwhile.
  if (block_ != nullptr) block_->refs.fetch_add(1, std::memory_order_relaxed);
}

SharedPixels& SharedPixels::operator=(const SharedPixels& other) noexcept {
  if (this != &other) {
    // Copy then swap: the temporary's destructor releases the block this object held before.
    SharedPixels copy(other);
    std::swap(block_, copy.block_);
  }
  return *this;
}

SharedPixels::SharedPixels(SharedPixels&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}

SharedPixels& SharedPixels::operator=(SharedPixels&& other) noexcept {
  if (this != &other) {
    release();
    block_ = std::exchange(other.block_, nullptr);
  }
  return *this;
}

SharedPixels::~SharedPixels() { release(); }

void SharedPixels::release() noexcept {
  // The acq_rel decrement orders every holder's accesses before the delete done by whichever
  // holder reaches zero.
  if (block_ != nullptr && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
  block_ = nullptr;
}

SharedPixels SharedPixels::clone() const {
  SharedPixels copy;
  copy.block_ = new Block;
  copy.block_->size = size();
  // Left uninitialised because memcpy overwrites every byte; the new block's count starts at 1, so
  // the copy is unique.
  copy.block_->bytes = std::make_unique_for_overwrite<std::uint8_t[]>(size());
  if (size() > 0) std::memcpy(copy.block_->bytes.get(), data(), size());
  return copy;
}

RfbFramebuffer RfbFramebuffer::create(std::uint16_t width, std::uint16_t height) {
  RfbFramebuffer framebuffer;
  framebuffer.width_ = width;
  framebuffer.height_ = height;
  // Computed in size_t, e.g. 1920 × 1080 × 4 gives 8,294,400 bytes.
  framebuffer.pixels_ = SharedPixels::zeroed(std::size_t{width} * height * 4);
  return framebuffer;
}

std::span<std::uint8_t> RfbFramebuffer::writable_pixels() {
  // An empty buffer has no block to write through, so an empty span is returned instead of calling
  // mutable_data.
  if (pixels_.size() == 0) return {};
  if (!pixels_.unique()) pixels_ = pixels_.clone();
  return {pixels_.mutable_data(), pixels_.size()};
}

}  // namespace remote::rfb
