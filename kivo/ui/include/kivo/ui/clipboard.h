#pragma once
// The system clipboard as the running backend provides it (empty offscreen).

#include <functional>
#include <string>

namespace kivo::ui::clipboard {

std::string text();
void set_text(const std::string& text);
// The primary selection (what a middle click pastes), where the platform has one; empty and a
// no-op elsewhere.
std::string primary_text();
void set_primary_text(const std::string& text);

// Installed by the window backend.
struct Provider {
  std::function<std::string()> get;
  std::function<void(const std::string&)> set;
  std::function<std::string()> get_primary;
  std::function<void(const std::string&)> set_primary;
};
void install(Provider provider);

}  // namespace kivo::ui::clipboard
