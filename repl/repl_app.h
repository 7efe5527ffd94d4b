// ReplApp: the one record the terminal REPL's parts share, one per run_repl() call, with the
// two theme palettes and the exit state. Everything here is plain data; the executor is absent
// only in tests that exercise the screen and the editing on their own.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "repl/completion.h"
#include "repl/config_editor_model.h"
#include "repl/highlighter.h"
#include "repl/input_buffer.h"
#include "repl/repl_executor.h"
#include "repl/repl_history.h"
#include "repl/repl_texts.h"
#include "repl/styled_text.h"

namespace velmor::repl {

enum class ExitState : uint8_t { Normal = 0, Interrupted = 1, Running = 2 };

// Palette slots 1 to 9 at indexes 0 to 8.
using Palette = std::array<Rgb, 9>;
const Palette& dark_palette();
const Palette& light_palette();

// VELMOR_THEME ("dark" or "light" in any case), else the background field of COLORFGBG.
bool choose_dark_theme(const char* velmor_theme, const char* colorfgbg);

struct CompletionPopup {
  std::vector<CompletionCandidate> candidates;
  size_t selected = 0;
  bool visible = false;
  void close() {
    candidates.clear();
    selected = 0;
    visible = false;
  }
};

// The configuration panel is the editor's model, drawn below the input while it is active.
using ConfigPanel = ConfigEditor;

struct ReplApp {
  std::unique_ptr<ReplExecutor> executor;
  InputBuffer input;
  std::string prompt{msg::kPrompt};
  std::string continuation_prompt{msg::kContinuationPrompt};
  std::string banner;
  std::string history_file_name{msg::kHistoryFileName};
  uint64_t max_history = 1000;
  Rgb prompt_color{0, 159, 155};
  Rgb error_color{218, 60, 49};
  Rgb dim_color{165, 165, 165};
  uint32_t jit_threshold_shown = 100;
  bool show_parse_time = false;
  bool show_exec_time = false;
  bool jit_toggle = true;
  bool debug_mode = false;
  bool dark_theme = true;
  ReplHistory history;
  std::vector<std::string> completion_names;
  std::map<std::string, std::vector<std::string>> member_names;
  std::vector<std::string> user_names;
  CompletionPopup popup;
  ConfigPanel config_panel;
  SearchState search;
  std::optional<std::string> hint;
  std::optional<Highlighter> highlighter;
  uint16_t popup_rows = 0;
  uint16_t continuation_rows = 0;
  uint16_t panel_rows = 0;
  uint16_t viewport_top = 0;
  ExitState exit_state = ExitState::Running;

  const Palette& palette() const { return dark_theme ? dark_palette() : light_palette(); }
};

}  // namespace velmor::repl
