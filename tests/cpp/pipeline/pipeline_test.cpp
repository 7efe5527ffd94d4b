// The pipeline's native side where Python cannot see it: the value text form, source
// snippets, the cached prepared code, the ND settings a run applies, and the merge of a nested
// run's functions into the enclosing VM's table.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "host/host_fixture.h"
#include "runtime/pipeline/pipeline.h"
#include "runtime/value/text/value_text_form.h"
#include "tools/sourcemap/source_map.h"

namespace velmor::testing {
namespace {

using vm::Value;

// Rows pair a word with its exact text. Floats print without an exponent, so 1e22 gives all its 23
// digits, and big integers end in "n". The complex word has no form of its own and prints its raw
// bits, so its expected text is built from the live word.
TEST(ValueTextForm, EveryKindOfWord) {
  mpz_t big;
  mpz_init_set_str(big, "-123456789012345678901234567890", 10);
  // The cell must hold a number of its own, since big is cleared on the next line and the text is
  // read only later.
  const Value bigint = vm::box_bigint(big);
  mpz_clear(big);
  const Value complex = vm::value_from_complex(1, 2);
  struct Row {
    Value v;
    std::string text;
  };
  // The struct row with bit 63 set must print like the plain one, so that bit takes no part in the
  // index. The question marks are escaped because two of them before "(" could be read as a
  // trigraph.
  const std::vector<Row> rows = {
      {vm::small_int(-1), "-1"},
      {vm::small_int(word::kSmallIntMax), "70368744177663"},
      {vm::value_from_float(2.0), "2"},
      {vm::value_from_float(0.5), "0.5"},
      {vm::value_from_float(-0.0), "-0"},
      {vm::value_from_float(1e22), "10000000000000000000000"},
      {vm::value_from_float(1.5e-7), "0.00000015"},
      {vm::value_from_float(std::numeric_limits<double>::infinity()), "inf"},
      {vm::kTrue, "true"},
      {vm::kNil, "nil"},
      {vm::make_value(vm::Tag::EnumVariant, 7), "sym#7"},
      {vm::handle_value(12), "pyobj#12"},
      {vm::handle_value(12, true), "NaN"},
      {vm::make_value(vm::Tag::Struct, 3), "struct#3"},
      {Value{vm::make_value(vm::Tag::Struct, 3).bits | (uint64_t{1} << 63)}, "struct#3"},
      {bigint, "-123456789012345678901234567890n"},
      {vm::function_value(4), "vmfunc#4"},
      {vm::kUnboundMarker, "INVALID(canary)"},
      {vm::make_value(vm::Tag::Closure, 0x1230), "closure@0x1230"},
      {complex, fmt::format("\?\?\?(0x{:016x})", complex.bits)},
  };
  for (const Row& row : rows) EXPECT_EQ(vm::value_text_form(row.v), row.text);
  // Only these two rows were given cells by this test. The closure row wraps a made-up address, so
  // it may be printed but must not be dropped.
  vm::drop_value(bigint);
  vm::drop_value(complex);
}

// Offsets are bytes with an exclusive end. In the first row 8 to 10 covers "yy", marked "^~" from
// column 5; an empty span still gets one caret. A span running over a line end is marked on its
// first line only.
TEST(SourceMapSnippet, MarksTheSpanUnderItsLine) {
  struct Row {
    std::string source;
    uint64_t start, end, context;
    std::string snippet;
  };
  std::string twelve;
  for (int i = 1; i <= 12; ++i) twelve += fmt::format("l{}\n", i);
  const std::vector<Row> rows = {
      {"abc\nx = yy + 1\nz", 8, 10, 1, "  1 | abc\n  2 | x = yy + 1\n    |     ^~\n  3 | z"},
      {"abc", 1, 1, 0, "  1 | abc\n    |  ^"},
      {"ab\ncd", 0, 4, 3, "  1 | ab\n    | ^~~\n  2 | cd"},
      {twelve, twelve.find("l9"), twelve.find("l9") + 1, 2,
       "   7 | l7\n   8 | l8\n   9 | l9\n     | ^\n  10 | l10\n  11 | l11"},
  };
  for (const Row& row : rows) {
    tools::SourceMap map(row.source, "<input>");
    EXPECT_EQ(map.get_snippet(row.start, row.end, row.context), row.snippet) << row.source;
  }
  tools::SourceMap empty("", "<input>");
  EXPECT_EQ(empty.line_count(), 1u);
  EXPECT_EQ(empty.byte_to_line_col(0), std::make_pair(uint64_t{1}, uint64_t{1}));
  EXPECT_EQ(empty.line_to_offset(2), std::nullopt);
}

class PipelineTest : public HostTest {
 protected:
  std::unique_ptr<pipeline::PipelineRecord> make() {
    auto record = pipeline::pipeline_new();
    EXPECT_TRUE(record.has_value());
    return std::move(*record);
  }
  // A result belongs to the caller and goes back through the executor that made it, so the record
  // must still be alive here. The assertion leaves only this helper when a run fails; the calling
  // test goes on.
  void release(pipeline::PipelineRecord& p, pipeline::TextResult<Value> r) {
    ASSERT_TRUE(r.has_value()) << r.error();
    pipeline::release_pipeline_value(*p.executor, *r);
  }
};

TEST_F(PipelineTest, PreparedProgramCompilesOnce) {
  auto p = make();
  ASSERT_TRUE(pipeline::pipeline_prepare(*p, "n = 1\nn").has_value());
  release(*p, pipeline::pipeline_execute_prepared(*p));
  ASSERT_TRUE(p->prepared_code.has_value());
  // The address stands for the compiled code's identity: if the second run compiled again, the
  // pointer held by the record would change.
  const vm::CodeObject* first = p->prepared_code->get();
  release(*p, pipeline::pipeline_execute_prepared(*p));
  EXPECT_EQ(p->prepared_code->get(), first);
  // Preparing new text must drop the old code, or the next run would execute the previous program.
  ASSERT_TRUE(pipeline::pipeline_prepare(*p, "2").has_value());
  EXPECT_FALSE(p->prepared_code.has_value());
}

TEST_F(PipelineTest, NdSettingsBeforeTheExecutorAreKept) {
  auto p = make();
  // No executor exists yet, so the settings wait in the record until the run below creates one and
  // passes them on to it and its host.
  p->pending_nd.mode = host::NdMode::Thread;
  p->pending_nd.workers = 3;
  release(*p, pipeline::pipeline_execute_source(*p, "1"));
  EXPECT_EQ(p->executor->nd.mode, host::NdMode::Thread);
  EXPECT_EQ(p->executor->host->nd_workers, 3u);
}

TEST_F(PipelineTest, EveryRoadAppliesNdPragmas) {
  const char* source = "pragma(\"nd_mode\", \"process\")\npragma(\"nd_workers\", 5)\n1";
  auto p = make();
  release(*p, pipeline::pipeline_execute_source(*p, source));
  EXPECT_EQ(p->executor->nd.mode, host::NdMode::Process);
  EXPECT_EQ(p->executor->host->nd_mode, host::NdMode::Process);
  EXPECT_EQ(p->executor->nd.workers, 5u);
  auto timed_run = make();
  auto timed = pipeline::pipeline_execute_timed(*timed_run, source);
  ASSERT_TRUE(timed.has_value()) << timed.error();
  EXPECT_EQ(timed_run->executor->nd.mode, host::NdMode::Process);
  EXPECT_EQ(timed_run->executor->host->nd_mode, host::NdMode::Process);
  EXPECT_EQ(timed_run->executor->nd.workers, 5u);
  auto prepared = make();
  ASSERT_TRUE(pipeline::pipeline_prepare(*prepared, source).has_value());
  release(*prepared, pipeline::pipeline_execute_prepared(*prepared));
  EXPECT_EQ(prepared->executor->host->nd_mode, host::NdMode::Process);
  EXPECT_EQ(prepared->executor->nd.workers, 5u);
  // "parallel" is another word for threads. Matching is case-sensitive, and "Thread" with a
  // capital falls back to sequential rather than failing.
  EXPECT_EQ(pipeline::nd_mode_from_text("parallel"), host::NdMode::Thread);
  EXPECT_EQ(pipeline::nd_mode_from_text("Thread"), host::NdMode::Sequential);
}

TEST_F(PipelineTest, NestedRunHandsItsFunctionsToTheEnclosingTable) {
  // One entry here makes the merge offset 1, so an index left unshifted is told apart from a
  // shifted one.
  functions_.add(vm::FunctionEntry{});  // the enclosing run's own function
  auto p = make();
  pipeline::PipelineExecutor& executor = pipeline::ensure_executor(*p);
  // The host must exist before its globals can be bound below.
  ASSERT_TRUE(pipeline::ensure_host(executor).has_value());
  executor.vm.functions.add(vm::FunctionEntry{});
  executor.vm.functions.add(vm::FunctionEntry{});
  (void)executor.host->globals->write().bind("f", vm::function_value(0));
  {
    vm::RunNestingScope nested;
    release(*p, pipeline::pipeline_execute_source(*p, "1"));
  }
  // One enclosing entry plus the child's two make 3. The child's function 0 lands at index 1, and
  // the global "f" must be rewritten to match.
  EXPECT_EQ(functions_.size(), 3u);
  EXPECT_EQ(vm::current_function_table(), &functions_);
  EXPECT_EQ(executor.host->globals->read().lookup("f"), vm::function_value(1));
  release(*p, pipeline::pipeline_execute_source(*p, "2"));  // not nested: nothing merged
  EXPECT_EQ(functions_.size(), 3u);
}

TEST_F(PipelineTest, NestedRunReinternsItsEnumsInTheEnclosingTables) {
  // The two fillers move "Color.Blue" to a different id here than it gets in the child's table.
  symbols_.intern("first");
  symbols_.intern("second");
  const uint32_t shared = symbols_.intern("Color.Blue");
  auto p = make();
  pipeline::PipelineExecutor& executor = pipeline::ensure_executor(*p);
  ASSERT_TRUE(pipeline::ensure_host(executor).has_value());
  const std::vector<std::string> variants = {"Red", "Blue"};
  ASSERT_TRUE(executor.vm.enum_registry.define_enum("Color", variants, executor.vm.interned_names).has_value());
  const uint32_t child_blue = *executor.vm.interned_names.find("Color.Blue");
  // With equal ids the lookup at the end would pass even if the merge rewrote nothing.
  ASSERT_NE(child_blue, shared);
  (void)executor.host->globals->write().bind("b", vm::make_value(vm::Tag::EnumVariant, child_blue));
  {
    vm::RunNestingScope nested;
    release(*p, pipeline::pipeline_execute_source(*p, "1"));
  }
  // The merge registers the type in the enclosing registry, rewrites "b" to the id already
  // interned for "Color.Blue", and adds "Color.Red", which was not there before.
  ASSERT_NE(enums_.find_registered_type("Color"), nullptr);
  EXPECT_EQ(executor.host->globals->read().lookup("b"), vm::make_value(vm::Tag::EnumVariant, shared));
  EXPECT_TRUE(symbols_.find("Color.Red").has_value());
}

}  // namespace
}  // namespace velmor::testing
