/*
 * Stores, looks up and clears passwords and passphrases in the Secret Service keyring over the
 * D-Bus session bus through libsecret, and puts a time limit on every step. Each keyring call
 * first checks that a session bus exists without letting GLib start one. It then asks the bus
 * whether a provider owns or can activate the Secret Service name, and only then starts the
 * libsecret call. Every asynchronous GLib call goes through BoundedCall, which runs a private main
 * context on the calling thread until the answer comes or the time limit and the grace after it
 * run out. Errors are sorted into Unavailable (no bus, no provider, no answer in time) and Failed,
 * and the *_in_background variants run the same calls on a detached thread and hand the result
 * back through a oneshot channel.
 */
#include "kivo/secrets/secret_service.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>

#include "kivo/sync/thread.h"

namespace kivo::secrets {
namespace {

using Clock = std::chrono::steady_clock;

// The provider's bus name: the owner check, the activatable-name check and the Ping all use it.
constexpr const char* kProviderName = "org.freedesktop.secrets";
// How long a cancelled call may take to report its cancellation before it is abandoned.
constexpr auto kCancelGrace = std::chrono::seconds(2);
// The longest single wait of the private loop, so the deadline is looked at regularly.
constexpr guint kLoopTickMs = 50;

// libsecret matches items on all four string attributes; the entry with a null name ends the
// attribute list.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "io.kivo.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"profile", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &kSchema;
}

std::unexpected<SecretsError> unavailable(std::string text) {
  return std::unexpected(SecretsError{SecretsError::Kind::Unavailable, std::move(text)});
}

// Why there is no session bus to talk to, or nothing. GLib would otherwise try to start one
// (autolaunch), which can hang a program that runs outside a desktop session.
std::optional<std::string> missing_session_bus() {
  // A set, non-empty address is accepted as it stands, without connecting; whether it works shows
  // up later in session_bus.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && address[0] != '\0') return std::nullopt;
  // Otherwise only the standard socket counts, and only if it exists and is a socket: for a
  // runtime dir "/tmp/r" that is "/tmp/r/bus".
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] != '\0') {
    const std::filesystem::path bus = std::filesystem::path(runtime) / "bus";
    struct stat st {};
    if (::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return std::nullopt;
  }
  return std::string("no D-Bus session bus is running");
}

// Deleter so a GError is freed on every return path once wrapped in ErrorPtr.
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// True for errors that mean nobody is there to answer: no owner, no server, no reply, a lost
// connection or a failed activation. Callers turn true into Kind::Unavailable and false into
// Kind::Failed.
bool means_unavailable(const GError* error) {
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        return true;
      default:
        return false;
    }
  }
  if (error->domain == G_IO_ERROR) {
    return error->code == G_IO_ERROR_NOT_FOUND || error->code == G_IO_ERROR_CONNECTION_REFUSED ||
           error->code == G_IO_ERROR_CLOSED || error->code == G_IO_ERROR_TIMED_OUT ||
           error->code == G_IO_ERROR_BROKEN_PIPE;
  }
  return false;
}

