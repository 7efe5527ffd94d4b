# Writes a C++ source holding the grammar description text as a byte array, together with
# the checksum of grammar.js as it is now and as it was when the parser was generated; the
# grammar tests compare the two to catch a parser that was not regenerated.
#   cmake -DDESCRIPTION=... -DGRAMMAR_JS=... -DRECORDED_CHECKSUM=... -DOUTPUT=... -P this
file(READ ${DESCRIPTION} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# Break the array into lines of 16 bytes so the file stays readable for tools.
string(REGEX REPLACE "(('[^']*',){16})" "\\1\n" bytes "${bytes}")

file(SHA256 ${GRAMMAR_JS} current)
set(recorded "")
if(EXISTS ${RECORDED_CHECKSUM})
  file(READ ${RECORDED_CHECKSUM} recorded_line)
  string(REGEX MATCH "^[0-9a-f]+" recorded "${recorded_line}")
endif()

file(WRITE ${OUTPUT}.tmp "// Generated from grammar/src/grammar.json by embed_grammar_description.cmake.
#include \"grammar/grammar_description.h\"

namespace velmor::grammar {
namespace {
constexpr char kText[${size} + 1] = {
${bytes}
'\\0'};
}  // namespace

std::string_view grammar_description() { return {kText, ${size}}; }
std::string_view grammar_js_checksum() { return \"${current}\"; }
std::string_view recorded_grammar_js_checksum() { return \"${recorded}\"; }

}  // namespace velmor::grammar
")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
