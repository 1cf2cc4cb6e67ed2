// How the hosts (zq-detect, calibrate, zq-watch) read the numbers of their
// options and configuration files (--rate, --merge-gap, YAML scalars, ...):
// one rule for all of them, the same in every locale.
#ifndef ZQ_LIB_ZQ_HOST_NUMBER_TEXT_H_
#define ZQ_LIB_ZQ_HOST_NUMBER_TEXT_H_

#include <string>

namespace zq_detect {

// Reads a decimal number as C writes it ("0.5", ".5", "+1", "5e-1"; never
// "0,5", whatever the locale), allowing blanks around it. Returns "" and sets
// *p_value, else the reason: "not a number", "not a finite number" (nan,
// inf), "out of range" (beyond double, like 1e309 or 1e-400) or "not
// between LOW and HIGH".
std::string parseDecimal(const std::string &text, double low, double high, double *p_value);

// value as the range of a refusal shows it ("%g": 0, 3600, 0.5).
std::string decimalText(double value);

// The same for a whole number: a decimal point or exponent is "not a whole
// number".
std::string parseWholeNumber(const std::string &text, long long low, long long high, long long *p_value);

}  // namespace zq_detect

#endif  // ZQ_LIB_ZQ_HOST_NUMBER_TEXT_H_
