/*
 * Reads option text as a number within given bounds, returning an empty string on success and a
 * reason otherwise. Both parsers first trim blanks and one leading '+' through numberSpan, then
 * call from_chars, which does not depend on the locale. When text is left over after the integer
 * parse, parseWholeNumber asks parseDecimal whether the text was a number that is not whole, or
 * was not a number at all. decimalText formats the bounds that refusals quote.
 */
#include "number_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace zq_detect {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The text without surrounding blanks and without one leading '+', which
// from_chars does not take. False when nothing is left or a sign follows.
bool numberSpan(const std::string &text, const char **p_begin, const char **p_end) {
  const char *p_b = text.data();
  const char *p_e = text.data() + text.size();
  while (p_b != p_e && isBlank(*p_b)) ++p_b;
  while (p_e != p_b && isBlank(*(p_e - 1))) --p_e;
  // from_chars refuses a leading '+', so it is dropped here. A second sign after it is refused
  // outright, since "+-1" would otherwise reach from_chars as "-1" and be accepted.
  if (p_b != p_e && *p_b == '+') {
    ++p_b;
    if (p_b != p_e && (*p_b == '+' || *p_b == '-')) return false;
  }
  *p_begin = p_b;
  *p_end = p_e;
  // Empty or all-blank text, or a lone "+", leaves an empty span and so gives "not a number".
  return p_b != p_e;
}

}  // namespace

std::string decimalText(double value) {
  char text[32];
  // "%g" keeps six significant digits, so 3600 prints as "3600", 0.5 as "0.5" and 1e9 as "1e+09".
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string parseDecimal(const std::string &text, double low, double high, double *p_value) {
  const char *p_begin = nullptr;
  const char *p_end = nullptr;
  if (!numberSpan(text, &p_begin, &p_end)) return "not a number";
  double value = 0.0;
  const std::from_chars_result result = std::from_chars(p_begin, p_end, value, std::chars_format::general);
  // A pointer short of the end catches trailing text: "1 2" stops at the inner blank, "0,5" at the
  // comma and "0x10" after its "0".
  if (result.ptr != p_end || result.ec == std::errc::invalid_argument) return "not a number";
  if (result.ec == std::errc::result_out_of_range) {
    return "out of range (give a number between " + decimalText(low) + " and " + decimalText(high) + ")";
  }
  // With chars_format::general, "nan" and "inf" parse successfully, so they are refused here
  // instead.
  if (!std::isfinite(value)) return "not a finite number";
  if (value < low || value > high) return "not between " + decimalText(low) + " and " + decimalText(high);
  *p_value = value;
  return std::string();
}

std::string parseWholeNumber(const std::string &text, long long low, long long high, long long *p_value) {
  const char *p_begin = nullptr;
  const char *p_end = nullptr;
  if (!numberSpan(text, &p_begin, &p_end)) return "not a number";
  long long value = 0;
  const std::from_chars_result result = std::from_chars(p_begin, p_end, value, 10);
  if (result.ec == std::errc::invalid_argument) return "not a number";
  const std::string range = std::to_string(low) + " and " + std::to_string(high);
  // For "40.5" the integer parse stops at '.', so this branch decides whether the text was a
  // number.
  if (result.ptr != p_end) {
    // Tell "2.5" and "1e3" (numbers, not whole) from "12abc".
    double ignored = 0.0;
    // The bounds are very wide, so this call judges the form of the text, not its range.
    const std::string decimal = parseDecimal(text, -1.7e308, 1.7e308, &ignored);
    if (decimal.empty()) return "not a whole number";
    // rfind(prefix, 0) == 0 is a prefix test: "1e309" is a number beyond double, so it is reported
    // as out of range.
    if (decimal.rfind("out of range", 0) == 0) return "out of range (give a whole number between " + range + ")";
    return "not a number";
  }
  // This is checked after the leftover test: for "99999999999999999999" every digit is consumed,
  // but the value does not fit in long long.
  if (result.ec == std::errc::result_out_of_range) return "out of range (give a whole number between " + range + ")";
  if (value < low || value > high) return "not between " + range;
  *p_value = value;
  return std::string();
}

}  // namespace zq_detect
