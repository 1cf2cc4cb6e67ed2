// Text from outside (file names, labels, reasons) made safe to print: every
// record the hosts write stays well-formed UTF-8 whatever it is given.
#ifndef ZQ_LIB_ZQ_EVENTS_ZQ_TEXT_H_
#define ZQ_LIB_ZQ_EVENTS_ZQ_TEXT_H_

#include <string>

namespace zq_events {

// text with every byte that does not belong to a well-formed UTF-8 sequence
// (stray continuation bytes, overlong forms, surrogates, values past
// U+10FFFF, cut sequences) replaced by U+FFFD. Valid text is returned as is.
std::string validUtf8(const std::string &text);

}  // namespace zq_events

#endif  // ZQ_LIB_ZQ_EVENTS_ZQ_TEXT_H_
