// Terminal I/O: every write, read and attribute change retries EINTR, so that a signal (a
// resize, an interrupt) never becomes an error of the loop.
#include "repl/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "repl/text_width.h"
#include "runtime/repl/exit_lines.h"

namespace velmor::repl {

namespace {

constexpr std::chrono::milliseconds kEscTimeout{50};

std::string error_text(int error) { return std::strerror(error); }

// Raw-mode bookkeeping, process wide (the terminate hook reads it).
struct RawState {
  struct termios original {};
  int fd = -1;
  bool saved = false;
  bool raw = false;
};
RawState g_raw;

// SIGWINCH wakes the reader through this pipe.
int g_winch_pipe[2] = {-1, -1};

// A signal can land between a failed call and the test of its errno, so errno is put back on the
// way out. The pipe is non-blocking: when it is full the write fails and is ignored, since the
// bytes already in it wake the reader anyway.
extern "C" void on_winch(int) {
  const int saved = errno;
  if (g_winch_pipe[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_winch_pipe[1], &byte, 1);
  }
  errno = saved;
}

std::atomic<uint8_t> g_interrupt_armed{0};
std::atomic<std::atomic<bool>*> g_interrupt_flag{nullptr};

std::terminate_handler g_previous_terminate = nullptr;

// Writes straight to the descriptors, so text still waiting in a Terminal's buffer is not printed.
// The saved attributes go back first, and only while raw mode is on; the abort at the end covers a
// previous handler that is absent or returns.
void on_terminate() {
  if (g_raw.saved && g_raw.raw) ::tcsetattr(g_raw.fd, TCSAFLUSH, &g_raw.original);
  std::string line(pick_exit_line(true));
  line += '\n';
  const char* show_cursor = "\x1b[?25h";
  [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, show_cursor, std::strlen(show_cursor));
  n = ::write(STDERR_FILENO, line.data(), line.size());
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

int tcsetattr_retrying(int fd, const struct termios& attrs) {
  int rc;
  do {
    // TCSADRAIN lets output already written leave under the old attributes before the new ones
    // apply.
    rc = ::tcsetattr(fd, TCSADRAIN, &attrs);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

Terminal::Terminal(int out_fd, TermSize size, uint16_t viewport_top)
    : fd_(out_fd), size_(size), fake_size_(size), viewport_top_(viewport_top) {}

Terminal Terminal::fake(TermSize size, uint16_t viewport_top) { return Terminal(-1, size, viewport_top); }

Terminal::Terminal(Terminal&& other) noexcept
    : fd_(other.fd_),
      buffer_(std::move(other.buffer_)),
      captured_(std::move(other.captured_)),
      size_(other.size_),
      fake_size_(other.fake_size_),
      viewport_top_(other.viewport_top_) {
  // Keeps the source's destructor from showing the cursor and flushing a second time on the
  // descriptor both objects now hold.
  other.moved_from_ = true;
}

Terminal::~Terminal() {
  // A fake returns here too, so the show-cursor sequence does not reach its captured output.
  if (moved_from_ || fd_ < 0) return;
  // Dropping the terminal shows the cursor.
  write("\x1b[?25h");
  (void)flush();
}

TermResult Terminal::flush() {
  if (fd_ < 0) {
    captured_ += buffer_;
    buffer_.clear();
    return {};
  }
  size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A non-blocking descriptor that is full: wait up to 100 ms for room, then try the same
      // remaining bytes again.
      if (errno == EAGAIN) {
        struct pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      const int error = errno;
      // The rest is dropped on a hard error, so a later flush does not start again with bytes that
      // were partly sent.
      buffer_.clear();
      return tl::unexpected(error_text(error));
    }
    done += static_cast<size_t>(n);
  }
  buffer_.clear();
  return {};
}

tl::expected<TermSize, std::string> Terminal::query_size() const {
  // The fake's size is kept apart from size_, so a test can change it and still see the old layout
  // until resize() is called.
  if (fd_ < 0) return fake_size_;
  struct winsize ws {};
  int rc;
  do {
    rc = ::ioctl(fd_, TIOCGWINSZ, &ws);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return tl::unexpected(error_text(errno));
  return TermSize{ws.ws_col, ws.ws_row};
}

void Terminal::resize(TermSize size) {
  size_ = size;
  // With 24 rows a viewport on row 30 moves to row 23, the last one. A height of 0 leaves the row
  // alone, as rows - 1 would wrap.
  if (size_.rows > 0 && viewport_top_ >= size_.rows) viewport_top_ = static_cast<uint16_t>(size_.rows - 1);
}

void Terminal::move_to(size_t row, size_t col) { write(fmt::format("\x1b[{};{}H", row + 1, col + 1)); }

void Terminal::write_row(const StyledLine& line) {
  // One budget of columns is shared by the spans: append_cut takes from it what each span uses, so
  // the whole row, not each span, is cut at the right edge.
  size_t budget = size_.cols;
  for (const Span& span : line) {
    if (budget == 0) break;
    const std::string on = style_sgr(span.style);
    write(on);
    std::string text;
    append_cut(text, span.text, budget);
    write(text);
    if (!on.empty()) write("\x1b[0m");
  }
}

void Terminal::draw_viewport(const StyledLine& line) {
  if (size_.cols == 0 || size_.rows == 0) return;
  move_to(viewport_top_, 0);
  // Erases the old row first, since a shorter new line would leave its tail on screen. Nothing is
  // flushed here; the caller does that.
  write("\x1b[2K");
  write_row(line);
}

TermResult Terminal::insert_above(const std::vector<StyledLine>& rows) {
  if (rows.empty() || size_.rows == 0) return {};
  size_t row = viewport_top_;
  for (size_t first = 0; first < rows.size(); first += kInsertChunkRows) {
    const size_t last = std::min(rows.size(), first + kInsertChunkRows);
    // Rows are written from the viewport's row down; a line feed on the last row scrolls the
    // screen, so the rows pass into the scrollback and the viewport ends below them.
    move_to(row, 0);
    // The style is reset before the erase so that cleared cells do not take a leftover background
    // colour. The erase also removes the viewport's own row, which has to be drawn again
    // afterwards.
    write("\x1b[0m\x1b[J");
    for (size_t i = first; i < last; ++i) {
      write_row(rows[i]);
      write("\r\n");
      // Follows the cursor: with 24 rows and the viewport on row 22, three inserted rows give 23,
      // 23, 23, because the second and third line feeds scroll the screen instead of moving down.
      if (row + 1 < size_.rows) ++row;
    }
    if (TermResult done = flush(); !done) return done;
  }
  // Stored only once every chunk is flushed; after a failed flush the old row is kept.
  viewport_top_ = static_cast<uint16_t>(row);
  return {};
}

TermResult enable_raw_mode(int fd) {
  struct termios attrs {};
  if (::tcgetattr(fd, &attrs) != 0) return tl::unexpected(error_text(errno));
  // Only the first call saves the attributes. A later call may find cooked or raw ones, and saving
  // those would lose the state to return to.
  if (!g_raw.saved) {
    g_raw.original = attrs;
    g_raw.fd = fd;
    g_raw.saved = true;
  }
  struct termios raw = g_raw.original;
  raw.c_iflag &= static_cast<tcflag_t>(~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON));
  raw.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL | ICANON | ISIG | IEXTEN));
  // CSIZE is a mask of several bits, so it is cleared before CS8 is set.
  raw.c_cflag &= static_cast<tcflag_t>(~(CSIZE | PARENB));
  raw.c_cflag |= CS8;
  // OPOST and ONLCR stay on: a line feed written by anyone still returns the carriage.
  raw.c_oflag |= OPOST | ONLCR;
  // A read returns as soon as one byte is there, with no timer; the Esc timeout is made with poll
  // in read_event.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr_retrying(fd, raw) != 0) return tl::unexpected(error_text(errno));
  g_raw.raw = true;
  return {};
}

TermResult disable_raw_mode() {
  if (!g_raw.saved) return {};
  if (tcsetattr_retrying(g_raw.fd, g_raw.original) != 0) return tl::unexpected(error_text(errno));
  g_raw.raw = false;
  return {};
}

bool enter_cooked_mode() {
  if (!g_raw.saved) return false;
  struct termios current {};
  // The attributes read here are not used; the call only tests that the descriptor still answers.
  if (::tcgetattr(g_raw.fd, &current) != 0) return false;
  struct termios cooked = g_raw.original;
  cooked.c_lflag |= ISIG;
  if (tcsetattr_retrying(g_raw.fd, cooked) != 0) return false;
  // From here the terminate hook leaves the attributes alone, until enable_raw_mode sets the flag
  // again.
  g_raw.raw = false;
  return true;
}

EventReader::EventReader(int in_fd) : fd_(in_fd) {
  // The pipe is created once per process and outlives the reader, so a later EventReader reuses
  // it. If it cannot be made, both ends stay -1 and read_event polls the input alone.
  if (g_winch_pipe[0] < 0 && ::pipe2(g_winch_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_winch_pipe[0] = g_winch_pipe[1] = -1;
  }
  struct sigaction action {};
  action.sa_handler = on_winch;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &action, nullptr);
}

EventReader::~EventReader() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGWINCH, &action, nullptr);
}

