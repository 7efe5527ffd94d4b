// Token writing shared by the two IR JSON forms: strings, integers and the compact and pretty
// layouts. Writers stream straight into one growable buffer; nothing here can fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmor::ir {

enum class JsonStyle : std::uint8_t { Compact, Pretty };

// A JSON string: quote and backslash escaped, \b \t \n \f \r for those controls, \u00xx
// (lower-case hex) for other bytes below 0x20, every other byte (including '/', 0x7F and
// non-ASCII) unchanged.
void append_json_string(std::string& out, std::string_view text);
void append_json_int(std::string& out, std::int64_t value);
void append_json_uint(std::string& out, std::uint64_t value);

// Punctuation and whitespace of one JSON text. Pretty layout puts every member on its own line,
// indented by one step per open container, with ": " after keys; compact layout has no
// whitespace. The caller knows whether a container is empty and writes "{}" / "[]" for it.
class JsonLayout {
 public:
  JsonLayout(std::string& out, JsonStyle style, std::string_view indent = "  ")
      : out_(out), indent_(indent), pretty_(style == JsonStyle::Pretty) {}

  std::string& out() { return out_; }

  // Opens a container that will get at least one member.
  void open(char bracket) {
    out_ += bracket;
    ++level_;
  }
  // Starts a member: a separating comma unless it is the first, then its line in pretty layout.
  void member(bool first) {
    if (!first) out_ += ',';
    if (pretty_) newline();
  }
  void close(char bracket) {
    --level_;
    if (pretty_) newline();
    out_ += bracket;
  }
  void key(std::string_view name) {
    append_json_string(out_, name);
    out_ += pretty_ ? ": " : ":";
  }

 private:
  void newline() {
    out_ += '\n';
    for (int i = 0; i < level_; ++i) out_ += indent_;
  }

  std::string& out_;
  std::string_view indent_;
  bool pretty_;
  int level_ = 0;
};

}  // namespace velmor::ir
