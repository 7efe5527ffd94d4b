// The byte grammar of terminal keys. Sequences not known here become KeyCode::Other and are
// consumed whole, so unknown keys never leak their bytes into the input as characters.
#include "repl/key_decoder.h"

#include "repl/text_width.h"

namespace velmor::repl {

namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

KeyEvent char_key(char32_t ch, uint8_t modifiers) {
  // An upper-case ASCII letter arrives as the letter with Shift.
  if (ch >= U'A' && ch <= U'Z') modifiers |= kShift;
  return KeyEvent{KeyCode::Char, modifiers, ch};
}

// The key of a single control or ASCII byte.
KeyEvent byte_key(unsigned char b, uint8_t modifiers) {
  switch (b) {
    case '\r':
    case '\n':
      return {KeyCode::Enter, modifiers, 0};
    case '\t':
      return {KeyCode::Tab, modifiers, 0};
    case 0x7F:
    case 0x08:
      return {KeyCode::Backspace, modifiers, 0};
    case 0x1B:
      return {KeyCode::Esc, modifiers, 0};
    case 0x00:
      return {KeyCode::Char, static_cast<uint8_t>(modifiers | kCtrl), U' '};
    default:
      break;
  }
  if (b >= 0x01 && b <= 0x1A) return {KeyCode::Char, static_cast<uint8_t>(modifiers | kCtrl), char32_t(U'a' + b - 1)};
  if (b >= 0x1C && b <= 0x1F) return {KeyCode::Char, static_cast<uint8_t>(modifiers | kCtrl), char32_t(U'4' + b - 0x1C)};
  return char_key(b, modifiers);
}

KeyEvent function_key(unsigned n) {
  return {KeyCode::Function, 0, static_cast<char32_t>(n)};
}

// The key named by the first parameter of a CSI ... "~" sequence.
KeyEvent tilde_key(unsigned n) {
  switch (n) {
    case 1:
    case 7:
      return {KeyCode::Home, 0, 0};
    case 4:
    case 8:
      return {KeyCode::End, 0, 0};
    case 2:
      return {KeyCode::Insert, 0, 0};
    case 3:
      return {KeyCode::Delete, 0, 0};
    case 5:
      return {KeyCode::PageUp, 0, 0};
    case 6:
      return {KeyCode::PageDown, 0, 0};
    case 11: case 12: case 13: case 14: case 15:
      return function_key(n - 10);
    case 17: case 18: case 19: case 20: case 21:
      return function_key(n - 11);
    case 23: case 24:
      return function_key(n - 12);
    default:
      return {KeyCode::Other, 0, 0};
  }
}

// The key of a final letter shared by CSI and SS3 (arrows, Home, End, F1 to F4).
KeyEvent letter_key(char final) {
  switch (final) {
    case 'A': return {KeyCode::Up, 0, 0};
    case 'B': return {KeyCode::Down, 0, 0};
    case 'C': return {KeyCode::Right, 0, 0};
    case 'D': return {KeyCode::Left, 0, 0};
    case 'H': return {KeyCode::Home, 0, 0};
    case 'F': return {KeyCode::End, 0, 0};
    case 'P': return function_key(1);
    case 'Q': return function_key(2);
    case 'R': return function_key(3);
    case 'S': return function_key(4);
    case 'Z': return {KeyCode::BackTab, kShift, 0};
    default: return {KeyCode::Other, 0, 0};
  }
}

// Modifier bits of a parameter value (1 + bits); values beyond the known bits are kept as they are.
uint8_t modifier_bits(unsigned parameter) {
  return parameter <= 1 ? 0 : static_cast<uint8_t>((parameter - 1) & 0xFF);
}

}  // namespace

void KeyDecoder::feed(std::string_view bytes) {
  pending_.append(bytes);
  while (!pending_.empty()) {
    if (in_paste_) {
      finish_paste_if_complete();
      if (in_paste_) return;
      continue;
    }
    if (!decode_one(false)) return;
  }
}

void KeyDecoder::on_timeout() {
  while (!pending_.empty() && !in_paste_) {
    if (!decode_one(true)) return;
  }
}

