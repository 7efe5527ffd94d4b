/*
 * Collects a snapshot of the running process from /proc, the environ array and sysconf.
 * read_process_facts fills one record with the help of two readers, and the texts pass through
 * utf8_lossy before they are stored. A /proc entry that cannot be read leaves an empty list or
 * string, not an error.
 */
#include "plugins/sys/process_facts.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string_view>

#include "core/ir/utf8.h"

extern char** environ;

namespace velmor::plugins::sys {

namespace {

// The process's own command line: NUL-separated in /proc/self/cmdline.
std::vector<std::string> command_line() {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return out;
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(ir::utf8_lossy(std::string_view(all).substr(start, end - start)));
    // Stepping past the NUL keeps empty arguments: "a\0\0b\0" yields "a", "" and "b", with no
    // extra entry for the last NUL.
    start = end + 1;
  }
  return out;
}

std::string executable_path() {
  std::string buffer(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink cuts long paths silently, so a result that fills the whole buffer may be truncated
  // and counts as unknown.
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return {};
  buffer.resize(static_cast<size_t>(n));
  return ir::utf8_lossy(buffer);
}

}  // namespace

ProcessFacts read_process_facts() {
  ProcessFacts facts;
  facts.argv = command_line();
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    size_t eq = text.find('=');
    // Only the first '=' splits, so "A=b=c" gives "A" and "b=c".
    std::string_view name = eq == std::string_view::npos ? text : text.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : text.substr(eq + 1);
    facts.environ.emplace_back(ir::utf8_lossy(name), ir::utf8_lossy(value));
  }
  facts.executable = executable_path();
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  facts.cpu_count = online > 0 ? online : 1;
  return facts;
}

}  // namespace velmor::plugins::sys
