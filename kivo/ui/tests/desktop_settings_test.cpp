// The desktop's interface settings, read from a real GSettings store (the key-file one, in a
// folder of the test's own) with the installed desktop schema.

#include "kivo/ui/desktop_settings.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kivo/testing/scoped_env.h"
#include "kivo/testing/temp_dir.h"

namespace kivo::ui {
namespace {

bool schema_installed() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source != nullptr ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE) : nullptr;
  if (schema != nullptr) g_settings_schema_unref(schema);
  return schema != nullptr;
}

TEST(DesktopSettings, FewerAnimationsAndLargerTextComeFromTheDesktop) {
  if (!schema_installed()) GTEST_SKIP() << "the desktop's settings schema is not installed";
  kivo::testing::TempDir dir;
  const kivo::testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  const kivo::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
  const kivo::testing::ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());

  // Without a session, and without a store named outright, nothing is read (and no bus started).
  {
    const kivo::testing::ScopedEnv backend("GSETTINGS_BACKEND", nullptr);
    const DesktopSettings none = read_desktop_settings();
    EXPECT_FALSE(none.reduced_motion.has_value());
    EXPECT_FALSE(none.text_scale.has_value());
  }

  std::filesystem::create_directories(dir / "glib-2.0/settings");
  std::ofstream(dir / "glib-2.0/settings/keyfile") << "[org/gnome/desktop/interface]\n"
                                                       "enable-animations=false\n"
                                                       "text-scaling-factor=1.25\n";
  const kivo::testing::ScopedEnv backend("GSETTINGS_BACKEND", "keyfile");
  const DesktopSettings read = read_desktop_settings();
  EXPECT_EQ(read.reduced_motion, true);
  EXPECT_EQ(read.text_scale, 1.25);
}

}  // namespace
}  // namespace kivo::ui
