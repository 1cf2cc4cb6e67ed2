// Reads the weights file that the training recipe exports: named float32
// tensors with their shapes, already in TensorFlow Lite layouts. File
// layout (little-endian): "ZQW1", uint32 tensor count, then per tensor
// uint32 name length, name bytes, uint32 rank, int32 dims[rank], float32
// values[product of dims].
#ifndef ZQ_TOOLS_ZQ_MODEL_ZQ_EXPORTED_WEIGHTS_H_
#define ZQ_TOOLS_ZQ_MODEL_ZQ_EXPORTED_WEIGHTS_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zq {

struct WeightTensor {
  std::vector<int32_t> shape;
  std::vector<float> values;
};

class ExportedWeights {
 public:
  // Parses the bytes of a weights file. Throws zq::Exception with
  // ZQ_STATUS_PARSE_ERROR when the bytes are not a complete, well-formed file
  // (wrong magic, truncation, trailing bytes, non-positive or overflowing
  // dims, repeated names).
  static ExportedWeights parse(const std::string &bytes);
  // Reads and parses the file at path; ZQ_STATUS_OPEN_ERROR when unreadable.
  static ExportedWeights load(const std::string &path);

  // The tensor called name with exactly the given shape. Throws
  // ZQ_STATUS_NO_DATA when absent, ZQ_STATUS_INCOMPATIBLE for another shape.
  const WeightTensor &get(const std::string &name, const std::vector<int32_t> &shape) const;
  // The tensor called name of the given rank (any dims).
  const WeightTensor &getRank(const std::string &name, size_t rank) const;
  bool has(const std::string &name) const { return m_tensors.count(name) != 0; }
  size_t size() const { return m_tensors.size(); }

 private:
  std::map<std::string, WeightTensor> m_tensors;
};

}  // namespace zq

#endif  // ZQ_TOOLS_ZQ_MODEL_ZQ_EXPORTED_WEIGHTS_H_
