// The rules of the optional "labels" stream: a JSON array of eight strings,
// the names of the engine's scores (index 0 is the background).
#ifndef ZQ_TOOLS_ZQ_CONTAINER_ZQ_LABELS_CHECK_H_
#define ZQ_TOOLS_ZQ_CONTAINER_ZQ_LABELS_CHECK_H_

#include <string>
#include <vector>

namespace zq {
namespace cli {

// Reads bytes as a "labels" stream. Returns an empty string when they follow
// the rules, else a sentence saying what is wrong. *p_names receives the
// strings read (also when their count is wrong); it may be null.
std::string labelsProblem(const std::string &bytes, std::vector<std::string> *p_names);

}  // namespace cli
}  // namespace zq

#endif  // ZQ_TOOLS_ZQ_CONTAINER_ZQ_LABELS_CHECK_H_
