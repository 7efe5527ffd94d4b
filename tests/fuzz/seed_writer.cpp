// Writes the fuzz targets' seed corpora with the project's own encoders. Usage:
//   fuzz_seed_writer FUZZ_DIR PROGRAM.vlm...
// Each program that parses goes to source_to_ir/corpus as it is, its lowered and analysed IR to
// ir_binary/corpus (binary encoding) and ir_json/corpus (JSON), and its compiled module code,
// when every constant has a form in the vm_bytecode input layout, to vm_bytecode/corpus. Files
// are named by a hash of their content, so running it again adds nothing twice.
#include <pybind11/embed.h>
#include <tree_sitter/api.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/parser/transform.h"
#include "core/pipeline/semantic/semantic_driver.h"
#include "grammar/language.h"
#include "runtime/code/compile_ir.h"
#include "runtime/value/py_convert.h"
#include "tests/fuzz/fuzz_support.h"
#include "tools/errors/syntax_error_report.h"

namespace fs = std::filesystem;
using namespace velmor;

namespace {

// The name depends on the bytes alone, so equal content lands on the same path and is written over
// there. The product wraps modulo 2^64, as unsigned arithmetic does.
void write_seed(const fs::path& dir, std::string_view bytes) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  // Reading the bytes as unsigned char keeps those above 0x7F from being sign-extended before the
  // xor.
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  fs::create_directories(dir);
  std::ofstream(dir / fmt::format("{:016x}", h), std::ios::binary).write(bytes.data(), bytes.size());
}

// Copies the value as it lies in memory, so its type sets the width (std::int16_t gives 2 bytes,
// double 8) and the host must be little-endian to match the layout.
template <class T>
void append(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// The constant in the vm_bytecode layout, if it has one there.
std::optional<std::string> constant_bytes(PyObject* o) {
  std::string out;
  if (o == Py_None) return std::string(1, '\3');
  // The identity tests for True and False must stand before PyLong_Check: bool is a subclass of
  // int, so True would otherwise be written as the int 1.
  if (o == Py_True) return std::string(1, '\4');
  if (o == Py_False) return std::string(1, '\5');
  if (PyLong_Check(o)) {
    int overflow = 0;
    // A value beyond long long sets overflow and raises no Python exception, so nothing needs
    // clearing before the early return.
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow || v < INT16_MIN || v > INT16_MAX) return std::nullopt;
    out += '\0';
    append(out, static_cast<std::int16_t>(v));
    return out;
  }
  if (PyFloat_Check(o)) {
    out += '\1';
    append(out, PyFloat_AS_DOUBLE(o));
    return out;
  }
  if (PyUnicode_Check(o)) {
    Py_ssize_t n = 0;
    const char* text = PyUnicode_AsUTF8AndSize(o, &n);
    // The limit counts UTF-8 bytes, not characters. The fuzz target masks the length with 15, so a
    // 16 would be read back as 0.
    if (!text || n > 15) return std::nullopt;
    out += '\2';
    out += static_cast<char>(n);
    out.append(text, static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

// The target keeps the low 3 bits of both counts, so 8 locals would be read as 0. One constant
// without a form drops the whole seed: the count is already written, and the target would take
// instruction bytes for the missing constant.
std::optional<std::string> vm_seed(const vm::CodeObject& code) {
  if (code.nlocals > 7 || code.constants.size() > 7) return std::nullopt;
  std::string out;
  out += static_cast<char>(code.nlocals);
  out += static_cast<char>(code.constants.size());
  for (const auto& constant : code.constants) {
    vm::PyRef object = vm::to_pyobject(constant.get());
    if (!object) return std::nullopt;
    auto bytes = constant_bytes(object.get());
    if (!bytes) return std::nullopt;
    out += *bytes;
  }
  // The target reads records of 5 bytes, so ins.arg must be 4 bytes wide.
  for (const vm::Instruction& ins : code.bytecode) {
    out += static_cast<char>(ins.op);
    append(out, ins.arg);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fuzz_seed_writer FUZZ_DIR PROGRAM.vlm...\n");
    return 2;
  }
  // Declared before the loop, so the interpreter outlives the Python objects made for the
  // constants.
  pybind11::scoped_interpreter interpreter;
  const fs::path root(argv[1]);
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, tree_sitter_velmor());
  int written = 0;
  for (int i = 2; i < argc; ++i) {
    std::ifstream file(argv[i], std::ios::binary);
    const std::string source((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    TSTree* tree = ts_parser_parse_string(parser, nullptr, source.data(), static_cast<std::uint32_t>(source.size()));
    const TSNode node = ts_tree_root_node(tree);
    std::optional<ir::IR> lowered;
    // Tree-sitter returns a tree for broken text too, so the report decides whether the program
    // parsed.
    if (!tools::syntax_error_report(node, source))
      if (auto program = parser::transform_node(node, source)) lowered = std::move(*program);
    // The node points into the tree, so the report and the lowering must be done by now.
    ts_tree_delete(tree);
    if (!lowered || !parser::check_control_flow(*lowered, false, false)) {
      std::fprintf(stderr, "skipped (does not lower): %s\n", argv[i]);
      continue;
    }
    write_seed(root / "source_to_ir" / "corpus", source);
    semantic::SemanticAnalyzer analyzer = semantic::new_semantic_analyzer();
    auto analysed = semantic::analyze(analyzer, *lowered);
    // When analysis fails the second entry is null, and the lowered program still gives its seeds.
    for (const ir::IR* program : {&*lowered, analysed ? &*analysed : nullptr}) {
      if (!program) continue;
      const ir::ByteBuffer bytes = ir::encode_ir(*program);
      write_seed(root / "ir_binary" / "corpus",
                 std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      write_seed(root / "ir_json" / "corpus", ir::to_json(*program, ir::JsonStyle::Compact));
    }
    if (analysed) {
      auto code = vm::compile_ir(*analysed);
      if (code) {
        if (auto seed = vm_seed(**code)) write_seed(root / "vm_bytecode" / "corpus", *seed);
      } else {
        // A failed compile may leave a Python exception pending, which must not reach the next
        // program.
        PyErr_Clear();
      }
    }
    // Counts programs that lowered, even if analysis or compilation then failed.
    ++written;
  }
  ts_parser_delete(parser);
  std::printf("seeds written for %d programs\n", written);
  return 0;
}
