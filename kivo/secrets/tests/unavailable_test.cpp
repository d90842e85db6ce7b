// Without a keyring nothing breaks: no session bus, a bus without a provider, and a provider
// that never answers all end in "unavailable", the last one at the time limit.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "kivo/secrets/secret_service.h"
#include "kivo/testing/scoped_env.h"
#include "private_bus.h"

namespace kivo::secrets {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo::testing::ScopedEnv;
using kivo::testing::TempDir;

const SecretAttributes kAttributes{"io.kivo.remote", "profile", vnc_target("::1", 5900), SecretKind::Password};

// Every call's error, or "ok" for one that succeeded.
std::vector<std::string> every_call(std::chrono::milliseconds timeout) {
  auto text = [](const auto& result) -> std::string {
    if (result) return "ok";
    return std::string(result.error().kind == SecretsError::Kind::Unavailable ? "unavailable: " : "failed: ") +
           result.error().text;
  };
  return {text(probe(timeout)), text(store(kAttributes, "label", SecretText("x"), timeout)),
          text(lookup(kAttributes, timeout)), text(clear(kAttributes, timeout))};
}

TEST(SecretText, MovesHandOverAndClonesAreIndependent) {
  SecretText a("hunter2");
  SecretText b = std::move(a);
  // A moved-from SecretText is empty and c_str() still gives "".
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_STREQ(a.c_str(), "");
  SecretText c = b.clone();
  // Clearing the original leaves the clone's own buffer intact.
  b.clear();
  EXPECT_EQ(c.view(), "hunter2");
  EXPECT_TRUE(c == SecretText("hunter2"));
  EXPECT_FALSE(c == SecretText("hunter3"));
  EXPECT_FALSE(c == SecretText("hunter"));
  std::string plain = "typed";
  wipe(plain);
  EXPECT_TRUE(plain.empty());
  EXPECT_EQ(vnc_target("::1", 5900), "vnc://[::1]:5900");
  EXPECT_EQ(ssh_target("ana", "example.org", 22), "ssh://ana@example.org:22");
}

TEST(NoSecretService, WithoutASessionBusEveryCallIsUnavailableAndNoBusIsStarted) {
  TempDir runtime;
  // With no address and an empty runtime dir, missing_session_bus finds no bus socket.
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
  // With a display GLib would otherwise try to start a bus of its own.
  ScopedEnv display("DISPLAY", ":97");
  const std::string expected = "unavailable: no D-Bus session bus is running";
  // All four calls stop at the first check, so each has the same message.
  EXPECT_EQ(every_call(kOperationTimeout), std::vector<std::string>(4, expected));

  // Uses the default wake and timeout; the answer is read by polling alone.
  auto background = lookup_in_background(kAttributes);
  std::optional<LookupResult> answer;
  ASSERT_TRUE(testing::poll_until(
      [&] {
        auto got = background.try_recv();
        if (got) answer.emplace(std::move(*got));
        return answer.has_value();
      },
      10s));
  // The background path reports the same Unavailable kind as the direct calls.
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error().kind, SecretsError::Kind::Unavailable);
}

// Owns the Secret Service's name on the bus and takes every call without ever answering.
class SilentProvider {
 public:
  // The connection, filter and name request are set up on the thread, with context_ as its thread
  // default. The constructor waits up to 10 s for ready_.
  explicit SilentProvider(const std::string& address) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this, address] {
      g_main_context_push_thread_default(context_);
      connection_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      if (connection_ != nullptr) {
        g_dbus_connection_set_exit_on_close(connection_, FALSE);
        // A filter that swallows every method call addressed to us: nobody ever gets a reply.
        g_dbus_connection_add_filter(
            connection_,
            [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
              // Drops every incoming method call except those from the bus daemon, so callers get
              // neither a reply nor an error and can only time out.
              if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
                  g_strcmp0(g_dbus_message_get_sender(message), "org.freedesktop.DBus") != 0) {
                g_object_unref(message);
                return nullptr;
              }
              return message;
            },
            nullptr, nullptr);
        GVariant* owned = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.secrets", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            nullptr);
        // A reply of any kind sets owns_name_; the RequestName result code in it is not looked at.
        if (owned != nullptr) {
          owns_name_ = true;
          g_variant_unref(owned);
        }
      }
      // Set even when the connection failed, so the constructor stops waiting; owns_name() then
      // tells the test what happened.
      ready_ = true;
      g_main_loop_run(loop_);
      if (connection_ != nullptr) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
      }
      g_main_context_pop_thread_default(context_);
    });
    testing::poll_until([&] { return ready_.load(); }, 10s);
  }
  ~SilentProvider() {
    // Quits the loop from this thread; the thread then closes and releases the connection before
    // it is joined.
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  bool owns_name() const { return owns_name_; }

 private:
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  // Written by the thread and read by the constructor; owns_name_ is written before it, so its
  // value is visible once ready_ is seen.
  std::atomic<bool> ready_ = false;
  bool owns_name_ = false;
  std::thread thread_;
};

TEST(NoSecretService, ABusWithoutAProviderAndAProviderThatNeverAnswersAreUnavailable) {
  TempDir dir;
  testing::PrivateBus bus(dir.path());
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());

  // The private bus has no owner for the name and no service files, so NameHasOwner and
  // ListActivatableNames both say no.
  EXPECT_EQ(every_call(kOperationTimeout),
            std::vector<std::string>(4, "unavailable: no Secret Service provider is on the session bus"));

  SilentProvider silent(bus.address());
  ASSERT_TRUE(silent.owns_name());
  // Now the name is owned: probe's Ping gets no reply, and store, lookup and clear pass the
  // presence check but hang in libsecret, so all four run into the 300 ms limit.
  EXPECT_EQ(every_call(300ms),
            std::vector<std::string>(4, "unavailable: the Secret Service did not answer in time"));
}

}  // namespace
}  // namespace kivo::secrets
