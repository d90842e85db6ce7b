// The SSH terminal as a remote surface: the "remote-ssh" worker's handle, the terminal it feeds,
// and the terminal's own input (a paste, pointer reports) sent in pieces. UI thread only.

#include <algorithm>

#include "session/remote_surface.h"
#include "vt/key_encoding.h"

namespace remote::session {
namespace {

// A paste goes out in pieces of at most one input item, a few per turn of the loop, so a large
// one never stalls the window; past this size it is refused.
constexpr std::size_t kMaxPendingBytes = 4u << 20;
constexpr std::size_t kPiecesPerTurn = 4;

class SshSurface final : public RemoteSurface {
 public:
  explicit SshSurface(ssh::SshSession session) : session_(std::move(session)) {}

  doc::ConnectionKind kind() const override { return doc::ConnectionKind::Ssh; }
  bool takes_input() const override { return connected(); }
  SessionStatus status() const override { return session_.status(); }

  bool refresh(bool shown) override {
    // A hidden terminal reads its output too: a worker whose queue stays full stops reading the
    // connection, and what the user typed or sent would wait behind it.
    const bool output = session_.drain_output();
    // New output brings a view scrolled back into the history down to it.
    if (output && shown) session_.screen().set_view_offset(0);
    send_pending();
    return output;
  }
  bool sending() const override { return !pending_.empty(); }

  InputResult key(const kivo::ui::KeyEvent& key, bool /*fullscreen*/) override {
    if (!connected()) return false;
    const std::string bytes = vt::encode_key(key, session_.screen().modes());
    if (bytes.empty()) return false;
    // A key brings a view scrolled back into the history down to the prompt.
    session_.screen().set_view_offset(0);
    if (auto queued = ssh::submit_input(session_, std::string_view(bytes)); !queued) {
      return std::unexpected("A key was not sent: " + queued.error());
    }
    return true;
  }

  std::expected<void, std::string> send_text(std::string_view text) override {
    if (!connected()) return std::unexpected(std::string(kNotATerminal));
    return ssh::submit_input(session_, text);
  }
  std::expected<ssh::AckReceiver, std::string> send_text_with_ack(std::string_view text) override {
    if (!connected()) return std::unexpected(std::string(kNotATerminal));
    return ssh::submit_input_with_ack(session_, text);
  }

  std::expected<void, std::string> send_terminal_bytes(std::string bytes) override {
    if (!connected()) return std::unexpected(std::string(kNotATerminal));
    if (bytes.empty()) return {};
    if (pending_.size() + bytes.size() > kMaxPendingBytes) {
      return std::unexpected(std::string("The paste is larger than 4 MiB and was not sent."));
    }
    pending_ += bytes;
    send_pending();
    return {};
  }

  const vt::TerminalScreen* terminal() const override { return &session_.screen(); }
  vt::TerminalScreen* terminal() override { return &session_.screen(); }
  void fit_terminal(std::size_t columns, std::size_t rows) override {
    const auto& screen = session_.screen();
    if (columns != screen.columns() || rows != screen.row_count()) session_.resize_terminal(columns, rows);
  }
  std::string title() const override { return session_.screen().title(); }

  std::optional<ssh::HostKeyCheck> host_key_observation() const override { return session_.host_key_observation(); }
  std::optional<ssh::AuthQuestion> login_question() const override { return session_.auth_question(); }
  std::expected<void, std::string> answer_login_question(std::uint64_t id,
                                                         std::optional<std::vector<std::string>> answers) override {
    return ssh::answer_auth_question(session_, id, std::move(answers));
  }

 private:
  bool connected() const { return is_connected(session_.status()); }

  void send_pending() {
    if (pending_.empty()) return;
    if (!connected()) {
      pending_.clear();
      return;
    }
    for (std::size_t piece = 0; piece < kPiecesPerTurn && !pending_.empty(); ++piece) {
      // Never cut a UTF-8 character in two between pieces.
      std::size_t size = std::min(pending_.size(), ssh::kMaxSshInputBytes);
      while (size < pending_.size() && size > 0 && (static_cast<unsigned char>(pending_[size]) & 0xc0) == 0x80) {
        --size;
      }
      if (!ssh::submit_input(session_, std::string_view(pending_).substr(0, size))) break;  // full: next turn
      pending_.erase(0, size);
    }
  }

  ssh::SshSession session_;
  // Bytes for the shell still to be sent.
  std::string pending_;
};

}  // namespace

std::unique_ptr<RemoteSurface> ssh_surface(ssh::SshSession session) {
  return std::make_unique<SshSurface>(std::move(session));
}

}  // namespace remote::session
