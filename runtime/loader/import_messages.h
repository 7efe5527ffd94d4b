// Texts of the import loader, its extension hook, the ND import stub and the ModulePolicy class.
#pragma once

#include <string_view>

namespace velmor::loader::msg {

// The loader.
inline constexpr std::string_view kAlreadyBorrowed = "Already borrowed";
// Tested before the borrowed state, so another thread gets this text even while a call is running.
inline constexpr std::string_view kWrongThread = "ImportLoader can only be used on the thread that created it";
// Raised where the table is required, for binding and for the extension hook; merely looking up a
// name treats a missing table as a missing name.
inline constexpr std::string_view kGlobalsGone = "the globals of this import loader no longer exist";
// Takes the rejected protocol, then the list from valid_protocols.
inline constexpr std::string_view kUnknownProtocol = "unknown protocol '{}' -- valid protocols: {}";
inline constexpr std::string_view kNamesWithWild = "cannot combine selective names with wild=True";
// The placeholder receives the target with its leading dots.
inline constexpr std::string_view kRelativeWithoutFile =
    "relative import '{}' requires source file context\n  relative imports are not available in REPL or -c mode";
// Raised as a RuntimeError, so a program that catches ImportError does not catch a blocked module.
inline constexpr std::string_view kBlockedByPolicy = "module '{}' blocked by policy";
inline constexpr std::string_view kPolicyNotBool = "policy check() must return a bool, not {}";
inline constexpr std::string_view kVelmorModuleNotFound = "Velmor module not found: '{}'";
// Appears only when a source module is actually reached; a loader without the callback can still
// import Python files and plugins.
inline constexpr std::string_view kNoVlmLoader = "no .vlm loader available (vlm_loader callback not set)";
inline constexpr std::string_view kCannotLoadFrom = "cannot load module from '{}'";
inline constexpr std::string_view kEmptyImportName = "import name cannot be empty";
// Takes the whole entry, so `:x` is shown as written; the alias text below does the same for `x:`.
inline constexpr std::string_view kEmptyNameInSpec = "empty name in import spec '{}'";
inline constexpr std::string_view kEmptyAliasInSpec = "empty alias in import spec '{}'";
// The second placeholder is the name before the colon, not the alias.
inline constexpr std::string_view kModuleNoAttribute = "module '{}' has no attribute '{}'";
// Shows the full target for a Python import, but the module's name for one loaded from a file.
inline constexpr std::string_view kNotAModule = "imported object for '{}' is not a module";
inline constexpr std::string_view kSpecNotStr = "spec must be str, not {}";
// Shared by selected names and by the entries of a module's `dir()` in a wild import.
inline constexpr std::string_view kNameNotStr = "import names must be str, not {}";
// Filled with name and path: `geo` from `/x/geo.py` becomes `_velmor_local.geo./x/geo.py`. The
// path keeps files of the same name apart in sys.modules.
inline constexpr std::string_view kRegisteredName = "_velmor_local.{}.{}";
// Has no path, so that the last dotted part remains the module's own name: `geo` becomes
// `_velmor_local.geo`, and Python looks for `PyInit_geo`.
inline constexpr std::string_view kRegisteredNativeName = "_velmor_local.{}";
// Protocol first, then target.
inline constexpr std::string_view kCacheKey = "{}::{}";
// Python takes a first line of this form, closed by `--` and a blank line, as the signature and
// leaves it out of `__doc__`. The class name in it has to match the type's, or the line is shown
// as plain text.
inline constexpr std::string_view kLoaderDoc =
    "ImportLoader(globals_proxy, policy=None, vlm_loader=None, verbose=False, context=None)\n--\n\n"
    "The callable class injected as the `import` builtin. With `globals_proxy` None and a\n"
    "`context`, the loader binds into `context.globals` under the context's `module_policy`.";

// The extension hook.
inline constexpr std::string_view kProxyNoAttribute = "'ExtensionContextProxy' object has no attribute '{}'";
inline constexpr std::string_view kProxyDoc =
    "The context proxy passed to an extension's register(context) hook. `globals` is a bidirectional "
    "GlobalsProxy whose writes reach both the VM's globals table and the Python context.globals; "
    "`_extensions` is the tracking dict (the real context's, or a fresh one when no context is attached); "
    "every other attribute is read from the real Context, so that registration code sees the context's "
    "full API in VM and AST execution alike.";

// The ND import stub.
inline constexpr std::string_view kStubRepr = "<velmor._vorn.ImportLoader unavailable in a thread-parallel ND callback>";
inline constexpr std::string_view kStubDoc =
    "Handed to a Python callee in place of the real ImportLoader while an ND callback runs on a pool "
    "worker. The loader is bound to its thread; a guard on the VM's own call path stops the calls the "
    "VM makes, but not calls a callee makes (sorted(xs, key=import) calls it inside sorted), and refusing "
    "to hand the loader over at all cannot tell a callee that calls it from one that only formats it "
    "(str(import)). So this object crosses the thread boundary and answers with the named error only "
    "when called; it carries no thread-bound state, so merely touching it is harmless.";

// ModulePolicy.
inline constexpr std::string_view kPolicyDoc =
    "ModulePolicy(default_action, allow=..., deny=...)\n--\n\nModule access policy with deny-wins semantics.";
inline constexpr std::string_view kPolicyRepr = "ModulePolicy({})";
inline constexpr std::string_view kPatternsNotStr = "{} must be a sequence of str, not {}";
// `$self` marks the bound argument, which inspect leaves out of a bound method's signature.
inline constexpr std::string_view kCheckDoc = "check($self, module_name)\n--\n\nCheck if a module is allowed by this policy.";
inline constexpr std::string_view kHashDoc = "Stable hash for cache invalidation.";
// Holds a signature alone, with no description after it.
inline constexpr std::string_view kSummaryDoc = "summary($self)\n--\n\n";
inline constexpr std::string_view kFromFileDoc =
    "from_file(path, profile)\n--\n\nLoad a named policy profile from a dedicated policy TOML file.\n\n"
    "Each top-level table is a profile name:\n\n"
    "```toml\n[sandbox]\npolicy = \"deny\"\nallow = [\"math\", \"json\"]\n\n[admin]\npolicy = \"allow\"\n"
    "deny = [\"subprocess\"]\n```";
inline constexpr std::string_view kListProfilesDoc =
    "list_profiles(path)\n--\n\nList available profile names in a policy file (top-level tables).";

}  // namespace velmor::loader::msg
