// The compiled code of fmt and toml++ inside the extension and the JIT's code generator, from
// the headers of the same packages, so that loading either loads neither libfmt.so nor
// libtomlplusplus.so: each would bring libstdc++.so with it, which both link in
// (runtime/CMakeLists.txt). The C++ tests keep the shared libraries.
#include <fmt/format-inl.h>

#define TOML_IMPLEMENTATION
#include "core/toml.h"

FMT_BEGIN_NAMESPACE
namespace detail {

// The template instances the shared library carries for `char`.
template FMT_API auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template FMT_API auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;
template FMT_API locale_ref::locale_ref(const std::locale& loc);
template FMT_API auto locale_ref::get<std::locale>() const -> std::locale;
template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
template FMT_API void buffer<char>::append(const char*, const char*);
template FMT_API void vformat_to(buffer<char>&, string_view, basic_format_args<FMT_BUFFER_CONTEXT(char)>,
                                 locale_ref);

}  // namespace detail
FMT_END_NAMESPACE
