// The REPL's own thin terminal layer over termios and escape sequences: raw mode (keeping
// output post-processing, so text written straight to the terminal does not staircase), the
// terminal size, a buffered writer, an inline viewport one row high that can print rows above
// itself into the scrollback, and the event reader (keys, pastes, resizes; a lone Esc after
// 50 ms; SIGWINCH wakes the read; EINTR is retried). A fake terminal of a fixed size collects
// its output in a string, for tests of the exact bytes drawn.
#pragma once

#include <termios.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "repl/key_decoder.h"
#include "repl/styled_text.h"

namespace velmor::repl {

using TermResult = tl::expected<void, std::string>;

struct TermSize {
  uint16_t cols = 0;
  uint16_t rows = 0;
  bool operator==(const TermSize&) const = default;
};

// Rows above the viewport are inserted in chunks of at most this many.
inline constexpr size_t kInsertChunkRows = 65535;

class Terminal {
 public:
  // A terminal writing to `out_fd`.
  Terminal(int out_fd, TermSize size, uint16_t viewport_top);
  // A fake terminal: nothing is written anywhere but into output().
  static Terminal fake(TermSize size, uint16_t viewport_top = 0);
  ~Terminal();
  Terminal(Terminal&&) noexcept;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void write(std::string_view bytes) { buffer_.append(bytes); }
  TermResult flush();
  // The terminal's current size (the fake's fixed one).
  tl::expected<TermSize, std::string> query_size() const;
  void set_fake_size(TermSize size) { fake_size_ = size; }

  // What the viewport was laid out for, and where its row is.
  TermSize size() const { return size_; }
  uint16_t viewport_top() const { return viewport_top_; }
  // Lays the viewport out for a new size: it keeps its row, moved up to fit.
  void resize(TermSize size);
  // The viewport moves to row `top` (after the caller scrolled the screen).
  void set_viewport_top(uint16_t top) { viewport_top_ = top; }

  // Cursor moves, rows and columns from 0.
  void move_to(size_t row, size_t col);
  // Draws the viewport's row: the spans, cut at the right edge.
  void draw_viewport(const StyledLine& line);
  // Prints rows above the viewport, which moves down or scrolls the screen up.
  TermResult insert_above(const std::vector<StyledLine>& rows);
  // The cursor is on row 0 and the viewport starts there.
  void clear_viewport_at_top() { viewport_top_ = 0; }

  // The bytes written and flushed so far (fake terminals only).
  std::string& output() { return captured_; }

 private:
  void write_row(const StyledLine& line);

  int fd_;  // -1 for a fake
  std::string buffer_;
  std::string captured_;
  TermSize size_;
  TermSize fake_size_;
  uint16_t viewport_top_;
  bool moved_from_ = false;
};

// Raw mode of standard input. The attributes found when it was first entered are kept process
// wide, so that the terminate hook can restore them.
TermResult enable_raw_mode(int fd);
TermResult disable_raw_mode();
// For a program's run: the attributes from before raw mode, with the interrupt key's signal on.
// Returns false when the attributes cannot be read (the run then goes on without it).
bool enter_cooked_mode();

// Keys, pastes and resizes from the terminal.
class EventReader {
 public:
  explicit EventReader(int in_fd);
  ~EventReader();
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  tl::expected<TerminalEvent, std::string> read_event();
  // The cursor's row and column from the terminal's report, or nothing when none arrives in
  // time. Bytes that arrive before the report stay queued as input.
  std::optional<std::pair<uint16_t, uint16_t>> query_cursor(Terminal& terminal, std::chrono::milliseconds timeout);

 private:
  int fd_;
  KeyDecoder decoder_;
  std::string early_;  // input read while waiting for the cursor report
};

// The terminal interrupt pair: while armed, SIGINT sets the flag it points to.
void arm_interrupt(std::atomic<bool>* flag);
void disarm_interrupt();
extern "C" void repl_interrupt_handler(int);

// std::set_terminate hook, chained to the previous one: leaves raw mode and writes an abnormal
// exit line to standard error. Installed once per process.
void install_terminate_hook();

}  // namespace velmor::repl
