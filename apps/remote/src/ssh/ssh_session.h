#pragma once
// An interactive SSH shell: the request built from a saved profile, the handle the UI
// thread owns, and the hand-over of input and output with the "remote-ssh" worker thread
// that owns the connection. The UI side never blocks: it only tries to send and receive.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kivo/secrets/secret_text.h"
#include "kivo/sync/channel.h"
#include "kivo/sync/oneshot.h"
#include "kivo/sync/slot.h"
#include "session/session_status.h"
#include "ssh/known_hosts.h"
#include "vt/terminal_screen.h"

namespace remote::ssh {

struct Password {
  std::string text;
  // The user is asked for it (once the server's key is trusted) when `text` is empty, and
  // again when the server refuses it; needs the request's ask_user.
  bool ask = false;
};
struct KeyFile {
  std::filesystem::path path;
  std::optional<std::string> passphrase;
};
// Only this one method is tried; there is no fallback to another.
using SshCredentials = std::variant<Password, KeyFile>;

struct SshConnectRequest {
  std::string host;  // exactly as the profile spells it
  std::string user;
  std::filesystem::path store_path;  // the host-key pin store
  // A KeyFile with an empty path stands for the agent's keys alone.
  SshCredentials credentials;
  std::uint16_t port = 22;
  std::uint16_t columns = 80;
  std::uint16_t rows = 24;
  // The SSH agent whose keys a public-key login tries before the key file; empty: none.
  std::string agent_socket;
  // Whether the worker may put questions to the user through the session's auth_question():
  // keyboard-interactive prompts it cannot answer itself, and the passphrase of an encrypted
  // key file when none was given. Without it such a login fails as the server refused it.
  bool ask_user = false;
  // Variables for the remote shell, asked for before it starts; a server that does not
  // accept one leaves just that one out.
  std::vector<std::pair<std::string, std::string>> environment;
};

enum class SshAuthMethod { Password, PublicKey };

// Secrets the caller obtained itself (the user typed them, or the keyring held them), used
// where the environment gives none: REMOTE_SSH_PASSWORD and REMOTE_SSH_KEY_PASSPHRASE, when
// set, still win.
struct SuppliedSecrets {
  std::optional<kivo::secrets::SecretText> password;
  std::optional<kivo::secrets::SecretText> passphrase;
  // A password profile with no password from anywhere asks the user during the login (and
  // asks again when the server refuses the one it had) instead of failing to start.
  bool ask_for_password = false;
};

// Whether REMOTE_SSH_PASSWORD gives the password (set and valid text): when it does not, the
// caller finds one (the keyring) or lets the login ask the user for it.
bool environment_has_password();

// What a session asks the remote shell to have in its environment: the locale variables
// (LANG and LC_*) that name a UTF-8 locale, as this terminal reads and writes nothing else,
// so remote programs write the text it shows; and COLORTERM, for its direct colours.
std::vector<std::pair<std::string, std::string>> shell_environment();

// Builds the request for a profile from its fields and the environment: the user is the
// profile's, else $USER, else "root"; a password comes from REMOTE_SSH_PASSWORD, else from
// `supplied`; a key file from REMOTE_SSH_KEY, else ~/.ssh/id_ed25519, else ~/.ssh/id_ecdsa,
// with REMOTE_SSH_KEY_PASSPHRASE, else the supplied passphrase, if any. A public-key profile
// also takes the agent at SSH_AUTH_SOCK, which then stands in for a missing key file. The
// shell's environment is shell_environment(). The key file is not read here. Fails with
// the text to show.
[[nodiscard]] std::expected<SshConnectRequest, std::string> prepare_request(std::string host, std::uint16_t port,
                                                                            std::string_view profile_user,
                                                                            SshAuthMethod auth,
                                                                            std::filesystem::path store_path,
                                                                            const SuppliedSecrets& supplied = {});

// A question the worker puts to the user while it authenticates, and waits on.
struct AuthPrompt {
  std::string text;
  bool echo = false;  // whether the answer may be shown while it is typed
  friend bool operator==(const AuthPrompt&, const AuthPrompt&) = default;
};
enum class AuthQuestionKind {
  KeyboardInteractive,  // the server's prompts, with its name and instruction
  KeyPassphrase,        // the encrypted key file's passphrase; the instruction is the file's path
  Password,             // the account's password; the instruction says when one was refused
};
struct AuthQuestion {
  std::uint64_t id = 0;  // tells one question from the next; answers name it
  AuthQuestionKind kind = AuthQuestionKind::KeyboardInteractive;
  std::string name;
  std::string instruction;
  std::vector<AuthPrompt> prompts;  // one answer each, in this order
  friend bool operator==(const AuthQuestion&, const AuthQuestion&) = default;
};
// The user's answers (one per prompt), or nullopt when the user declined.
struct AuthReply {
  std::uint64_t id = 0;
  std::optional<std::vector<std::string>> answers;
};

// The answer to an acknowledged input: delivered to the server, or the write error's text.
using InputAck = std::expected<void, std::string>;
using AckSender = kivo::sync::OneshotSender<InputAck>;
using AckReceiver = kivo::sync::OneshotReceiver<InputAck>;

// The size of the remote pseudo-terminal, in character cells.
struct TerminalSize {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

struct SshInput {
  std::vector<std::uint8_t> data;  // 1 to kMaxSshInputBytes bytes; none for a window change
  std::optional<AckSender> ack;
  // When set, the item tells the server the terminal's new size instead of writing data.
  std::optional<TerminalSize> window;
};

using OutputChunk = std::vector<std::uint8_t>;

inline constexpr std::size_t kMaxSshInputBytes = 64 * 1024;
inline constexpr std::size_t kSshInputQueueCapacity = 256;
inline constexpr std::size_t kSshOutputQueueCapacity = 128;
inline constexpr std::uint16_t kTerminalColumns = 80;
inline constexpr std::uint16_t kTerminalRows = 24;

// The UI thread's handle of one SSH session. Dropping it closes both queues; the detached
// worker then sends end-of-file and a disconnect and ends on its own.
class SshSession {
 public:
  SshSession(SshSession&&) noexcept = default;
  SshSession& operator=(SshSession&&) noexcept = default;

