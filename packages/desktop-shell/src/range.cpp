/*
 * Turns a Range header value and a file length into a full, partial or unsatisfiable answer,
 * trimming blanks and parsing the numbers through shell_text.
 */
#include "range.hpp"

#include "shell_text.hpp"

namespace tarvik_desktop_lib::range {

RangeDecision decide_range(std::optional<std::string_view> value, std::uint64_t length) {
  if (!value) return Full{};
  const std::string_view v = shell_text::trim_unicode(*value);
  constexpr std::string_view kUnit = "bytes=";
  if (v.size() < kUnit.size() || !v.starts_with(kUnit)) return Full{};
  std::string_view r = v.substr(kUnit.size());
  if (r.find(',') != std::string_view::npos) return Full{};
  r = shell_text::trim_unicode(r);
  const auto dash = r.find('-');
  if (dash == std::string_view::npos) return Full{};
  const std::string_view a = shell_text::trim_unicode(r.substr(0, dash));
  const std::string_view b = shell_text::trim_unicode(r.substr(dash + 1));
  std::optional<std::uint64_t> s, e;
  if (!a.empty() && !(s = shell_text::parse_plus_digits(a))) return Full{};
  if (!b.empty() && !(e = shell_text::parse_plus_digits(b))) return Full{};
  if (!s && !e) return Full{};
  if (!s) {
    if (length == 0 || *e == 0) return Unsatisfiable{};
    // The last *e bytes: with length 1000, "-200" gives 800-999 and "-5000" gives 0-999. The zero
    // checks above keep length - 1 from wrapping.
    return Partial{*e >= length ? 0 : length - *e, length - 1};
  }
  if (!e) {
    if (*s >= length) return Unsatisfiable{};
    return Partial{*s, length - 1};
  }
  // An empty file fails here for every start, so length - 1 below cannot wrap; "0-4999" of 1000
  // bytes is cut to 0-999.
  if (*s >= length || *e < *s) return Unsatisfiable{};
  return Partial{*s, std::min(*e, length - 1)};
}

}  // namespace tarvik_desktop_lib::range
