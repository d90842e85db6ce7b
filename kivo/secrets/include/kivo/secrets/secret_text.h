#pragma once
// Secret bytes in memory: a password or a passphrase on its way between the user, the keyring
// and the connection that needs it. The bytes live on the heap, so moving hands over the buffer
// instead of copying it, and they are overwritten before the memory is given back. Copies are
// made only through clone(). Never log the contents.

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::secrets {

class SecretText {
 public:
  SecretText() noexcept = default;
  explicit SecretText(std::string_view text);
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();

  // A second, independent copy.
  [[nodiscard]] SecretText clone() const { return SecretText(view()); }

  std::string_view view() const noexcept { return {c_str(), size_}; }
  // Always terminated; "" when empty.
  const char* c_str() const noexcept { return data_ != nullptr ? data_ : ""; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // Wipes the bytes now and leaves the text empty.
  void clear() noexcept;

  // Compares in time that depends on the lengths only, not on where the texts differ.
  friend bool operator==(const SecretText& a, const SecretText& b) noexcept;

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Overwrites the characters of a plain string that held a secret, then empties it.
void wipe(std::string& text) noexcept;

}  // namespace kivo::secrets
