/*
 * Parses the exported weights format into a map from tensor name to shape and float values, then
 * serves lookups that check shape. Reader walks a byte string with a bounds check before every
 * read. parse uses it to check the header, then each tensor's name, rank, dims and values in turn,
 * and rejects trailing bytes. get builds on getRank, so a missing tensor always reports
 * ZQ_STATUS_NO_DATA before any shape is compared.
 */
#include "zq_exported_weights.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "zq_core/zq_exception.h"

namespace zq {

namespace {

// Reads little-endian fields from a byte string, failing on truncation.
class Reader {
 public:
  explicit Reader(const std::string &bytes) : m_bytes(bytes) {}

  void take(void *p_dst, size_t count, const char *p_what) {
    // Comparing against the bytes left, rather than m_pos + count, cannot overflow because m_pos
    // never passes the end.
    if (m_bytes.size() - m_pos < count) {
      ZQ_THROW(ZQ_STATUS_PARSE_ERROR, "Weights file truncated in %s", p_what);
    }
    std::memcpy(p_dst, m_bytes.data() + m_pos, count);
    m_pos += count;
  }
  uint32_t u32(const char *p_what) {
    unsigned char b[4];
    take(b, 4, p_what);
    // The fields are assembled byte by byte, so the result is little-endian whatever the host
    // order is.
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  }
  size_t remaining() const { return m_bytes.size() - m_pos; }

 private:
  // Only a reference is kept, so the string passed in must outlive the Reader.
  const std::string &m_bytes;
  size_t m_pos = 0;
};

std::string shapeText(const std::vector<int32_t> &shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    text += (i ? "," : "") + std::to_string(shape[i]);
  }
  return text + "]";
}

}  // namespace

ExportedWeights ExportedWeights::parse(const std::string &bytes) {
  Reader in(bytes);
  char magic[4];
  in.take(magic, 4, "the header");
  if (std::memcmp(magic, "ZQW1", 4) != 0) {
    ZQ_THROW(ZQ_STATUS_PARSE_ERROR, "Not a weights file (magic is not ZQW1)");
  }
  ExportedWeights weights;
  const uint32_t count = in.u32("the tensor count");
  for (uint32_t t = 0; t < count; ++t) {
    const uint32_t name_length = in.u32("a name length");
    // Checking the length before building the name stops a huge length from allocating memory for
    // a truncated file.
    if (name_length > in.remaining()) {
      ZQ_THROW(ZQ_STATUS_PARSE_ERROR, "Weights file truncated in a name");
    }
    std::string name(name_length, '\0');
    in.take(&name[0], name_length, "a name");
    const uint32_t rank = in.u32("a rank");
    if (rank > 8) ZQ_THROW(ZQ_STATUS_PARSE_ERROR, "Tensor %s: rank %u", name.c_str(), rank);
    WeightTensor tensor;
    uint64_t elements = 1;
    for (uint32_t d = 0; d < rank; ++d) {
      // A stored value of 2^31 or more becomes negative here and is rejected as a bad dimension.
      // The product of the dims is capped at 2^28 elements.
      const int32_t dim = static_cast<int32_t>(in.u32("the dims"));
      if (dim <= 0 || elements * uint64_t(dim) > (uint64_t(1) << 28)) {
        ZQ_THROW(ZQ_STATUS_PARSE_ERROR, "Tensor %s: bad dimension %d", name.c_str(), dim);
      }
      elements *= uint64_t(dim);
      tensor.shape.push_back(dim);
    }
    // Since elements is at most 2^28, multiplying by 4 cannot overflow. A rank of 0 gives a single
    // value.
    if (elements * 4 > in.remaining()) {
      ZQ_THROW(ZQ_STATUS_PARSE_ERROR, "Weights file truncated in the values of %s", name.c_str());
    }
    tensor.values.resize(static_cast<size_t>(elements));
    for (float &value : tensor.values) {
      const uint32_t raw = in.u32("the values");
      std::memcpy(&value, &raw, sizeof(value));
    }
    // emplace leaves the first tensor in place, so a repeated name is caught here rather than
    // silently replacing it.
    if (!weights.m_tensors.emplace(name, std::move(tensor)).second) {
      ZQ_THROW(ZQ_STATUS_PARSE_ERROR, "Tensor %s appears twice", name.c_str());
    }
  }
  if (in.remaining() != 0) {
    ZQ_THROW(ZQ_STATUS_PARSE_ERROR, "Weights file has %zu bytes after the last tensor",
             in.remaining());
  }
  return weights;
}

ExportedWeights ExportedWeights::load(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) ZQ_THROW(ZQ_STATUS_OPEN_ERROR, "Cannot open weights file %s", path.c_str());
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // bad() is checked rather than fail(), because reading up to the end of the file sets failbit.
  if (file.bad()) ZQ_THROW(ZQ_STATUS_READ_ERROR, "Cannot read weights file %s", path.c_str());
  return parse(bytes);
}

const WeightTensor &ExportedWeights::get(const std::string &name,
                                         const std::vector<int32_t> &shape) const {
  // The rank is compared before the dims, so a mismatch is reported with the right kind of
  // message.
  const WeightTensor &tensor = getRank(name, shape.size());
  if (tensor.shape != shape) {
    ZQ_THROW(ZQ_STATUS_INCOMPATIBLE, "Tensor %s has shape %s, expected %s", name.c_str(),
             shapeText(tensor.shape).c_str(), shapeText(shape).c_str());
  }
  return tensor;
}

const WeightTensor &ExportedWeights::getRank(const std::string &name, size_t rank) const {
  const auto it = m_tensors.find(name);
  if (it == m_tensors.end()) {
    ZQ_THROW(ZQ_STATUS_NO_DATA, "Weights file has no tensor %s", name.c_str());
  }
  if (it->second.shape.size() != rank) {
    ZQ_THROW(ZQ_STATUS_INCOMPATIBLE, "Tensor %s has rank %zu, expected %zu", name.c_str(),
             it->second.shape.size(), rank);
  }
  return it->second;
}

}  // namespace zq
