// A first pass over a configuration's YAML text, before it is loaded into a
// tree: refuses a key given twice in one mapping (yaml-cpp would keep one of
// them silently) and a document whose aliases expand beyond a fixed size (an
// "alias bomb" that a few kilobytes make into gigabytes).
#ifndef ZQ_TOOLS_ZQ_WATCH_YAML_GUARD_H_
#define ZQ_TOOLS_ZQ_WATCH_YAML_GUARD_H_

#include <cstddef>
#include <string>

namespace zq_watch {

// The most a document may weigh with every alias expanded: one per node plus
// the bytes of each scalar. Real configurations weigh well under a megabyte.
constexpr size_t kMaxExpandedYamlWeight = size_t{16} << 20;

// Throws ConfigError ("PATH:LINE:COLUMN: ...") for a duplicate key in any
// mapping, for a document heavier than max_weight once its aliases are
// expanded, and for YAML syntax errors. path only names the file in messages.
void checkYamlText(const std::string &text, const std::string &path, size_t max_weight = kMaxExpandedYamlWeight);

}  // namespace zq_watch

#endif  // ZQ_TOOLS_ZQ_WATCH_YAML_GUARD_H_
