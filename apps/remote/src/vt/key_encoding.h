#pragma once
// The bytes a terminal sends for a key press, following the modes the remote program set:
// application cursor keys (DECCKM), the application keypad (DECKPAM) and xterm's encoding
// of Shift, Alt and Control on cursor, editing and function keys.

#include <string>

#include "kivo/ui/event.h"
#include "vt/modes.h"

namespace remote::vt {

// Returns the bytes to send to the remote shell for one key event; empty means send
// nothing (key releases, keys that produce nothing).
std::string encode_key(const kivo::ui::KeyEvent& event, const TerminalModes& modes = {});

}  // namespace remote::vt
