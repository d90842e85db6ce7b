/*
 * Implements the heap buffer behind SecretText. Each buffer has size + 1 bytes ending in a
 * terminator. A move takes the pointer and leaves the source empty. clear() overwrites every byte,
 * terminator included, before the memory is freed.
 */
#include "kivo/secrets/secret_text.h"

#include <string.h>

#include <cstring>
#include <utility>

namespace kivo::secrets {

SecretText::SecretText(std::string_view text) : data_(new char[text.size() + 1]), size_(text.size()) {
  std::memcpy(data_, text.data(), text.size());
  data_[size_] = '\0';
}

SecretText::SecretText(SecretText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    // The old buffer is wiped and freed before the new one is taken over.
    clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecretText::~SecretText() { clear(); }

void SecretText::clear() noexcept {
  if (data_ != nullptr) {
    // explicit_bzero is not optimised away although the memory is freed right after.
    ::explicit_bzero(data_, size_ + 1);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
}

bool operator==(const SecretText& a, const SecretText& b) noexcept {
  // Texts of different lengths return at once, so the timing shows only whether the lengths
  // differ.
  if (a.size_ != b.size_) return false;
  unsigned char difference = 0;
  const char* x = a.c_str();
  const char* y = b.c_str();
  // Every byte is looked at with no early exit; any difference leaves a bit set in difference.
  for (std::size_t i = 0; i < a.size_; ++i) difference |= static_cast<unsigned char>(x[i] ^ y[i]);
  return difference == 0;
}

void wipe(std::string& text) noexcept {
  // Overwrites only the size() characters, then empties the string.
  if (!text.empty()) ::explicit_bzero(text.data(), text.size());
  text.clear();
}

}  // namespace kivo::secrets