tl::expected<TerminalEvent, std::string> EventReader::read_event() {
  // Input that query_cursor read past goes to the decoder before anything new is read, which keeps
  // the typed order.
  if (!early_.empty()) {
    decoder_.feed(early_);
    early_.clear();
  }
  while (!decoder_.has_event()) {
    struct pollfd fds[2] = {{fd_, POLLIN, 0}, {g_winch_pipe[0], POLLIN, 0}};
    // Waits without limit unless the decoder holds an unfinished sequence; then 50 ms of silence
    // makes it decide what it has.
    const int timeout = decoder_.waiting() ? static_cast<int>(kEscTimeout.count()) : -1;
    const int n = ::poll(fds, g_winch_pipe[0] >= 0 ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(error_text(errno));
    }
    if (n == 0) {
      decoder_.on_timeout();
      continue;
    }
    // Draining the pipe turns a burst of signals into one resize event. Input that is ready at the
    // same time stays unread for the next call.
    if (g_winch_pipe[0] >= 0 && (fds[1].revents & POLLIN)) {
      char drain[64];
      while (::read(g_winch_pipe[0], drain, sizeof drain) > 0) {
      }
      return TerminalEvent{ResizeEvent{}};
    }
    // Hang-ups and errors are read as well, so that read reports them; skipping them would make
    // poll return at once forever.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char chunk[4096];
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return tl::unexpected(error_text(errno));
      }
      if (got == 0) return tl::unexpected(std::string("end of terminal input"));
      decoder_.feed(std::string_view(chunk, static_cast<size_t>(got)));
    }
  }
  return decoder_.next_event();
}