// One asynchronous GLib call run to its end on a private main context of the calling
// thread, within a time limit: at the limit the call is cancelled, and a call that does not
// even report its cancellation is abandoned.
class BoundedCall {
 public:
  // Pushing the new context as thread default makes async calls started after this point dispatch
  // their callbacks on it, so only wait() runs them. The pushes and pops must stay nested, so
  // BoundedCalls on one thread have to end in reverse order of creation; every use here is a
  // scoped local.
  explicit BoundedCall(std::chrono::milliseconds timeout)
      : context_(g_main_context_new()),
        cancellable_(g_cancellable_new()),
        state_(new State),
        deadline_(Clock::now() + timeout) {
    g_main_context_push_thread_default(context_);
    tick_ = g_timeout_source_new(kLoopTickMs);
    // The callback does nothing and keeps the source alive; it only makes the blocking iteration
    // in wait() return at least every 50 ms so the clock is checked.
    g_source_set_callback(tick_, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick_, context_);
  }
  // State is freed here only when the answer arrived; otherwise done() frees it if the callback
  // ever comes.
  ~BoundedCall() {
    g_source_destroy(tick_);
    g_source_unref(tick_);
    if (state_->result != nullptr) {
      g_object_unref(state_->result);
      delete state_;
    } else {
      // The callback may still come if anything ever runs this context again; it frees the state.
      state_->abandoned = true;
    }
    // The context is popped and released last, after the tick source it runs and the cancellable
    // are gone.
    g_object_unref(cancellable_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  // Passed to the async call together with data(); it takes its own reference so the result
  // outlives the callback, and that reference is dropped in the destructor.
  static void done(GObject*, GAsyncResult* result, gpointer data) {
    auto* state = static_cast<State*>(data);
    if (state->abandoned) {
      delete state;
      return;
    }
    state->result = G_ASYNC_RESULT(g_object_ref(result));
  }
  gpointer data() const { return state_; }

  // Runs the context until the call reported back. Null when it did not within the limit
  // and the grace after cancelling it.
  GAsyncResult* wait() {
    // Example: with a 300 ms limit the call is cancelled at 300 ms; if nothing has reported back
    // by 2.3 s, wait returns null and the state is left to done().
    bool cancelled = false;
    Clock::time_point give_up{};
    while (state_->result == nullptr) {
      const auto now = Clock::now();
      if (!cancelled && now >= deadline_) {
        g_cancellable_cancel(cancellable_);
        cancelled = true;
        give_up = now + kCancelGrace;
      }
      if (cancelled && now >= give_up) return nullptr;
      // Blocks until some source is ready, which the tick bounds to about 50 ms.
      g_main_context_iteration(context_, TRUE);
    }
    // Set even when the answer came during the grace, so error() then reports it as no answer in
    // time.
    timed_out_ = cancelled;
    return state_->result;
  }

  // The error of a finished call as ours; a cancellation here was our time limit.
  SecretsError error(const GError* error) const {
    // A cancellation, a timeout or a missing reply all become the same "did not answer in time"
    // error, whether it came from our limit or from GDBus.
    if (timed_out_ || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
        g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)) {
      return no_answer();
    }
    const SecretsError::Kind kind = means_unavailable(error) ? SecretsError::Kind::Unavailable : SecretsError::Kind::Failed;
    return SecretsError{kind, error->message != nullptr ? error->message : "unknown error"};
  }

  // Also the error for a call that never reported back, where there is no GError to read.
  static SecretsError no_answer() {
    return SecretsError{SecretsError::Kind::Unavailable, "the Secret Service did not answer in time"};
  }

 private:
  // Kept on the heap because it can outlive the BoundedCall when the call is abandoned.
  struct State {
    GAsyncResult* result = nullptr;
    bool abandoned = false;
  };

  GMainContext* context_;
  GCancellable* cancellable_;
  State* state_;
  GSource* tick_ = nullptr;
  Clock::time_point deadline_;
  bool timed_out_ = false;
};

// What the time limit leaves for the call itself after the steps before it.
std::chrono::milliseconds remaining(Clock::time_point deadline) {
  // Example: a 300 ms limit with 120 ms already spent leaves 180 ms. A limit that has already
  // passed still gives 1 ms, so the next step gets a positive timeout and ends almost at once.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

// The session bus, once we know there is one.
std::expected<GDBusConnection*, SecretsError> session_bus(std::chrono::milliseconds timeout) {
  // Checked first, so GLib never looks for a session bus that isn't there.
  if (auto missing = missing_session_bus()) return unavailable(std::move(*missing));
  BoundedCall call(timeout);
  g_bus_get(G_BUS_TYPE_SESSION, call.cancellable(), &BoundedCall::done, call.data());
  GAsyncResult* result = call.wait();
  if (result == nullptr) return std::unexpected(call.no_answer());
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &raw);
  ErrorPtr error(raw);
  if (bus == nullptr) {
    SecretsError failure = call.error(error.get());
    // Failing to reach the bus always counts as Unavailable, even for an error that error() would
    // call Failed.
    failure.kind = SecretsError::Kind::Unavailable;
    return std::unexpected(std::move(failure));
  }
  // The bus is shared with the rest of the process, which must not end when the bus does.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  // The caller owns one reference; provider_present drops it through a unique_ptr.
  return bus;
}

struct Method {
  const char* destination;
  const char* path;
  const char* interface;
  const char* name;
};
constexpr Method kNameHasOwner{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner"};
constexpr Method kListActivatableNames{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "ListActivatableNames"};
// Any D-Bus peer answers Ping; sent to the provider's name it also starts an activatable one.
constexpr Method kPingProvider{kProviderName, "/org/freedesktop/secrets", "org.freedesktop.DBus.Peer", "Ping"};

// Calls one method and returns its reply.
std::expected<GVariant*, SecretsError> bus_call(GDBusConnection* bus, const Method& method, GVariant* parameters,
                                                std::chrono::milliseconds timeout) {
  // GDBus gets the same timeout as the BoundedCall deadline; either one ending the call leads to
  // the no-answer error.
  BoundedCall call(timeout);
  g_dbus_connection_call(bus, method.destination, method.path, method.interface, method.name, parameters, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, static_cast<int>(timeout.count()), call.cancellable(),
                         &BoundedCall::done, call.data());
  GAsyncResult* result = call.wait();
  if (result == nullptr) return std::unexpected(call.no_answer());
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(bus, result, &raw);
  ErrorPtr error(raw);
  // On success the caller owns the reply and must unref it.
  if (reply == nullptr) return std::unexpected(call.error(error.get()));
  return reply;
}

// Whether a provider owns the Secret Service name or the bus can start one; with `ping`, also
// whether it answers.
std::expected<void, SecretsError> provider_present(std::chrono::milliseconds timeout, bool ping = false) {
  // One deadline covers every step: session_bus gets the full timeout and each later bus call gets
  // what is left of it.
  const auto deadline = Clock::now() + timeout;
  auto bus = session_bus(timeout);
  if (!bus) return std::unexpected(std::move(bus.error()));
  std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> owned(*bus, &g_object_unref);

  // The bus daemon answers NameHasOwner itself, so this says whether a provider is running now.
  auto owner = bus_call(*bus, kNameHasOwner, g_variant_new("(s)", kProviderName), remaining(deadline));
  if (!owner) return std::unexpected(std::move(owner.error()));
  gboolean has_owner = FALSE;
  g_variant_get(*owner, "(b)", &has_owner);
  g_variant_unref(*owner);
  // No provider running is still enough if the bus can start one on demand.
  if (!has_owner) {
    auto names = bus_call(*bus, kListActivatableNames, nullptr, remaining(deadline));
    if (!names) return std::unexpected(std::move(names.error()));
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    bool activatable = false;
    g_variant_get(*names, "(as)", &iter);
    // "&s" borrows each string from the reply, so every comparison is done before the reply is
    // unreffed.
    while (g_variant_iter_next(iter, "&s", &name)) {
      if (std::string_view(name) == kProviderName) activatable = true;
    }
    g_variant_iter_free(iter);
    g_variant_unref(*names);
    if (!activatable) return unavailable("no Secret Service provider is on the session bus");
  }
  // Without ping, a name that is owned or activatable is enough.
  if (!ping) return {};
  auto pong = bus_call(*bus, kPingProvider, nullptr, remaining(deadline));
  // Any failure of the Ping, including no answer, means the provider can't be used, so it is
  // reported as Unavailable.
  if (!pong) {
    SecretsError failure = std::move(pong.error());
    failure.kind = SecretsError::Kind::Unavailable;
    return std::unexpected(std::move(failure));
  }
  g_variant_unref(*pong);
  return {};
}

// The four schema attributes as the string hash table libsecret takes.
struct Attributes {
  explicit Attributes(const SecretAttributes& from) : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    // The table borrows the texts; `from` outlives every call that uses it.
    g_hash_table_insert(table, const_cast<char*>("application"), const_cast<char*>(from.application.c_str()));
    g_hash_table_insert(table, const_cast<char*>("profile"), const_cast<char*>(from.profile.c_str()));
    g_hash_table_insert(table, const_cast<char*>("target"), const_cast<char*>(from.target.c_str()));
    // secret_kind_text returns a view of a string literal, so data() is null-terminated.
    g_hash_table_insert(table, const_cast<char*>("kind"),
                        const_cast<char*>(secret_kind_text(from.kind).data()));
  }
  // The table was made without destroy functions, so unref frees none of the texts it points to.
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* table;
};

// One libsecret call on the secret under `attributes`, within `timeout` all told: `start`
// begins it on the call's private loop and `finish` reads its result.
template <class T, class Start, class Finish>
std::expected<T, SecretsError> keyring_call(const SecretAttributes& attributes, std::chrono::milliseconds timeout,
                                            Start start, Finish finish) {
  // The presence check uses up to the whole timeout from about the same moment, so the libsecret
  // call gets only what remains of that deadline.
  const auto deadline = Clock::now() + timeout;
  if (auto present = provider_present(timeout); !present) return std::unexpected(std::move(present.error()));
  // Declared before call, so it is destroyed after the call's loop has stopped.
  const Attributes table(attributes);
  BoundedCall call(remaining(deadline));
  start(table.table, call);
  GAsyncResult* result = call.wait();
  if (result == nullptr) return std::unexpected(call.no_answer());
  return finish(result, call);
}

// Runs body on a detached thread and returns the receiving end right away. The sender is shared
// because both the thread and the spawn-failure path may need to send.
template <class Result, class Body>
sync::OneshotReceiver<Result> in_background(Body body, std::function<void()> wake) {
  auto [sender, receiver] = sync::oneshot<Result>();
  auto shared = std::make_shared<sync::OneshotSender<Result>>(std::move(sender));
  auto spawned = sync::spawn_detached("kivo-secrets", [shared, body = std::move(body), wake]() mutable {
    shared->send(body());
    // wake runs after send, so a caller it wakes already finds the result; a failed spawn sends
    // but never wakes.
    if (wake) wake();
  });
  if (!spawned) shared->send(unavailable("no thread for the Secret Service: " + spawned.error()));
  return std::move(receiver);
}

}  // namespace

