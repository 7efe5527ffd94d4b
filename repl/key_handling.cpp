// The key tables of normal editing and reverse search.
#include "repl/key_handling.h"

#include "core/unicode_text.h"
#include "repl/completion.h"
#include "repl/config_editor_view.h"
#include "repl/hints.h"
#include "repl/printing.h"
#include "repl/repl_app.h"
#include "repl/screen.h"
#include "repl/submit.h"
#include "repl/text_width.h"
#include "tools/indentation/continuation.h"
#include "tools/indentation/next_line_indent.h"

namespace velmor::repl {

namespace {

// Applies each key to the application state. An active configuration panel takes the key first,
// then an active reverse search, and only then the editing table, where the popup changes what
// Enter, Tab, Up and Down do. Edits change the input buffer first and update the popup and hint
// afterwards, since both are worked out from the new line. Most keys return an empty result;
// submitting, clearing the screen and echoing an interrupt pass on the terminal's result. Pasted
// text takes its own path and never submits.
constexpr uint64_t kIndentSize = 4;

bool only_ctrl(const KeyEvent& key) { return key.modifiers == kCtrl; }
// Shift must pass, because the decoder sets it on upper-case ASCII letters. Shift alone (1) masks
// to 0 and is accepted; Shift with Alt (3) leaves 2 and is not.
bool plain_or_shift(const KeyEvent& key) { return (key.modifiers & ~kShift) == 0; }

void refresh(ReplApp& app) {
  // The popup is brought up to date before the hint, because refresh_hint gives no hint while the
  // popup is visible.
  if (app.popup.visible) open_completion(app);
  refresh_hint(app);
}

void previous_candidate(ReplApp& app) {
  const size_t count = app.popup.candidates.size();
  if (count == 0) return;
  // Wraps without letting the unsigned index go below zero: with 3 candidates, 0 is replaced by 3
  // and becomes 2.
  app.popup.selected = (app.popup.selected > 0 ? app.popup.selected : count) - 1;
}

void next_candidate(ReplApp& app) {
  const size_t count = app.popup.candidates.size();
  if (count == 0) return;
  app.popup.selected = (app.popup.selected + 1) % count;
}

void accept_candidate(ReplApp& app) {
  if (app.popup.selected < app.popup.candidates.size()) {
    const CompletionCandidate candidate = app.popup.candidates[app.popup.selected];
    std::string& line = app.input.line();
    // Both ends are clamped to the line, since replace throws when the start lies past the end.
    // For pr with the range 0 to 2 and the text print, the line becomes print and the cursor moves
    // to 5.
    const size_t start = std::min(candidate.start, line.size());
    const size_t end = std::min(std::max(candidate.end, start), line.size());
    line.replace(start, end - start, candidate.text);
    app.input.cursor_col = start + candidate.text.size();
  }
  app.popup.close();
}

// The caller must have checked that a hint exists and that the cursor is at the line's end,
// because the text is appended to the line and not inserted at the cursor.
void accept_hint(ReplApp& app) {
  app.input.line() += *app.hint;
  app.input.cursor_col = app.input.line().size();
  app.hint.reset();
}

void leave_search(ReplApp& app) {
  app.search = SearchState{};
}

TermResult enter_action(ReplApp& app, Terminal& terminal) {
  if (app.popup.visible) {
    accept_candidate(app);
    refresh_hint(app);
    return {};
  }
  app.hint.reset();
  const std::string text = app.input.text();
  // The decision uses the text of all lines, but the break goes in at the cursor, so anything
  // right of it moves to the new line.
  if (indentation::should_continue_multiline(text)) {
    app.input.insert_newline(static_cast<size_t>(indentation::next_line_indent(text, kIndentSize)));
    refresh_hint(app);
    return {};
  }
  return submit(app, terminal);
}

TermResult search_key(ReplApp& app, const KeyEvent& key) {
  const bool is_char = key.code == KeyCode::Char;
  if ((is_char && only_ctrl(key) && key.ch == U'c') || key.code == KeyCode::Esc) {
    leave_search(app);
    app.input.clear();
    return {};
  }
  if (is_char && only_ctrl(key) && key.ch == U'r') {
    if (!app.search.matches.empty()) {
      app.search.current = (app.search.current + 1) % app.search.matches.size();
      show_match(app.history, app.search, app.input);
    }
    return {};
  }
  if (key.code == KeyCode::Backspace) {
    if (!app.search.query.empty()) {
      // Cuts the query back to the previous character boundary, so a multi-byte character goes as
      // a whole.
      app.search.query.resize(previous_boundary(app.search.query, app.search.query.size()));
    }
    search_again(app.history, app.search, app.input);
    return {};
  }
  if (is_char && plain_or_shift(key)) {
    unicode::append_utf8(app.search.query, key.ch);
    search_again(app.history, app.search, app.input);
    return {};
  }
  // Ctrl with another character, and every other key: the search ends with the match shown.
  leave_search(app);
  // The key that ends the search is used up here and not applied to the line: Enter on a match
  // only keeps it for editing, and a second Enter acts on it.
  return {};
}

TermResult ctrl_char(ReplApp& app, char32_t ch, Terminal& terminal) {
  switch (ch) {
    case U'a':
      app.input.home();
      break;
    case U'c':
      // Only a buffer of one empty line ends the session. With any text, or with several empty
      // lines, Ctrl+C discards the input and the REPL goes on.
      if (app.input.is_single_empty_line()) {
        app.exit_state = ExitState::Interrupted;
        break;
      }
      app.popup.close();
      app.hint.reset();
      app.input.clear();
      return print_plain(terminal, msg::kInterruptEcho);
    case U'd':
      if (app.input.is_single_empty_line()) app.exit_state = ExitState::Normal;
      break;
    case U'e':
      app.input.end();
      break;
    case U'l':
      return clear_screen(app, terminal);
    case U'r':
      app.search = SearchState{};
      // Set after the assignment above, which would otherwise overwrite it.
      app.search.active = true;
      app.popup.close();
      app.hint.reset();
      break;
    case U'u':
      app.input.clear_line();
      app.popup.close();
      app.hint.reset();
      break;
    case U'w':
      app.input.delete_word_before();
      refresh(app);
      break;
    default:
      break;
  }
  return {};
}

}  // namespace

TermResult handle_key(ReplApp& app, const KeyEvent& key, Terminal& terminal) {
  if (app.config_panel.active) {
    handle_config_panel_key(app, key);
    return {};
  }
  if (app.search.active) return search_key(app, key);
  // Ctrl must be the only modifier: with Ctrl+Shift, Left moves by one character and a letter is
  // ignored.
  const bool ctrl = only_ctrl(key);
  switch (key.code) {
    case KeyCode::Backspace:
      app.input.backspace();
      refresh(app);
      break;
    case KeyCode::Enter:
      return enter_action(app, terminal);
    case KeyCode::Left:
      if (ctrl) {
        app.input.word_left();
      } else {
        app.input.move_left();
        refresh_hint(app);
      }
      break;
    case KeyCode::Right:
      if (ctrl) {
        // At the end of the line Right takes the whole hint; elsewhere, or without a hint, it is a
        // plain cursor move.
        app.input.word_right();
      } else if (app.hint && app.input.at_line_end()) {
        accept_hint(app);
      } else {
        app.input.move_right();
        refresh_hint(app);
      }
      break;
    case KeyCode::Up:
      if (app.popup.visible) {
        previous_candidate(app);
      } else {
        history_previous(app.history, app.input);
        refresh_hint(app);
      }
      break;
    case KeyCode::Down:
      if (app.popup.visible) {
        next_candidate(app);
      } else {
        history_next(app.history, app.input);
        refresh_hint(app);
      }
      break;
    case KeyCode::Home:
      app.input.home();
      refresh_hint(app);
      break;
    case KeyCode::End:
      app.input.end();
      refresh_hint(app);
      break;
    case KeyCode::Tab:
      if (app.popup.visible) {
        accept_candidate(app);
      } else {
        open_completion(app);
      }
      break;
    case KeyCode::BackTab:
      if (app.popup.visible) previous_candidate(app);
      break;
    case KeyCode::Delete:
      app.input.delete_char();
      refresh(app);
      break;
    case KeyCode::Esc:
      app.popup.close();
      refresh_hint(app);
      break;
    case KeyCode::Char:
      if (ctrl) return ctrl_char(app, key.ch, terminal);
      if (plain_or_shift(key)) {
        app.input.insert_char(key.ch);
        refresh(app);
      }
      break;
    default:
      break;
  }
  return {};
}

void handle_paste(ReplApp& app, std::string_view text) {
  app.popup.close();
  app.hint.reset();
  std::string run;
  // Ordinary bytes are gathered and inserted in one go. The run must be flushed before each line
  // break, or its text would land on the following line.
  auto flush_run = [&] {
    if (!run.empty()) app.input.insert_text(run);
    run.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      // CR LF counts as one break, so a\r\nb gives two lines and not three.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      flush_run();
      app.input.insert_newline(0);
    } else if (c == '\t') {
      // A tab becomes four spaces, so that what is drawn is what the cursor counts.
      run += "    ";
    } else if ((static_cast<unsigned char>(c) < 0x20) || c == 0x7F) {
      // Other control characters are dropped: drawn as they are, they would drive the terminal.
    } else {
      // Bytes from 0x80 up also arrive here, thanks to the unsigned comparison above, so UTF-8
      // characters are kept intact.
      run += c;
    }
  }
  flush_run();
  refresh_hint(app);
}

}  // namespace velmor::repl
