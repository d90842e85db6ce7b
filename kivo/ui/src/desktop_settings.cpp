#include "kivo/ui/desktop_settings.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "kivo/base/log.h"

namespace kivo::ui {
namespace {

constexpr const char* kSchema = "org.gnome.desktop.interface";

void to_debug_log(const gchar* /*domain*/, GLogLevelFlags /*level*/, const gchar* message, gpointer /*data*/) {
  log_debug("kivo::ui", std::string("desktop settings: ") + (message != nullptr ? message : ""));
}

}  // namespace

bool session_bus_known() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return true;
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
    struct stat st {};
    if (::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
  }
  return false;
}

DesktopSettings read_desktop_settings() {
  DesktopSettings out;
  // The desktop's settings store watches for changes over the session bus; without one (and
  // without a store named outright) there is no desktop whose settings to follow.
  if (std::getenv("GSETTINGS_BACKEND") == nullptr && !session_bus_known()) return out;
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return out;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
  if (schema == nullptr) return out;
  // A missing store falls back to one in memory with a warning; that is not the user's problem.
  const guint handler = g_log_set_handler("GLib-GIO", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
                                          to_debug_log, nullptr);
  // Change notices go to a context nobody runs: only the values at start are read.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
  if (g_settings_schema_has_key(schema, "enable-animations")) {
    out.reduced_motion = g_settings_get_boolean(settings, "enable-animations") == FALSE;
  }
  if (g_settings_schema_has_key(schema, "text-scaling-factor")) {
    const double factor = g_settings_get_double(settings, "text-scaling-factor");
    if (std::isfinite(factor) && factor >= 0.5 && factor <= 3.0) out.text_scale = factor;
  }
  g_object_unref(settings);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  g_log_remove_handler("GLib-GIO", handler);
  g_settings_schema_unref(schema);
  return out;
}

}  // namespace kivo::ui