std::optional<std::pair<uint16_t, uint16_t>> EventReader::query_cursor(Terminal& terminal,
                                                                      std::chrono::milliseconds timeout) {
  terminal.write("\x1b[6n");
  if (!terminal.flush()) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string got;
  while (true) {
    // The report: ESC "[" row ";" column "R".
    for (size_t at = got.find("\x1b["); at != std::string::npos; at = got.find("\x1b[", at + 1)) {
      size_t i = at + 2;
      unsigned row = 0, col = 0;
      size_t digits = 0;
      while (i < got.size() && got[i] >= '0' && got[i] <= '9') row = row * 10 + unsigned(got[i++] - '0'), ++digits;
      if (i >= got.size() || got[i] != ';' || digits == 0) continue;
      ++i;
      digits = 0;
      while (i < got.size() && got[i] >= '0' && got[i] <= '9') col = col * 10 + unsigned(got[i++] - '0'), ++digits;
      if (i >= got.size() || got[i] != 'R' || digits == 0) continue;
      // Everything around the report is kept as input: "ab", then the report for row 12, column 3,
      // then "c" queues "abc" and returns {11, 2}, as reports count from 1.
      early_ += got.substr(0, at);
      early_ += got.substr(i + 1);
      return std::pair{static_cast<uint16_t>(row > 0 ? row - 1 : 0), static_cast<uint16_t>(col > 0 ? col - 1 : 0)};
    }
    // The time left is worked out again on each pass, so signals and partial reads do not extend
    // the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char chunk[256];
    const ssize_t r = ::read(fd_, chunk, sizeof chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got.append(chunk, static_cast<size_t>(r));
  }
  early_ += got;
  return std::nullopt;
}

// The pointer is stored before the armed mark, so a handler that sees 1 finds the flag. Disarming
// goes in reverse order. The flag must outlive the armed period.
void arm_interrupt(std::atomic<bool>* flag) {
  g_interrupt_flag.store(flag);
  g_interrupt_armed.store(1);
}

void disarm_interrupt() {
  g_interrupt_armed.store(0);
  g_interrupt_flag.store(nullptr);
}

extern "C" void repl_interrupt_handler(int) {
  if (g_interrupt_armed.load() == 1) {
    if (std::atomic<bool>* flag = g_interrupt_flag.load()) flag->store(true);
  }
}

void install_terminate_hook() {
  // A second installation would save on_terminate as its own predecessor, and it would then call
  // itself without end.
  static bool installed = false;
  if (installed) return;
  installed = true;
  g_previous_terminate = std::set_terminate(on_terminate);
}

}  // namespace velmor::repl
