// Texts of the embedding layer (scope, context, runtime object, frozen namespaces, module
// initialisation), each written once. Docstrings live in embedding_docs.h.
#pragma once

#include <string_view>

namespace velmor::embedding::msg {

// Refused claims (use_claim.h).
inline constexpr std::string_view kAlreadyBorrowed = "Already borrowed";
inline constexpr std::string_view kAlreadyMutablyBorrowed = "Already mutably borrowed";

// Argument binding (call_args.h).
inline constexpr std::string_view kArgumentType = "{}() argument '{}' must be {}, not {}";
inline constexpr std::string_view kMissingArgument = "{}() missing required argument '{}' (pos {})";
// The third slot is the plural ending, not a word: a limit of 1 with an empty ending gives "takes
// at most 1 argument (2 given)", while a limit of 2 needs "s".
inline constexpr std::string_view kTooManyArguments = "{}() takes at most {} argument{} ({} given)";
inline constexpr std::string_view kUnexpectedKeyword = "{}() got an unexpected keyword argument '{}'";
inline constexpr std::string_view kArgumentTwice = "argument for {}() given by name ('{}') and position ({})";
inline constexpr std::string_view kKeywordNotStr = "{}() keywords must be strings";

// Scope.
inline constexpr std::string_view kNameNotDefined = "name '{}' is not defined";
inline constexpr std::string_view kDictChangedSize = "dictionary changed size during iteration";
inline constexpr std::string_view kDictKeyType = "{}() argument '{}' must have str keys, not {}";
inline constexpr std::string_view kStateKeyMissing = "scope state has no \"{}\"";
inline constexpr std::string_view kStateFieldType = "scope state \"{}\" must be {}, not {}";
inline constexpr std::string_view kStateNameType = "scope state \"{}\" must hold str names, not {}";
// Takes the item count and then the plural ending, so a count of 3 with "s" ends in "not 3 items".
inline constexpr std::string_view kStateShadowShort =
    "scope state \"shadow_stack\" entries must hold a name and an object, not {} item{}";
// Scope keeps frame 0 for the module globals and treats its last frame as the current one, so a
// restored state needs at least one.
inline constexpr std::string_view kStateNoFrame = "scope state \"frame_names\" must hold at least one frame";
// Scope::restore takes its depth from a single list of frames, each with its own names, shadows,
// modified names and parameters, so the saved per-frame lists have to agree in length. The slots
// are the list's key, its length and the length of "frame_names".
inline constexpr std::string_view kStateDepthMismatch =
    "scope state \"{}\" holds {} frames but \"frame_names\" holds {}";
// The kType texts fill a "must be {}" slot and bring their own article where one is wanted, as in
// "must be a dict, not int".
inline constexpr std::string_view kTypeDict = "a dict";
inline constexpr std::string_view kTypeList = "a list";
inline constexpr std::string_view kTypeTuple = "a tuple";
inline constexpr std::string_view kTypeStr = "str";
inline constexpr std::string_view kTypeDictOrNone = "dict or None";

// ContextBase.
inline constexpr std::string_view kCannotPopGlobalScope = "Cannot pop the global scope.";
inline constexpr std::string_view kExcModule = "velmor.exc";
inline constexpr std::string_view kVarezErrorClass = "VelmorVarezError";
inline constexpr std::string_view kAttributeType = "attribute '{}' must be {}, not {}";
inline constexpr std::string_view kAttributeNotDeletable = "attribute '{}' cannot be deleted";
// Has no slots to fill; the range is -2147483648 to 2147483647.
inline constexpr std::string_view kNdWorkersRange = "attribute 'nd_workers' must fit in a signed 32-bit integer";
inline constexpr std::string_view kSymbolsNotDict = "push_scope() scope '_symbols' must be a dict, not {}";
inline constexpr std::string_view kTypeSet = "a set";
inline constexpr std::string_view kTypeBool = "a bool";
inline constexpr std::string_view kTypeInt = "an int";

// VelmorRuntime.
inline constexpr std::string_view kLanguageVersion = "0.1.3";
inline constexpr std::string_view kRuntimeRepr = "<VelmorRuntime>";
inline constexpr std::string_view kTypePragmaContext = "PragmaContext";
inline constexpr std::string_view kTypePragmaContextOrNone = "PragmaContext or None";

// FrozenNamespace.
inline constexpr std::string_view kNamespaceNoAttribute = "'{}' has no attribute '{}'";
// Formatted once per constant; the results are joined and put into kNamespaceRepr, so ND shows as
// "ND(ND.process, ND.sequential, ND.thread)".
inline constexpr std::string_view kNamespaceEntry = "{}.{}";
inline constexpr std::string_view kNamespaceRepr = "{}({})";
inline constexpr std::string_view kNamespaceJoin = ", ";
inline constexpr std::string_view kRuntimeNamespace = "RUNTIME";
inline constexpr std::string_view kNdNamespace = "ND";
// This text and smallint_min are the attribute names scripts write after RUNTIME, so changing one
// changes what scripts can reach.
inline constexpr std::string_view kSmallintMax = "smallint_max";
inline constexpr std::string_view kSmallintMin = "smallint_min";
inline constexpr std::string_view kNdSequential = "sequential";
inline constexpr std::string_view kNdThread = "thread";
inline constexpr std::string_view kNdProcess = "process";

// Module initialisation.
inline constexpr std::string_view kNotAModule = "module exec slot expects a module, not {}";
inline constexpr std::string_view kAllName = "__all__";
inline constexpr std::string_view kTypeInteger = "an integer";
inline constexpr std::string_view kTypeUnsigned64 = "an unsigned 64-bit integer";

}  // namespace velmor::embedding::msg
