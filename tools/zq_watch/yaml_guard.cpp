/*
 * Parses YAML text once before it is loaded, streaming its parser events into Guard, and refuses
 * it with a ConfigError at the offending mark. Guard keeps a stack of open containers and a table
 * of anchors. It refuses a key given twice in one mapping and a document whose weight, with
 * aliases expanded, goes past max_weight. A scalar weighs 1 plus its length, a null 1, a container
 * 1 plus its children, and an alias what its anchor weighed. A parser syntax error is turned into
 * a ConfigError at its mark too.
 */
#include "yaml_guard.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <sstream>
#include <vector>

#include "watch_config.h"

namespace zq_watch {
namespace {

// yaml-cpp marks count from zero, so both get 1 added; a null mark leaves only the path.
std::string at(const std::string &path, const YAML::Mark &mark) {
  if (mark.is_null()) return path;
  return path + ":" + std::to_string(mark.line + 1) + ":" + std::to_string(mark.column + 1);
}

// Weighs each node as the events arrive: a container's weight is its own
// plus its children's, an alias weighs what its anchor weighed. Sums stay
// small because the first one over the cap stops the pass.
class Guard : public YAML::EventHandler {
 public:
  Guard(const std::string &path, size_t max_weight) : m_path(path), m_max(max_weight) {}

  void OnDocumentStart(const YAML::Mark &) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark &mark, YAML::anchor_t anchor) override { leaf(mark, anchor, 1, nullptr); }
  void OnAlias(const YAML::Mark &mark, YAML::anchor_t anchor) override {
    const auto found = m_anchors.find(anchor);
    // An alias of an anchor not seen yet weighs 1. An alias of a scalar passes the scalar's text,
    // so an alias used as a key is checked for duplicates too.
    const Anchor known = found == m_anchors.end() ? Anchor{} : found->second;
    leaf(mark, YAML::NullAnchor, known.weight, known.scalar ? &known.text : nullptr);
  }
  void OnScalar(const YAML::Mark &mark, const std::string &, YAML::anchor_t anchor,
                const std::string &value) override {
    leaf(mark, anchor, 1 + value.size(), &value);
  }
  void OnSequenceStart(const YAML::Mark &mark, const std::string &, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, anchor, false);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark &mark, const std::string &, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, anchor, true);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Anchor {
    size_t weight = 1;
    bool scalar = false;
    std::string text;
  };
  struct Frame {
    bool map = false;
    YAML::anchor_t anchor = YAML::NullAnchor;
    size_t weight = 1;
    bool expectKey = true;
    std::map<std::string, YAML::Mark> keys;
  };

  // A node (scalar or not) takes its place in the open container: as a key
  // it must be new to its mapping.
  void place(const YAML::Mark &mark, const std::string *p_key_text) {
    if (m_stack.empty()) return;
    Frame &top = m_stack.back();
    if (top.map) {
      // Only scalar keys, or aliases of scalars, are compared; a container key passes no text but
      // still takes its turn as a key.
      if (top.expectKey && p_key_text != nullptr) {
        const auto inserted = top.keys.emplace(*p_key_text, mark);
        if (!inserted.second) {
          throw ConfigError(at(m_path, mark) + ": '" + *p_key_text + "' is given twice in one mapping (first at line " +
                            std::to_string(inserted.first->second.line + 1) + ")");
        }
      }
      // Nodes in a mapping alternate key, value, key, and so on.
      top.expectKey = !top.expectKey;
    }
  }

  void add(size_t weight, const YAML::Mark &mark) {
    m_total += weight;
    // Checking weight on its own as well catches one that would push the unsigned sum past its
    // range and wrap it below the cap.
    if (weight > m_max || m_total > m_max) {
      std::ostringstream text;
      // A cap of 4194304 shows as 4; a cap under 1 MiB shows as 0.
      text << at(m_path, mark) << ": the document grows beyond " << (m_max >> 20)
           << " MiB once its aliases are expanded; not a configuration";
      throw ConfigError(text.str());
    }
  }

  void leaf(const YAML::Mark &mark, YAML::anchor_t anchor, size_t weight, const std::string *p_text) {
    place(mark, p_text);
    add(weight, mark);
    if (!m_stack.empty()) m_stack.back().weight += weight;
    if (anchor != YAML::NullAnchor) {
      Anchor &a = m_anchors[anchor];
      // For example, an anchored scalar "abc" weighs 4, so each alias of it adds 4 more.
      a.weight = weight;
      a.scalar = p_text != nullptr;
      if (p_text) a.text = *p_text;
    }
  }

  void open(const YAML::Mark &mark, YAML::anchor_t anchor, bool map) {
    place(mark, nullptr);
    add(1, mark);
    Frame frame;
    frame.map = map;
    frame.anchor = anchor;
    m_stack.push_back(std::move(frame));
    m_marks.push_back(mark);
  }

  void close() {
    if (m_stack.empty()) return;
    const Frame frame = std::move(m_stack.back());
    m_stack.pop_back();
    m_marks.pop_back();
    // The container's own 1 is already counted in m_total; its children
    // were counted as they came.
    if (!m_stack.empty()) m_stack.back().weight += frame.weight;
    // A container's weight is only known at its end, so its anchor is recorded here. A mapping
    // holding "x" and "yz" weighs 1 + 2 + 3 = 6.
    if (frame.anchor != YAML::NullAnchor) m_anchors[frame.anchor] = Anchor{frame.weight, false, ""};
  }

  std::string m_path;
  size_t m_max;
  size_t m_total = 0;
  std::vector<Frame> m_stack;
  std::vector<YAML::Mark> m_marks;
  std::map<YAML::anchor_t, Anchor> m_anchors;
};

}  // namespace

void checkYamlText(const std::string &text, const std::string &path, size_t max_weight) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  Guard guard(path, max_weight);
  try {
    // Only the first document in the text is read and checked.
    parser.HandleNextDocument(guard);
  } catch (const YAML::ParserException &e) {
    throw ConfigError(at(path, e.mark) + ": " + e.msg);
  }
}

}  // namespace zq_watch
