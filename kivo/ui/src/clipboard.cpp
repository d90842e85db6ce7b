/*
 * Routes clipboard and primary-selection text through one process-wide Provider set by install; an
 * empty callback makes reads return an empty string and writes do nothing.
 */
#include "kivo/ui/clipboard.h"

namespace kivo::ui::clipboard {
namespace {

Provider& provider() {
  static Provider p;
  return p;
}

}  // namespace

std::string text() { return provider().get ? provider().get() : std::string(); }

void set_text(const std::string& text) {
  if (provider().set) provider().set(text);
}

std::string primary_text() { return provider().get_primary ? provider().get_primary() : std::string(); }

void set_primary_text(const std::string& text) {
  if (provider().set_primary) provider().set_primary(text);
}

void install(Provider p) { provider() = std::move(p); }

}  // namespace kivo::ui::clipboard