// Any kind other than Password becomes "passphrase". The text is stored as an attribute in the
// keyring, so changing it would stop existing items from matching.
std::string_view secret_kind_text(SecretKind kind) {
  return kind == SecretKind::Password ? "password" : "passphrase";
}

namespace {

// Hosts that contain ':' are bracketed: ("::1", 5900) gives "[::1]:5900", while ("build.example",
// 22) gives "build.example:22".
std::string authority(std::string_view host, unsigned port) {
  const bool bracket = host.find(':') != std::string_view::npos;
  return (bracket ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
}

}  // namespace

std::string ssh_target(std::string_view user, std::string_view host, unsigned port) {
  return "ssh://" + std::string(user) + "@" + authority(host, port);
}

std::string vnc_target(std::string_view host, unsigned port) { return "vnc://" + authority(host, port); }

// The only call that also pings the provider to check that it answers.
std::expected<void, SecretsError> probe(std::chrono::milliseconds timeout) {
  return provider_present(timeout, /*ping=*/true);
}

std::expected<void, SecretsError> store(const SecretAttributes& attributes, std::string_view label,
                                        const SecretText& secret, std::chrono::milliseconds timeout) {
  // Copied so that libsecret gets a null-terminated label.
  const std::string label_text(label);
  return keyring_call<void>(
      attributes, timeout,
      [&](GHashTable* table, BoundedCall& call) {
        secret_password_storev(schema(), table, SECRET_COLLECTION_DEFAULT, label_text.c_str(), secret.c_str(),
                               call.cancellable(), &BoundedCall::done, call.data());
      },
      [](GAsyncResult* result, const BoundedCall& call) -> std::expected<void, SecretsError> {
        GError* raw = nullptr;
        const gboolean stored = secret_password_store_finish(result, &raw);
        ErrorPtr error(raw);
        // A reported error wins over the stored flag.
        if (error) return std::unexpected(call.error(error.get()));
        if (!stored) return std::unexpected(SecretsError{SecretsError::Kind::Failed, "the keyring did not store the secret"});
        return {};
      });
}

// Returns an empty optional when no item matches all four attributes.
std::expected<std::optional<SecretText>, SecretsError> lookup(const SecretAttributes& attributes,
                                                              std::chrono::milliseconds timeout) {
  return keyring_call<std::optional<SecretText>>(
      attributes, timeout,
      [](GHashTable* table, BoundedCall& call) {
        secret_password_lookupv(schema(), table, call.cancellable(), &BoundedCall::done, call.data());
      },
      [](GAsyncResult* result, const BoundedCall& call) -> std::expected<std::optional<SecretText>, SecretsError> {
        GError* raw = nullptr;
        gchar* found = secret_password_lookup_finish(result, &raw);
        ErrorPtr error(raw);
        std::optional<SecretText> text;
        if (found != nullptr) {
          // Copied into a SecretText before libsecret's copy is freed.
          text.emplace(found);
          // Wipes libsecret's copy as it frees it.
          secret_password_free(found);
        }
        // Checked after the copy is freed, so found is released on the error path too.
        if (error) return std::unexpected(call.error(error.get()));
        return text;
      });
}

// True when an item was removed, false when nothing matched.
std::expected<bool, SecretsError> clear(const SecretAttributes& attributes, std::chrono::milliseconds timeout) {
  return keyring_call<bool>(
      attributes, timeout,
      [](GHashTable* table, BoundedCall& call) {
        secret_password_clearv(schema(), table, call.cancellable(), &BoundedCall::done, call.data());
      },
      [](GAsyncResult* result, const BoundedCall& call) -> std::expected<bool, SecretsError> {
        GError* raw = nullptr;
        const gboolean removed = secret_password_clear_finish(result, &raw);
        ErrorPtr error(raw);
        if (error) return std::unexpected(call.error(error.get()));
        return removed != FALSE;
      });
}

// wake may be empty; when set, it runs on the worker thread.
sync::OneshotReceiver<ProbeResult> probe_in_background(std::function<void()> wake, std::chrono::milliseconds timeout) {
  return in_background<ProbeResult>([timeout] { return probe(timeout); }, std::move(wake));
}

// The arguments are moved into the thread's lambda so they stay alive after the caller returns;
// the secret is moved, never copied.
sync::OneshotReceiver<StoreResult> store_in_background(SecretAttributes attributes, std::string label,
                                                       SecretText secret, std::function<void()> wake,
                                                       std::chrono::milliseconds timeout) {
  return in_background<StoreResult>(
      [attributes = std::move(attributes), label = std::move(label), secret = std::move(secret), timeout] {
        return store(attributes, label, secret, timeout);
      },
      std::move(wake));
}

sync::OneshotReceiver<LookupResult> lookup_in_background(SecretAttributes attributes, std::function<void()> wake,
                                                         std::chrono::milliseconds timeout) {
  return in_background<LookupResult>(
      [attributes = std::move(attributes), timeout] { return lookup(attributes, timeout); }, std::move(wake));
}

sync::OneshotReceiver<ClearResult> clear_in_background(SecretAttributes attributes, std::function<void()> wake,
                                                       std::chrono::milliseconds timeout) {
  return in_background<ClearResult>(
      [attributes = std::move(attributes), timeout] { return clear(attributes, timeout); }, std::move(wake));
}

}  // namespace kivo::secrets
