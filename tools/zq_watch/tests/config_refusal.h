// The check of a refused configuration, shared by the tests of its parts.
#ifndef ZQ_TOOLS_ZQ_WATCH_TESTS_CONFIG_REFUSAL_H_
#define ZQ_TOOLS_ZQ_WATCH_TESTS_CONFIG_REFUSAL_H_

#include <gtest/gtest.h>

#include <string>

#include "watch_config.h"

namespace zq_watch {

// Runs read, which must throw ConfigError with a message that starts with
// where ("FILE:LINE:COLUMN") and contains what.
template <typename Read>
void expectRefused(Read read, const std::string &where, const std::string &what) {
  try {
    read();
    ADD_FAILURE() << "accepted";
  } catch (const ConfigError &e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind(where, 0), 0u) << message;
    EXPECT_NE(message.find(what), std::string::npos) << message;
  }
}

}  // namespace zq_watch

#endif  // ZQ_TOOLS_ZQ_WATCH_TESTS_CONFIG_REFUSAL_H_
