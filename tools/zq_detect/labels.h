// Class labels of the model in use, read from the optional "labels" stream of
// the container (a JSON array of 8 names, index 0 being background). Without
// that stream, classes are shown by number.
#ifndef ZQ_TOOLS_ZQ_DETECT_LABELS_H_
#define ZQ_TOOLS_ZQ_DETECT_LABELS_H_

#include <optional>
#include <string>
#include <vector>

namespace zq_detect {

class Labels {
 public:
  // Reads the labels of <folder>/zq_audio.bin, or of the engine's default
  // folder ("../share" beside the library file) when folder is not given.
  // Never throws: a missing or unreadable container or labels stream gives
  // an empty set (the engine itself reports an unusable container).
  static Labels forModelFolder(const std::optional<std::string> &folder);

  // Parses a JSON array of strings; false (and *p_error) when it is not one.
  static bool parse(const std::string &json, std::vector<std::string> *p_names, std::string *p_error);

  // The label of a class index, or "" when there is none.
  std::string name(int class_index) const;
  // The class index with this label, or 0 when none has it.
  int indexOf(const std::string &label) const;
  bool empty() const { return m_names.empty(); }
  const std::string &containerPath() const { return m_containerPath; }

 private:
  std::vector<std::string> m_names;
  std::string m_containerPath;
};

}  // namespace zq_detect

#endif  // ZQ_TOOLS_ZQ_DETECT_LABELS_H_
