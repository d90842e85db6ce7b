#pragma once
// The closed set of state changes of the application, and the screens.

#include <cstddef>
#include <optional>
#include <type_traits>
#include <variant>

#include "doc/profile.h"
#include "kivo/base/uuid.h"
#include "session/session_id.h"

namespace remote::app {

using kivo::Uuid;
using session::SessionId;

namespace msg {
struct ShowList { bool operator==(const ShowList&) const = default; };
struct OpenNewForm { bool operator==(const OpenNewForm&) const = default; };
struct OpenEditForm { Uuid id; bool operator==(const OpenEditForm&) const = default; };
// Opens a session of the profile in a tab of its own (the user confirmed it).
struct Connect { Uuid id; bool operator==(const Connect&) const = default; };
// Connect on a profile: shows its live session, or asks to open one.
struct RequestConnect { Uuid id; bool operator==(const RequestConnect&) const = default; };
// Asks to open another session of the profile beside those it has.
struct RequestNewSession { Uuid id; bool operator==(const RequestNewSession&) const = default; };
// Asks to start a session that ended or failed again, in its own tab.
struct RequestRetry { SessionId session = 0; bool operator==(const RequestRetry&) const = default; };
// The tabs: show one, close one (asking first while it is connected), step through them, move
// the current one along, or go to the n-th (0-based).
struct ShowSession { SessionId session = 0; bool operator==(const ShowSession&) const = default; };
struct CloseSession { SessionId session = 0; bool operator==(const CloseSession&) const = default; };
struct StepSession { int delta = 1; bool operator==(const StepSession&) const = default; };
struct MoveSession { int delta = 1; bool operator==(const MoveSession&) const = default; };
struct GoToSession { std::size_t index = 0; bool operator==(const GoToSession&) const = default; };
// Selects a profile in the list; with `reveal`, scrolls its row into view as well.
struct Select {
  Uuid id;
  bool reveal = false;
  bool operator==(const Select&) const = default;
};
// Moves the list's selection by `delta` rows (stopping at the ends) and scrolls it into view.
struct MoveSelection { int delta = 1; bool operator==(const MoveSelection&) const = default; };
// Scrolls the list by `delta` logical pixels, stopping at its ends.
struct ScrollList { double delta = 0; bool operator==(const ScrollList&) const = default; };
// Empties the search and leaves its field.
struct ClearSearch { bool operator==(const ClearSearch&) const = default; };
// Scrolls the shown terminal's view `rows` into its history (negative: back toward the
// present), or to exactly `to` rows back.
struct ScrollTerminal {
  std::ptrdiff_t rows = 0;
  std::optional<std::size_t> to;
  bool operator==(const ScrollTerminal&) const = default;
};
// The keyboard help, shown until any key or click.
struct ShowHelp { bool shown = true; bool operator==(const ShowHelp&) const = default; };
struct ToggleFavorite { Uuid id; bool operator==(const ToggleFavorite&) const = default; };
struct RequestDelete { Uuid id; bool operator==(const RequestDelete&) const = default; };
struct RequestTrustHostKey { SessionId session = 0; bool operator==(const RequestTrustHostKey&) const = default; };
struct RequestForgetHostKey { SessionId session = 0; bool operator==(const RequestForgetHostKey&) const = default; };
struct ConfirmPending { bool operator==(const ConfirmPending&) const = default; };
struct CancelPending { bool operator==(const CancelPending&) const = default; };
struct FocusField { int field = 0; bool operator==(const FocusField&) const = default; };
// Tab on the form: the focus moves to the next field, round to the first.
struct FocusNextField { bool operator==(const FocusNextField&) const = default; };
// The list starts over: its first visible profile selected, scrolled to the top (a search
// given whole).
struct ListFromTop { bool operator==(const ListFromTop&) const = default; };
// A click where nothing takes it: no field keeps the focus.
struct BlurField { bool operator==(const BlurField&) const = default; };
struct SetKind { doc::ConnectionKind kind; bool operator==(const SetKind&) const = default; };
struct SetAuth { doc::ConnectionAuth auth; bool operator==(const SetAuth&) const = default; };
struct SaveForm { bool operator==(const SaveForm&) const = default; };
struct CancelForm { bool operator==(const CancelForm&) const = default; };
struct ToggleScale { bool operator==(const ToggleScale&) const = default; };
struct ToggleFullscreen { bool operator==(const ToggleFullscreen&) const = default; };
// Closes the current session (asking first while it is connected).
struct Disconnect { bool operator==(const Disconnect&) const = default; };
struct PickDevice { std::size_t index = 0; bool operator==(const PickDevice&) const = default; };
struct ToggleNavigation { bool operator==(const ToggleNavigation&) const = default; };
// The credentials sheet (a password, a passphrase or the server's own questions).
struct SubmitCredentials { bool operator==(const SubmitCredentials&) const = default; };
struct CancelCredentials { bool operator==(const CancelCredentials&) const = default; };
struct ToggleRemember { bool operator==(const ToggleRemember&) const = default; };
struct FocusCredential { std::size_t index = 0; bool operator==(const FocusCredential&) const = default; };
// Saves the Host entries of the user's OpenSSH configuration as profiles.
struct ImportOpenSshHosts { bool operator==(const ImportOpenSshHosts&) const = default; };
// Puts this device's endpoint id on the clipboard, for the sharing device's allow list.
struct CopyDeviceId { bool operator==(const CopyDeviceId&) const = default; };
}  // namespace msg

using AppMessage =
    std::variant<msg::ShowList, msg::OpenNewForm, msg::OpenEditForm, msg::Connect, msg::RequestConnect, msg::Select,
                 msg::ToggleFavorite, msg::RequestDelete, msg::RequestTrustHostKey, msg::RequestForgetHostKey,
                 msg::ConfirmPending, msg::CancelPending, msg::FocusField, msg::SetKind, msg::SetAuth, msg::SaveForm,
                 msg::CancelForm, msg::ToggleScale, msg::ToggleFullscreen, msg::Disconnect, msg::PickDevice,
                 msg::ToggleNavigation, msg::SubmitCredentials, msg::CancelCredentials, msg::ToggleRemember,
                 msg::FocusCredential, msg::ImportOpenSshHosts, msg::CopyDeviceId, msg::RequestNewSession,
                 msg::RequestRetry, msg::ShowSession, msg::CloseSession, msg::StepSession, msg::MoveSession,
                 msg::GoToSession, msg::MoveSelection, msg::ScrollList, msg::ClearSearch, msg::ScrollTerminal,
                 msg::ShowHelp, msg::FocusNextField, msg::BlurField, msg::ListFromTop>;

// Messages are small values that copy as bytes. Besides keeping them cheap to pass around, a
// string among this many alternatives takes the compiler tens of gigabytes to build the tables
// that brace the messages into the access-id table.
static_assert(std::is_trivially_copyable_v<AppMessage>);

// The form edits a new profile or the saved one with this id.
struct FormNew { bool operator==(const FormNew&) const = default; };
struct FormEdit { Uuid id; bool operator==(const FormEdit&) const = default; };
using FormMode = std::variant<FormNew, FormEdit>;

namespace screen {
struct List { bool operator==(const List&) const = default; };
struct Form { FormMode mode; bool operator==(const Form&) const = default; };
struct Session { SessionId id = 0; bool operator==(const Session&) const = default; };
}  // namespace screen
using Screen = std::variant<screen::List, screen::Form, screen::Session>;

// Field numbers of the six text fields.
inline constexpr int kSearchField = 0;
inline constexpr int kNameField = 1;
inline constexpr int kHostField = 2;
inline constexpr int kPortField = 3;
inline constexpr int kUserField = 4;
inline constexpr int kGroupField = 5;
inline constexpr int kFieldCount = 6;

}  // namespace remote::app
