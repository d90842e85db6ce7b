/*
 * Installs a libav log callback, at most once per process, that formats each message at warning
 * level or more severe and forwards it, trailing newlines removed, as a debug diagnostic.
 */
#include "av_util.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "kivo/base/log.h"

namespace kivo::callstream::detail {
namespace {

void forward(void* /*object*/, int level, const char* format, va_list arguments) {
  if (level > AV_LOG_WARNING) return;
  char line[512];
  // vsnprintf truncates anything longer than 511 characters and always terminates the buffer.
  std::vsnprintf(line, sizeof line, format, arguments);
  std::string_view text(line);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!text.empty()) kivo::log_debug("libav", text);
}

}  // namespace

void route_library_messages() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(&forward); });
}

}  // namespace kivo::callstream::detail
