#pragma once
// The client's image of the remote screen: RGBA rows with no padding, a generation that
// counts applied updates, and a pixel buffer shared by reference with readers. Copies of a
// framebuffer share the buffer; writing through writable_pixels() first copies it when
// anyone else still holds it, so a published copy never changes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace remote::rfb {

// Reference-counted bytes. The count is read with acquire ordering, so a writer that finds
// itself the only holder also sees every read the other holders made before letting go.
class SharedPixels {
 public:
  SharedPixels() = default;
  static SharedPixels zeroed(std::size_t size);
  SharedPixels(const SharedPixels& other) noexcept;
  SharedPixels& operator=(const SharedPixels& other) noexcept;
  SharedPixels(SharedPixels&& other) noexcept;
  SharedPixels& operator=(SharedPixels&& other) noexcept;
  ~SharedPixels();

  std::size_t size() const { return block_ != nullptr ? block_->size : 0; }
  const std::uint8_t* data() const { return block_ != nullptr ? block_->bytes.get() : nullptr; }
  bool unique() const { return block_ != nullptr && block_->refs.load(std::memory_order_acquire) == 1; }
  // A new buffer holding the same bytes.
  SharedPixels clone() const;
  // Only for the sole holder.
  std::uint8_t* mutable_data() { return block_->bytes.get(); }

 private:
  struct Block {
    std::atomic<std::uint32_t> refs{1};
    std::size_t size = 0;
    std::unique_ptr<std::uint8_t[]> bytes;
  };
  void release() noexcept;
  Block* block_ = nullptr;
};

class RfbFramebuffer {
 public:
  RfbFramebuffer() = default;
  // All pixels transparent black, generation 0.
  static RfbFramebuffer create(std::uint16_t width, std::uint16_t height);

  std::uint16_t width() const { return width_; }
  std::uint16_t height() const { return height_; }
  std::uint64_t generation() const { return generation_; }
  // width × height × 4 bytes: R, G, B, A per pixel, rows top to bottom.
  std::span<const std::uint8_t> pixels() const { return {pixels_.data(), pixels_.size()}; }
  std::size_t stride() const { return std::size_t{width_} * 4; }

  // The pixels for writing, copied first when a reader still holds them.
  std::span<std::uint8_t> writable_pixels();
  // Whether another copy of this framebuffer holds the same pixel buffer.
  bool shares_pixels() const { return !pixels_.unique(); }
  void set_generation(std::uint64_t generation) { generation_ = generation; }

 private:
  SharedPixels pixels_;
  std::uint64_t generation_ = 0;
  std::uint16_t width_ = 0;
  std::uint16_t height_ = 0;
};

}  // namespace remote::rfb
