/*
 * Prepares SSH connection requests from the process environment and supplied secrets, and runs
 * each session on a detached worker thread. `start_session` connects the session to the worker
 * through bounded channels (output, input, replies) and shared slots (status, host-key
 * observation, auth question). The UI thread then uses only non-blocking calls. `drain_output`
 * feeds queued output to the screen and retries any pending window size. The submit functions
 * queue keystrokes, optionally with a one-shot acknowledgement that `receive_ack` polls.
 * `answer_auth_question` replies to the question currently in the slot.
 */
#include "ssh/ssh_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "kivo/base/text.h"
#include "kivo/sync/thread.h"
#include "ssh/worker.h"

namespace remote::ssh {
namespace {

// An environment variable that is set and valid UTF-8 (anything else counts as unset).
std::optional<std::string> text_variable(const char* name) {
  const char* value = std::getenv(name);
  // A value that is not valid UTF-8 is treated exactly like an unset variable.
  if (value == nullptr || !kivo::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool metadata_readable(const std::filesystem::path& path) {
  struct stat st {};
  // Needs only metadata: a file that exists but cannot be read still counts.
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<void, std::string> check_input_size(std::span<const std::uint8_t> bytes) {
  // Empty input is rejected as well as input over kMaxSshInputBytes.
  if (bytes.empty()) return std::unexpected(std::string("SSH input cannot be empty"));
  if (bytes.size() > kMaxSshInputBytes) {
    return std::unexpected("SSH input exceeds the " + std::to_string(kMaxSshInputBytes / 1024) +
                           " KiB per-operation limit");
  }
  return {};
}

std::expected<void, std::string> try_queue(kivo::sync::Sender<SshInput>& queue, SshInput item) {
  auto sent = queue.try_send(std::move(item));
  if (sent) return {};
  // A full queue is reported as busy; any other send error means the worker's end is gone.
  if (sent.error() == kivo::sync::SendError::Full) {
    return std::unexpected(std::string("SSH input is busy; wait for the remote session to catch up"));
  }
  return std::unexpected(std::string("SSH session input channel is closed"));
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Whether a locale name ("en_GB.UTF-8", "C.utf8", "sr_RS.UTF-8@latin") names the UTF-8
// codeset.
bool names_utf8(std::string_view locale) {
  // Example: "sr_RS.UTF-8@latin" takes "UTF-8" between the dot and '@', drops '-' to get "UTF8",
  // lowers it and matches; "C" has no dot and fails.
  const std::size_t dot = locale.find('.');
  if (dot == std::string_view::npos) return false;
  // Without '@', find gives npos and substr clamps the count to the end of the string.
  std::string codeset(locale.substr(dot + 1, locale.find('@', dot) - dot - 1));
  std::erase(codeset, '-');
  std::ranges::transform(codeset, codeset.begin(), [](unsigned char c) { return std::tolower(c); });
  return codeset == "utf8";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> shell_environment() {
  std::vector<std::pair<std::string, std::string>> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, equals);
    const std::string_view value = text.substr(equals + 1);
    // Only locale variables are passed on, and only those whose value names the UTF-8 codeset.
    if (name != "LANG" && !name.starts_with("LC_")) continue;
    if (!kivo::text::is_valid_utf8(text) || !names_utf8(value)) continue;
    variables.emplace_back(name, value);
  }
  // Sorting makes the list independent of the order of environ.
  std::ranges::sort(variables);
  // Added after sorting, so it always comes last.
  variables.emplace_back("COLORTERM", "truecolor");
  return variables;
}

bool environment_has_password() { return text_variable("REMOTE_SSH_PASSWORD").has_value(); }

std::expected<SshConnectRequest, std::string> prepare_request(std::string host, std::uint16_t port,
                                                              std::string_view profile_user, SshAuthMethod auth,
                                                              std::filesystem::path store_path,
                                                              const SuppliedSecrets& supplied) {
  SshConnectRequest request;
  request.host = std::move(host);
  request.port = port;
  request.store_path = std::move(store_path);
  request.columns = kTerminalColumns;
  request.rows = kTerminalRows;
  request.environment = shell_environment();

  // Precedence: the profile's user, then a non-empty USER, then "root".
  if (!profile_user.empty()) {
    request.user = std::string(profile_user);
  } else if (auto user = text_variable("USER"); user && !user->empty()) {
    // An empty USER names nobody; it falls back like an unset one.
    request.user = std::move(*user);
  } else {
    request.user = "root";
  }

  if (auth == SshAuthMethod::Password) {
    // The environment variable comes first; the supplied password is used only when it is unset.
    // An empty REMOTE_SSH_PASSWORD still counts as set.
    auto password = text_variable("REMOTE_SSH_PASSWORD");
    const bool from_environment = password.has_value();
    if (!password && supplied.password) password = std::string(supplied.password->view());
    // Fails only when there is no password at all and the caller cannot ask for one.
    if (!password && !supplied.ask_for_password) {
      return std::unexpected(std::string("no SSH password: set REMOTE_SSH_PASSWORD"));
    }
    // The environment's password is the user's fixed choice: its refusal is final.
    request.credentials = Password{password.value_or(std::string()), supplied.ask_for_password && !from_environment};
    return request;
  }

  // An empty SSH_AUTH_SOCK leaves no agent socket.
  if (auto agent = text_variable("SSH_AUTH_SOCK"); agent && !agent->empty()) request.agent_socket = std::move(*agent);
  KeyFile key;
  // An explicit REMOTE_SSH_KEY is taken as given, without checking that the file exists.
  if (auto path = text_variable("REMOTE_SSH_KEY")) {
    key.path = std::move(*path);
  } else {
    // An unset HOME leaves the candidates relative, as the variable's value would.
    const char* home_value = std::getenv("HOME");
    const std::filesystem::path home = home_value != nullptr ? home_value : "";
    // Probed in this order; the first candidate that exists wins.
    for (const char* name : {"id_ed25519", "id_ecdsa"}) {
      const std::filesystem::path candidate = home / ".ssh" / name;
      if (metadata_readable(candidate)) {
        key.path = candidate;
        break;
      }
    }
    // The agent's keys alone will do when there is no key file.
    if (key.path.empty() && request.agent_socket.empty()) {
      return std::unexpected(std::string("no SSH key: set REMOTE_SSH_KEY or add ~/.ssh/id_ed25519"));
    }
  }
  // Same order as the password: environment first, then the supplied passphrase.
  key.passphrase = text_variable("REMOTE_SSH_KEY_PASSPHRASE");
  if (!key.passphrase && supplied.passphrase) key.passphrase = std::string(supplied.passphrase->view());
  request.credentials = std::move(key);
  return request;
}

// Status starts as Connecting; the other slots start empty. All three are shared pointers so the
// worker's links can hold the same slots.
SshSession::SshSession(std::uint16_t columns, std::uint16_t rows)
    : screen_(columns, rows),
      status_(std::make_shared<kivo::sync::Slot<session::SessionStatus>>(session::Connecting{})),
      observation_(std::make_shared<kivo::sync::Slot<std::optional<HostKeyCheck>>>()),
      question_(std::make_shared<kivo::sync::Slot<std::optional<AuthQuestion>>>()) {}

void SshSession::resize_terminal(std::size_t columns, std::size_t rows) {
  // The screen may adjust the size, so the numbers sent are read back from it.
  screen_.resize(columns, rows);
  // The screen's limits keep both numbers far below 65536.
  pending_window_ = TerminalSize{static_cast<std::uint16_t>(screen_.columns()),
                                 static_cast<std::uint16_t>(screen_.row_count())};
  // If the input queue is full, the size stays pending and `drain_output` retries it; only the
  // latest size is kept.
  send_window_change();
}

void SshSession::send_window_change() {
  if (!pending_window_) return;
  // An input item with no bytes and no acknowledgement, carrying only the window size.
  auto sent = input_.try_send(SshInput{{}, std::nullopt, *pending_window_});
  // A closed queue has no worker left to tell.
  if (sent || sent.error() == kivo::sync::SendError::Closed) pending_window_.reset();
}

bool SshSession::drain_output() {
  send_window_change();
  bool applied = false;
  // At most one queue's worth per call: a worker refilling as fast as the screen reads must
  // not keep the caller (the UI thread) from painting and taking keys.
  for (std::size_t taken = 0; taken < kSshOutputQueueCapacity; ++taken) {
    // Stops as soon as the queue is empty.
    auto chunk = output_.try_recv();
    if (!chunk) break;
    screen_.feed(std::span<const std::uint8_t>(*chunk));
    // Running total of output bytes fed to the screen.
    output_bytes_ += chunk->size();
    applied = true;
  }
  return applied;
}

std::expected<SshSession, std::string> start_session(SshConnectRequest request, std::function<void()> wake) {
  SshSession session(request.columns, request.rows);
  // The output channel's capacity is also the per-call bound in `drain_output`.
  auto [output_tx, output_rx] = kivo::sync::channel<OutputChunk>(kSshOutputQueueCapacity);
  auto [input_tx, input_rx] = kivo::sync::channel<SshInput>(kSshInputQueueCapacity);
  // One question waits at a time, so one reply is all that can be on its way.
  auto [reply_tx, reply_rx] = kivo::sync::channel<AuthReply>(1);
  // The session keeps only the UI-side ends; the other ends go to the worker through the links.
  session.output_ = std::move(output_rx);
  session.input_ = std::move(input_tx);
  session.replies_ = std::move(reply_tx);

  // The worker shares the session's status, observation and question slots, and gets the wake
  // callback.
  detail::WorkerLinks links{session.status_,  session.observation_, std::move(output_tx), std::move(input_rx),
                            session.question_, std::move(reply_rx),  std::move(wake)};
  auto spawned = kivo::sync::spawn_detached(
      "remote-ssh", [request = std::move(request), links = std::move(links)]() mutable {
        detail::run_worker(std::move(request), std::move(links));
      });
  // If the thread cannot be started, the session and its channel ends are dropped and only the
  // error is returned.
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  return session;
}

std::expected<void, std::string> queue_ssh_input(kivo::sync::Sender<SshInput>& queue,
                                                 std::span<const std::uint8_t> bytes) {
  if (auto valid = check_input_size(bytes); !valid) return valid;
  // The bytes are copied into the queued item, so the caller's buffer need not outlive the call.
  return try_queue(queue, SshInput{{bytes.begin(), bytes.end()}, std::nullopt});
}

std::expected<AckReceiver, std::string> queue_ssh_input_with_ack(kivo::sync::Sender<SshInput>& queue,
                                                                 std::span<const std::uint8_t> bytes) {
  if (auto valid = check_input_size(bytes); !valid) return std::unexpected(std::move(valid.error()));
  // The sending end travels with the input; the caller keeps the receiving end for `receive_ack`.
  auto [reply_tx, reply_rx] = kivo::sync::oneshot<InputAck>();
  if (auto queued = try_queue(queue, SshInput{{bytes.begin(), bytes.end()}, std::move(reply_tx)}); !queued) {
    return std::unexpected(std::move(queued.error()));
  }
  return std::move(reply_rx);
}

std::expected<void, std::string> submit_input(SshSession& session, std::span<const std::uint8_t> bytes) {
  return queue_ssh_input(session.input_, bytes);
}

std::expected<void, std::string> submit_input(SshSession& session, std::string_view bytes) {
  return submit_input(session, as_bytes(bytes));
}

std::expected<AckReceiver, std::string> submit_input_with_ack(SshSession& session,
                                                              std::span<const std::uint8_t> bytes) {
  return queue_ssh_input_with_ack(session.input_, bytes);
}

std::expected<AckReceiver, std::string> submit_input_with_ack(SshSession& session, std::string_view bytes) {
  return submit_input_with_ack(session, as_bytes(bytes));
}

std::expected<void, std::string> answer_auth_question(SshSession& session, std::uint64_t id,
                                                     std::optional<std::vector<std::string>> answers) {
  // An id other than the waiting question's is rejected, so a late answer to an earlier question
  // is not sent.
  const std::optional<AuthQuestion> waiting = session.question_->load();
  if (!waiting || waiting->id != id) {
    return std::unexpected(std::string("the SSH session is no longer waiting for that answer"));
  }
  // A nullopt `answers` skips the count and size checks and is sent as it is.
  if (answers) {
    if (answers->size() != waiting->prompts.size()) {
      return std::unexpected(fmt::format("the SSH server asked for {} answers, not {}", waiting->prompts.size(),
                                         answers->size()));
    }
    for (const std::string& answer : *answers) {
      if (answer.size() > kMaxSshInputBytes) {
        return std::unexpected("an SSH answer exceeds the " + std::to_string(kMaxSshInputBytes / 1024) + " KiB limit");
      }
    }
  }
  // The reply channel holds one item, so Full means an earlier answer is still waiting to be
  // taken.
  auto sent = session.replies_.try_send(AuthReply{id, std::move(answers)});
  if (sent) return {};
  if (sent.error() == kivo::sync::SendError::Full) {
    return std::unexpected(std::string("an answer to the SSH server is already on its way"));
  }
  return std::unexpected(std::string("SSH session input channel is closed"));
}

AckPoll receive_ack(AckReceiver& receiver) {
  auto answer = receiver.try_recv();
  if (answer) {
    if (*answer) return AckSucceeded{};
    return AckFailed{std::move(answer->error())};
  }
  // NothingYet means the worker has not answered yet; any other error means the sending end is
  // gone without an answer.
  if (answer.error() == kivo::sync::OneshotError::NothingYet) return AckPending{};
  return AckDisconnected{};
}

}  // namespace remote::ssh