  // Feeds the output chunks waiting in the queue to the screen, in arrival order, without
  // waiting: everything that was queued when the call began, and at most one queue's worth.
  // Whether anything was fed.
  bool drain_output();
  // Bytes fed to the screen so far.
  std::uint64_t output_bytes() const { return output_bytes_; }

  session::SessionStatus status() const { return status_->load(); }
  // The host-key problem that refused the connection, if any.
  std::optional<HostKeyCheck> host_key_observation() const { return observation_->load(); }
  // The question the worker waits on, if any (only with SshConnectRequest::ask_user). The
  // worker calls `wake` when one appears and when it is taken back; show it and reply with
  // answer_auth_question.
  std::optional<AuthQuestion> auth_question() const { return question_->load(); }

  const vt::TerminalScreen& screen() const { return screen_; }
  // The screen itself, for what the user does to it that the remote never hears of:
  // scrolling the view back, selecting.
  vt::TerminalScreen& screen() { return screen_; }

  // Gives the terminal a new size: the screen at once (see vt::TerminalScreen::resize), and
  // the remote pseudo-terminal through the worker (an SSH window-change request). When the
  // input queue has no room, the request goes with a later drain_output; only the newest
  // size is ever sent.
  void resize_terminal(std::size_t columns, std::size_t rows);

 private:
  friend std::expected<SshSession, std::string> start_session(SshConnectRequest request, std::function<void()> wake);
  friend std::expected<void, std::string> submit_input(SshSession& session, std::span<const std::uint8_t> bytes);
  friend std::expected<AckReceiver, std::string> submit_input_with_ack(SshSession& session,
                                                                       std::span<const std::uint8_t> bytes);
  friend std::expected<void, std::string> answer_auth_question(SshSession& session, std::uint64_t id,
                                                               std::optional<std::vector<std::string>> answers);

  SshSession(std::uint16_t columns, std::uint16_t rows);

  // Sends a window change still waiting for room in the input queue.
  void send_window_change();

  vt::TerminalScreen screen_;
  std::optional<TerminalSize> pending_window_;
  std::shared_ptr<kivo::sync::Slot<session::SessionStatus>> status_;
  std::shared_ptr<kivo::sync::Slot<std::optional<HostKeyCheck>>> observation_;
  std::shared_ptr<kivo::sync::Slot<std::optional<AuthQuestion>>> question_;
  kivo::sync::Receiver<OutputChunk> output_;
  kivo::sync::Sender<SshInput> input_;
  kivo::sync::Sender<AuthReply> replies_;
  std::uint64_t output_bytes_ = 0;
};

// Starts the "remote-ssh" worker for `request`. Fails only when the thread cannot be
// created (the system's text); connection failures show up in status(). The worker calls
// `wake` (from its own thread; may be empty) whenever output, the status or the host-key
// observation changed.
[[nodiscard]] std::expected<SshSession, std::string> start_session(SshConnectRequest request,
                                                                 std::function<void()> wake = {});

// Queues bytes for the remote shell without waiting. Refused, with the text to show, when
// empty, over 64 KiB, when the queue is full or when the worker is gone; a refused item is
// dropped.
[[nodiscard]] std::expected<void, std::string> submit_input(SshSession& session, std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<void, std::string> submit_input(SshSession& session, std::string_view bytes);

// As submit_input, with a reply that tells whether the bytes reached the server. The
// receiver is handed out only when the item was queued.
[[nodiscard]] std::expected<AckReceiver, std::string> submit_input_with_ack(SshSession& session,
                                                                          std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<AckReceiver, std::string> submit_input_with_ack(SshSession& session,
                                                                          std::string_view bytes);

// Replies to the question `id` that auth_question() showed, without waiting: one answer per
// prompt, or nullopt when the user declined (the login then fails with "Authentication
// failed"). Refused, with the text to show, when that question is no longer waiting, the
// number of answers is wrong or an answer exceeds 64 KiB.
[[nodiscard]] std::expected<void, std::string> answer_auth_question(SshSession& session, std::uint64_t id,
                                                                   std::optional<std::vector<std::string>> answers);

// The same checks on any SSH input queue (the session functions use these).
[[nodiscard]] std::expected<void, std::string> queue_ssh_input(kivo::sync::Sender<SshInput>& queue,
                                                               std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<AckReceiver, std::string> queue_ssh_input_with_ack(kivo::sync::Sender<SshInput>& queue,
                                                                             std::span<const std::uint8_t> bytes);

// What a poll of an acknowledgement finds.
struct AckPending {
  friend bool operator==(const AckPending&, const AckPending&) = default;
};
struct AckSucceeded {
  friend bool operator==(const AckSucceeded&, const AckSucceeded&) = default;
};
struct AckFailed {
  std::string text;
  friend bool operator==(const AckFailed&, const AckFailed&) = default;
};
// The worker dropped the reply without answering (it ended with the item still queued,
// or while writing it).
struct AckDisconnected {
  friend bool operator==(const AckDisconnected&, const AckDisconnected&) = default;
};
using AckPoll = std::variant<AckPending, AckSucceeded, AckFailed, AckDisconnected>;

// Never waits. Once an answer was taken, later polls report AckDisconnected.
AckPoll receive_ack(AckReceiver& receiver);

}  // namespace remote::ssh
