// Turns the bytes a terminal sends in raw mode into key and paste events: control bytes,
// UTF-8 characters (also when a character is split across reads), CSI and SS3 sequences with
// their modifier parameter, Alt as an Esc prefix, and bracketed paste. A lone Esc is only
// known to be one when nothing follows it for a while: the reader calls `on_timeout` then.
// Pure: no terminal, no clock.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <variant>

namespace velmor::repl {

enum class KeyCode : uint8_t {
  Char, Enter, Backspace, Tab, BackTab, Esc, Left, Right, Up, Down, Home, End, Delete, Insert,
  PageUp, PageDown, Function, Other,
};

// Modifier bits as the terminal's modifier parameter counts them (the parameter is 1 + bits).
enum Modifier : uint8_t { kShift = 1, kAlt = 2, kCtrl = 4, kSuper = 8 };

struct KeyEvent {
  KeyCode code = KeyCode::Other;
  uint8_t modifiers = 0;
  char32_t ch = 0;  // Char: the character; Function: the key's number
  bool operator==(const KeyEvent&) const = default;
};

struct PasteEvent {
  std::string text;  // valid UTF-8
  bool operator==(const PasteEvent&) const = default;
};

struct ResizeEvent {
  bool operator==(const ResizeEvent&) const = default;
};

using TerminalEvent = std::variant<KeyEvent, PasteEvent, ResizeEvent>;

class KeyDecoder {
 public:
  void feed(std::string_view bytes);
  // Nothing came after the pending bytes for the Esc timeout: what they started is taken as
  // typed (a lone Esc, Alt+"[" and so on). A paste in progress keeps waiting.
  void on_timeout();
  // Bytes that may still become part of a longer sequence are waiting.
  bool waiting() const { return !pending_.empty() && !in_paste_; }
  bool has_event() const { return !events_.empty(); }
  TerminalEvent next_event();

 private:
  // Decodes one event from the front of pending_; false when more bytes are needed.
  bool decode_one(bool final);
  bool decode_escape(bool final);
  bool decode_csi(size_t start, uint8_t extra_modifiers);
  bool decode_ss3(size_t start, uint8_t extra_modifiers);
  void push_key(KeyEvent key, size_t consumed);
  void finish_paste_if_complete();

  std::string pending_;
  std::string paste_;
  bool in_paste_ = false;
  std::deque<TerminalEvent> events_;
};

}  // namespace velmor::repl
