// The network's interface as the engine sees it (zq::NetSpec: input and
// output tensor names, in exchange order, and four optional tensor
// properties), read from the JSON description in a model container or built
// from name lists; and the two container helpers the model loader uses:
// loading a scrambled container file and copying one stream out whole.
#ifndef ZQ_CORE_ZQ_NET_CONTAINER_H_
#define ZQ_CORE_ZQ_NET_CONTAINER_H_

#include <string>
#include <vector>

#include "zq_core/zq_container.h"
#include "zq_core/zq_document.h"
#include "zq_core/zq_shared_ptr.h"
#include "zq_core/zq_tensor_layout.h"

namespace zq {

class NetSpec {
 public:
  // Empty lists, TENSOR_OTHER, NONE, NONE, ORDER_NONE, no document.
  NetSpec();

  // Reads the JSON description stored under key of a loaded container,
  // consuming that stream. The root must be an object with non-empty arrays
  // of strings "inputs" and "outputs"; "input_format", "input_data_type",
  // "output_data_type" and "ch_order" are optional and take effect only when
  // they are strings equal to one of their text names. Failures propagate:
  // a missing key (ZQ_STATUS_INVALID_ARGUMENT), an empty or consumed stream
  // and syntax errors (ZQ_STATUS_PARSE_ERROR), a missing list
  // (ZQ_STATUS_NO_DATA), a list that is no array or holds a non-string
  // (ZQ_STATUS_PARSE_ERROR), an empty list (ZQ_STATUS_ASSERTION).
  NetSpec(Container &container, const std::string &key);

  // Copies the lists and stores the four properties; no checks, no document.
  NetSpec(const std::vector<std::string> &inputs, const std::vector<std::string> &outputs,
          TensorFormat input_format, DataType input_data_type, DataType output_data_type,
          ChannelOrder channel_order);

  NetSpec(const NetSpec &) = default;
  NetSpec &operator=(const NetSpec &) = default;
  // Takes over other's document, lists and properties.
  NetSpec &operator=(NetSpec &&other);
  ~NetSpec();

  // Keeps the parsed description alive as long as this NetSpec; null
  // when built from lists. Nothing reads it after construction.
  SharedPtr<Document, DefaultDeleter<Document>> document;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  TensorFormat inputFormat;
  DataType inputDataType;
  DataType outputDataType;
  ChannelOrder channelOrder;
};

// Reads the container file at path (a narrow string) into container,
// unscrambling it with CONTAINER_SEED. The file must be a regular file (a
// FIFO or device is refused without waiting on it), and its size bounds
// every declared size, so a corrupt header never causes a large allocation.
// A file larger than max_file_bytes is refused before anything is read.
// container must hold none of the file's keys. Failures: the file cannot be
// opened or is no regular file (ZQ_STATUS_OPEN_ERROR), is too large
// (ZQ_STATUS_OUT_OF_RANGE), and those of Container::load; the file is closed
// in every case.
void loadContainer(const std::string &path, Container &container,
                   uint64_t max_file_bytes = Container::kUnlimited);

// Replaces bytes with everything the stream under key still holds, consuming
// it. A missing key throws ZQ_STATUS_INVALID_ARGUMENT.
void readStream(Container &container, const std::string &key, std::vector<char> &bytes);

}  // namespace zq

#endif  // ZQ_CORE_ZQ_NET_CONTAINER_H_
