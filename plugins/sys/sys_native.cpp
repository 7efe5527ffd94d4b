// The native face of the sys library: the descriptor of module "sys" with its seven attributes
// (made once, with the builders of the first init call) and `exit`, which never ends the process
// itself but returns an exit request for the host.
#include <fmt/format.h>
#include <gmp.h>

#include <mutex>
#include <vector>

#include "core/export.h"
#include "core/loader/resolve.h"
#include "engine/pure_cells.h"
#include "plugins/kit/plugin_kit.h"
#include "plugins/kit/plugin_messages.h"
#include "plugins/kit/std_streams.h"
#include "plugins/sys/process_facts.h"

namespace velmor::plugins::sys {

using engine::HostBuilders;
using engine::PluginDescriptor;
using engine::PureTag;

namespace {

// The exit code of a code value, as a signed 32-bit number.
int32_t exit_code_of(PureValue v) {
  if (!v.is_float()) {
    switch (v.tag()) {
      // Going through unsigned types keeps just the low 32 bits, whatever the size or sign of the
      // integer; -1 stays -1.
      case PureTag::Int: return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v.as_int())));
      case PureTag::Bool: return v.as_bool() ? 1 : 0;
      case PureTag::Nil: return 0;
      case PureTag::BigInt: {
        const mpz_t& big = v.as_bigint()->value;
        // Fits a signed 64-bit integer: at most 63 magnitude bits, or exactly -2^63.
        const size_t bits = mpz_sizeinbase(big, 2);
        if (mpz_sgn(big) == 0) return 0;
        // 2^63 - 1 has 63 bits and fits. Both 2^63 and -2^63 have 64, and mpz_sizeinbase ignores
        // the sign, so only the negative one goes on to the exact comparison.
        bool fits = bits <= 63;
        if (!fits && bits == 64 && mpz_sgn(big) < 0) {
          mpz_t limit;
          mpz_init_set_si(limit, INT64_MIN);
          fits = mpz_cmp(big, limit) == 0;
          mpz_clear(limit);
        }
        // An integer outside the signed 64-bit range has no usable low part here and becomes 255;
        // 2^64 is one such value.
        if (!fits) return 255;
        // The low 64 bits of the two's complement, then the low 32.
        mpz_t low;
        mpz_init(low);
        // The floor remainder is never negative, which gives the two's complement bits directly:
        // -1 becomes 4294967295 and casts back to -1, while 2^62 + 5 becomes 5.
        mpz_fdiv_r_2exp(low, big, 32);
        const uint32_t low32 = static_cast<uint32_t>(mpz_get_ui(low));
        mpz_clear(low);
        return static_cast<int32_t>(low32);
      }
      default: break;
    }
  }
  // Floats and tags without a case of their own arrive here: the value's text goes to standard
  // error and the code is 1. The writer holds the stream's lock until the return, so text and
  // newline stay together.
  StreamWriter err(StdStream::Err);
  (void)err.write(pure_value_display(v) + "\n");
  return 1;
}

// Packs the code as a sign-extended 64-bit word, so -1 fills all 64 bits. The message lives in the
// calling thread's slot and must be copied before the next formatted message on that thread
// replaces it.
PluginResult exit_request(int32_t code) {
  return {static_cast<uint64_t>(static_cast<int64_t>(code)), engine::PLUGIN_EXIT, 0,
          plugin_error_message(fmt::format("exit({})", code))};
}

PluginResult sys_call(const char* name, const uint64_t* args, uint64_t nargs, const char* const* kw_names,
                      const uint64_t* kw_values, uint64_t nkw) {
  // A null name becomes an empty view, which then fails the comparison and is answered as an
  // unknown function.
  const std::string_view function = name ? std::string_view(name) : std::string_view();
  if (function != "exit") return static_error(msg::kUnknownFunction);
  const Keywords keywords = gather_keywords(kw_names, kw_values, nkw);
  const bool positional = nargs > 0 && args;
  // Without an argument the code stays 0, the same result that nil gives in exit_code_of.
  PureValue code = engine::pure_small_int(0);
  // Keywords are checked in the order given, and the first problem decides the error. An unknown
  // first name is reported even when a positional code is present as well.
  if (!keywords.empty()) {
    const std::string& first = keywords[0].first;
    if (first != "code") return unexpected_keyword_result("exit", first);
    if (positional) return multiple_values_result("exit", "code");
    if (keywords.size() > 1) {
      // The first keyword is known to be "code" here, so a second one is either a repeat of it or
      // an unknown name; later ones need no look.
      const std::string& second = keywords[1].first;
      if (second == "code") return multiple_values_result("exit", "code");
      return unexpected_keyword_result("exit", second);
    }
    code = keywords[0].second;
  } else if (positional) {
    code = PureValue{args[0]};
  }
  return exit_request(exit_code_of(code));
}

constexpr const char* kFunctionNames[] = {"exit"};

// Guards attributes and descriptor, which are written once and afterwards only handed out.
// Concurrent init calls wait until the first has finished building.
std::once_flag descriptor_once;
// Static storage is needed because the descriptor keeps a pointer to this array and is itself
// returned to the host by address.
engine::PluginAttr attributes[7];
PluginDescriptor descriptor;

void build_descriptor(const HostBuilders* table) {
  auto make = [table](std::string_view text) {
    return table->make_str(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  };
  const ProcessFacts facts = read_process_facts();
  std::vector<uint64_t> args;
  for (const std::string& a : facts.argv) args.push_back(make(a));
  // Parallel arrays: names[i] belongs to values[i], and make_dict receives one count for both.
  std::vector<uint64_t> names, values;
  for (const auto& [name, value] : facts.environ) {
    names.push_back(make(name));
    values.push_back(make(value));
  }
  const uint32_t built = engine::PLUGIN_ATTR_HOST_BUILT;
  attributes[0] = {"PROTOCOL", make(loader::kNativeProtocol), built};
  attributes[1] = {"argv", table->make_list(args.data(), args.size()), built};
  attributes[2] = {"environ", table->make_dict(names.data(), values.data(), names.size()), built};
  attributes[3] = {"platform", make(kPlatform), built};
  attributes[4] = {"executable", make(facts.executable), built};
  attributes[5] = {"version", make(kSysVersion), built};
  // The processor count is stored as an immediate word, so unlike the entries above it does not
  // carry the host-built flag.
  attributes[6] = {"cpu_count", engine::pure_small_int(facts.cpu_count).bits, 0};
  descriptor.magic = engine::PLUGIN_ABI_MAGIC;
  descriptor.abi_version = engine::PLUGIN_ABI_VERSION;
  descriptor.module_name = "sys";
  // This is the version shared through the plugin kit, separate from the "version" attribute,
  // which comes from kSysVersion.
  descriptor.module_version = kPluginVersion;
  descriptor.num_attrs = 7;
  descriptor.attrs = attributes;
  descriptor.num_functions = 1;
  descriptor.function_names = kFunctionNames;
  descriptor.call = sys_call;
}

}  // namespace

}  // namespace velmor::plugins::sys

extern "C" VELMOR_EXPORT const velmor::engine::PluginDescriptor* velmor_plugin_init(
    const velmor::engine::HostBuilders* table) {
  using namespace velmor::plugins::sys;
  if (!table) return nullptr;
  // Only the first non-null table is used; later calls return the same descriptor and ignore
  // theirs.
  std::call_once(descriptor_once, build_descriptor, table);
  return &descriptor;
}
