// Small text helpers shared by the packages. Pure functions; thread-safe.
#pragma once
#include <string>
#include <string_view>

namespace base {

// `s` without leading and trailing ASCII white space (blank, \t, \n, \r, \v, \f).
std::string_view TrimSpace(std::string_view s);
// Whether `a` and `b` are equal without regard to ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);
// Replaces every occurrence of `from` (not empty) in `s` by `to`.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to);

}  // namespace base