TerminalEvent KeyDecoder::next_event() {
  TerminalEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void KeyDecoder::push_key(KeyEvent key, size_t consumed) {
  events_.emplace_back(key);
  pending_.erase(0, consumed);
}

void KeyDecoder::finish_paste_if_complete() {
  const size_t end = pending_.find(kPasteEnd);
  if (end == std::string::npos) {
    // Keep a possible start of the end marker; move the rest into the paste.
    size_t keep = std::min(pending_.size(), kPasteEnd.size() - 1);
    while (keep > 0 && !kPasteEnd.starts_with(std::string_view(pending_).substr(pending_.size() - keep))) --keep;
    paste_.append(pending_, 0, pending_.size() - keep);
    pending_.erase(0, pending_.size() - keep);
    return;
  }
  paste_.append(pending_, 0, end);
  pending_.erase(0, end + kPasteEnd.size());
  events_.emplace_back(PasteEvent{to_valid_utf8(paste_)});
  paste_.clear();
  in_paste_ = false;
}

bool KeyDecoder::decode_one(bool final) {
  const auto b = static_cast<unsigned char>(pending_[0]);
  if (b == 0x1B) return decode_escape(final);
  if (b < 0x80) {
    push_key(byte_key(b, 0), 1);
    return true;
  }
  // A UTF-8 character, possibly not complete yet.
  const size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  size_t have = 1;
  while (have < need && have < pending_.size() && (static_cast<unsigned char>(pending_[have]) & 0xC0) == 0x80) ++have;
  if (have < need && have == pending_.size() && !final) return false;
  size_t length = 0;
  const char32_t cp = code_point_at(std::string_view(pending_).substr(0, have), 0, &length);
  push_key(char_key(cp, 0), length);
  return true;
}

bool KeyDecoder::decode_escape(bool final) {
  if (pending_.size() == 1) {
    if (!final) return false;
    push_key({KeyCode::Esc, 0, 0}, 1);
    return true;
  }
  const char second = pending_[1];
  if (second == '[') return decode_csi(2, 0) || (final && (push_key(char_key(U'[', kAlt), 2), true));
  if (second == 'O') return decode_ss3(2, 0) || (final && (push_key(char_key(U'O', kAlt), 2), true));
  if (second == 0x1B) {
    // Esc Esc: an Alt-prefixed sequence (Alt+arrow on some terminals) or Alt+Esc.
    if (pending_.size() >= 3 && (pending_[2] == '[' || pending_[2] == 'O')) {
      const bool done = pending_[2] == '[' ? decode_csi(3, kAlt) : decode_ss3(3, kAlt);
      if (done || !final) return done;
    } else if (pending_.size() == 2 && !final) {
      return false;
    }
    push_key({KeyCode::Esc, kAlt, 0}, 2);
    return true;
  }
  // Alt + the key that follows.
  const auto b = static_cast<unsigned char>(second);
  if (b < 0x80) {
    push_key(byte_key(b, kAlt), 2);
    return true;
  }
  pending_.erase(0, 1);
  const size_t before = events_.size();
  if (!decode_one(final)) {
    pending_.insert(0, 1, '\x1b');
    return false;
  }
  if (events_.size() > before) {
    if (auto* key = std::get_if<KeyEvent>(&events_.back())) key->modifiers |= kAlt;
  }
  return true;
}

bool KeyDecoder::decode_csi(size_t start, uint8_t extra_modifiers) {
  // Parameters 0x30-0x3F, intermediates 0x20-0x2F, one final byte 0x40-0x7E.
  size_t i = start;
  while (i < pending_.size() && static_cast<unsigned char>(pending_[i]) >= 0x20 &&
         static_cast<unsigned char>(pending_[i]) <= 0x3F)
    ++i;
  if (i == pending_.size()) return false;
  const auto final_byte = static_cast<unsigned char>(pending_[i]);
  const size_t consumed = i + 1;
  if (final_byte < 0x40 || final_byte > 0x7E) {
    // Not a sequence after all: the bytes so far are dropped as one unknown key.
    push_key({KeyCode::Other, 0, 0}, i);
    return true;
  }
  const std::string_view params = std::string_view(pending_).substr(start, i - start);
  unsigned values[2] = {0, 0};
  size_t index = 0;
  for (char c : params) {
    if (c == ';') {
      if (++index >= 2) break;
    } else if (c >= '0' && c <= '9') {
      if (values[index] < 100000) values[index] = values[index] * 10 + static_cast<unsigned>(c - '0');
    }
  }
  if (final_byte == '~' && values[0] == 200) {
    pending_.erase(0, consumed);
    in_paste_ = true;
    paste_.clear();
    return true;
  }
  KeyEvent key = final_byte == '~' ? tilde_key(values[0]) : letter_key(static_cast<char>(final_byte));
  if (params.find_first_of("<>?=") != std::string_view::npos) key = {KeyCode::Other, 0, 0};
  if (key.code != KeyCode::Other) key.modifiers |= static_cast<uint8_t>(modifier_bits(values[1]) | extra_modifiers);
  push_key(key, consumed);
  return true;
}

bool KeyDecoder::decode_ss3(size_t start, uint8_t extra_modifiers) {
  if (pending_.size() <= start) return false;
  KeyEvent key = letter_key(pending_[start]);
  key.modifiers |= extra_modifiers;
  push_key(key, start + 1);
  return true;
}

}  // namespace velmor::repl
