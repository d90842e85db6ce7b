#pragma once
// Rows that scrolled off the top of the main screen, oldest first, up to a fixed number of
// rows. A row is kept in a compact form (its text without trailing blanks, one byte per
// character when it is ASCII, one style when the whole row has one) in blocks that are
// reused once the oldest rows are dropped, so a busy shell costs a few dozen bytes per
// line and no allocation once the history is full.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

#include "vt/cell.h"

namespace remote::vt {

class History {
 public:
  // The widest row kept; cells past it are not.
  static constexpr std::size_t kMaxRowCells = 1024;
  // Rows are kept in blocks of this size, each holding many rows.
  static constexpr std::size_t kBlockBytes = 64 * 1024;

  explicit History(std::size_t limit) : limit_(limit) {}

  std::size_t size() const { return count_; }
  std::size_t limit() const { return limit_; }
  // Rows dropped from the oldest end so far: row i is line dropped() + i of everything
  // that ever scrolled into the history.
  std::uint64_t dropped() const { return dropped_; }

  // Appends a row of `length` cells; trailing blanks are left out. `uniform` says that
  // every cell of the row has `uniform_style`, and `styles` is then not read at all. When
  // the history is full the oldest row is dropped first.
  void push(const char32_t* chars, const CellStyle* styles, std::size_t length, bool wrapped, bool uniform,
            CellStyle uniform_style);

  // Row `index` (0 is the oldest) as `columns` cells: cut off or padded with blanks.
  void read(std::size_t index, char32_t* chars, CellStyle* styles, std::size_t columns) const;
  // Whether the row continued on the next one because the text wrapped there.
  bool wrapped(std::size_t index) const { return entry(index).wrapped; }
  // Cells the row holds before its trailing blanks.
  std::size_t length(std::size_t index) const { return entry(index).length; }

  // Takes the newest row back out (when the screen grows and pulls it down again).
  void pop_newest();
  void clear();

 private:
  struct Entry {
    std::uint64_t block = 0;  // sequence number of the block holding the record
    std::uint32_t offset = 0;
    std::uint16_t length = 0;
    bool wrapped = false;
  };
  // A block's storage is left uninitialised (only what was written is read or copied).
  struct Block {
    Block() : bytes(new std::uint8_t[kBlockBytes]) {}
    Block(const Block& other) : Block() { copy_from(other); }
    Block& operator=(const Block& other) {
      if (this != &other) copy_from(other);
      return *this;
    }
    Block(Block&&) noexcept = default;
    Block& operator=(Block&&) noexcept = default;

    void copy_from(const Block& other) {
      std::copy_n(other.bytes.get(), other.used, bytes.get());
      used = other.used;
      rows = other.rows;
    }

    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t used = 0;
    std::size_t rows = 0;  // records in the block that are still kept
  };

  const Entry& entry(std::size_t index) const {
    std::size_t at = head_ + index;
    if (at >= entries_.size()) at -= entries_.size();
    return entries_[at];
  }
  Entry& entry(std::size_t index) { return const_cast<Entry&>(static_cast<const History&>(*this).entry(index)); }
  const std::uint8_t* record(const Entry& entry) const {
    return blocks_[static_cast<std::size_t>(entry.block - first_block_)].bytes.get() + entry.offset;
  }
  void drop_oldest();
  void release_oldest_block();
  Block& block_with_room(std::size_t bytes);

  std::size_t limit_;
  // A ring of `count_` entries starting at `head_`; it grows to `limit_` entries and then
  // wraps.
  std::vector<Entry> entries_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::uint64_t dropped_ = 0;
  std::deque<Block> blocks_;
  std::uint64_t first_block_ = 0;  // sequence number of blocks_.front()
  std::vector<Block> spare_;
};

}  // namespace remote::vt
