// The key decoder over byte input: what each byte sequence a terminal sends turns into, also
// when a sequence or a character is split across reads.
#include <gtest/gtest.h>

#include <vector>

#include "repl/key_decoder.h"

namespace velmor::repl {
namespace {

std::vector<TerminalEvent> decode(const std::vector<std::string>& reads, bool timeout = false) {
  KeyDecoder decoder;
  std::vector<TerminalEvent> out;
  for (const std::string& bytes : reads) {
    decoder.feed(bytes);
    while (decoder.has_event()) out.push_back(decoder.next_event());
  }
  if (timeout) decoder.on_timeout();
  while (decoder.has_event()) out.push_back(decoder.next_event());
  return out;
}

TerminalEvent key_event(KeyCode code, uint8_t mods = 0, char32_t ch = 0) { return KeyEvent{code, mods, ch}; }
TerminalEvent ch(char32_t c, uint8_t mods = 0) { return KeyEvent{KeyCode::Char, mods, c}; }

TEST(KeyDecoder, SequencesGiveTheirKeys) {
  const struct {
    std::string bytes;
    TerminalEvent event;
  } cases[] = {
      {"\x1b[A", key_event(KeyCode::Up)},           {"\x1b[B", key_event(KeyCode::Down)},
      {"\x1b[C", key_event(KeyCode::Right)},        {"\x1b[D", key_event(KeyCode::Left)},
      {"\x1bOA", key_event(KeyCode::Up)},           {"\x1bOD", key_event(KeyCode::Left)},
      {"\x1b[1~", key_event(KeyCode::Home)},        {"\x1b[7~", key_event(KeyCode::Home)},
      {"\x1b[H", key_event(KeyCode::Home)},         {"\x1bOH", key_event(KeyCode::Home)},
      {"\x1b[4~", key_event(KeyCode::End)},         {"\x1b[8~", key_event(KeyCode::End)},
      {"\x1b[F", key_event(KeyCode::End)},          {"\x1bOF", key_event(KeyCode::End)},
      {"\x1b[3~", key_event(KeyCode::Delete)},      {"\x1b[Z", key_event(KeyCode::BackTab, kShift)},
      {"\x1b[1;5C", key_event(KeyCode::Right, kCtrl)}, {"\x1b[1;5D", key_event(KeyCode::Left, kCtrl)},
      {"\x1b[1;2A", key_event(KeyCode::Up, kShift)}, {"\x1b[3;5~", key_event(KeyCode::Delete, kCtrl)},
      {"\x1b[5~", key_event(KeyCode::PageUp)},      {"\x1b[15~", key_event(KeyCode::Function, 0, 5)},
      {"\x1bOP", key_event(KeyCode::Function, 0, 1)}, {"\r", key_event(KeyCode::Enter)},
      {"\x7f", key_event(KeyCode::Backspace)},      {"\t", key_event(KeyCode::Tab)},
      {"\x03", ch(U'c', kCtrl)},              {"\x12", ch(U'r', kCtrl)},
      {"a", ch(U'a')},                        {"G", ch(U'G', kShift)},
      {"\x1bx", ch(U'x', kAlt)},              {"\x1b" "B", ch(U'B', kAlt | kShift)},
      {"\x1b\x7f", key_event(KeyCode::Backspace, kAlt)}, {"\x1b\x1b[A", key_event(KeyCode::Up, kAlt)},
      {"\xc3\xa9", ch(U'\u00e9')},            {"\xe2\x96\xb8", ch(U'\u25b8')},
      {"\x1b[?1;2c", key_event(KeyCode::Other)},
  };
  for (const auto& c : cases) {
    const std::vector<TerminalEvent> got = decode({c.bytes});
    ASSERT_EQ(got.size(), 1u) << testing::PrintToString(c.bytes);
    EXPECT_EQ(got[0], c.event) << testing::PrintToString(c.bytes);
  }
}

TEST(KeyDecoder, SplitReadsWaitForTheRest) {
  EXPECT_EQ(decode({"\x1b", "[", "1;5", "C"}), (std::vector{key_event(KeyCode::Right, kCtrl)}));
  EXPECT_EQ(decode({"\xe2", "\x96", "\xb8x"}), (std::vector{ch(U'\u25b8'), ch(U'x')}));
  EXPECT_EQ(decode({"\xf0\x9f", "\x98\x80"}), (std::vector{ch(U'\U0001F600')}));
  // A broken character is one U+FFFD; the byte after it is read as itself.
  EXPECT_EQ(decode({"\xc3", "a"}), (std::vector{ch(U'\uFFFD'), ch(U'a')}));
}

TEST(KeyDecoder, LoneEscAfterTheTimeout) {
  KeyDecoder decoder;
  decoder.feed("\x1b");
  EXPECT_FALSE(decoder.has_event());
  EXPECT_TRUE(decoder.waiting());
  decoder.on_timeout();
  ASSERT_TRUE(decoder.has_event());
  EXPECT_EQ(decoder.next_event(), key_event(KeyCode::Esc));
  EXPECT_FALSE(decoder.waiting());
  // An unfinished CSI at the timeout is Alt+"[" and the bytes after it.
  EXPECT_EQ(decode({"\x1b["}, true), (std::vector{ch(U'[', kAlt)}));
}

TEST(KeyDecoder, BracketedPaste) {
  EXPECT_EQ(decode({"\x1b[200~a\r\nb\x1b[201~x"}), (std::vector<TerminalEvent>{PasteEvent{"a\r\nb"}, ch(U'x')}));
  // Split anywhere, the end marker too; a lone Esc inside is text, and no timeout ends a paste.
  KeyDecoder decoder;
  for (std::string part : {"\x1b[20", "0~one\x1b", "two\xe2\x96", "\xb8\x1b[20", "1~"}) {
    decoder.feed(part);
    if (part != "\x1b[20") decoder.on_timeout();
  }
  ASSERT_TRUE(decoder.has_event());
  EXPECT_EQ(decoder.next_event(), TerminalEvent(PasteEvent{"one\x1btwo\u25b8"}));
  EXPECT_FALSE(decoder.has_event());
  // Bytes that are not UTF-8 arrive as U+FFFD.
  EXPECT_EQ(decode({"\x1b[200~a\xffz\x1b[201~"}), (std::vector<TerminalEvent>{PasteEvent{"a\uFFFDz"}}));
}

TEST(KeyDecoder, LongInputCostsLinearTime) {
  KeyDecoder decoder;
  size_t keys = 0;
  const std::string chunk(4096, 'a');
  for (int i = 0; i < 256; ++i) {
    decoder.feed(chunk);
    while (decoder.has_event()) keys += decoder.next_event() == ch(U'a');
  }
  EXPECT_EQ(keys, 256u * 4096u);
  // An endless parameter run is dropped instead of being waited for.
  decoder.feed("\x1b[" + std::string(100000, '1'));
  decoder.feed("x");
  std::vector<TerminalEvent> got;
  while (decoder.has_event()) got.push_back(decoder.next_event());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), ch(U'x'));
}

}  // namespace
}  // namespace velmor::repl
