// zq-container list: one line per stream with its size, CRC-32 and key, then
// the inputs and outputs of the model in the "tflite" stream.
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <boost/crc.hpp>

#include "zq_container_cli.h"
#include "zq_core/zq_net_container.h"
#include "zq_model_tensors.h"

namespace zq {
namespace cli {

int runList(const std::vector<std::string> &args) {
  if (args.size() != 1) throw UsageError("list needs exactly one container FILE");
  Container container;
  loadContainerFile(args[0], &container);
  std::string model;
  for (const std::string &key : container.keys()) {
    std::vector<char> bytes;
    readStream(container, key, bytes);
    if (key == "tflite") model.assign(bytes.begin(), bytes.end());
    boost::crc_32_type crc;
    crc.process_bytes(bytes.data(), bytes.size());
    std::printf("%12" PRIu64 "  %08" PRIx32 "  %s\n", static_cast<uint64_t>(bytes.size()),
                static_cast<uint32_t>(crc.checksum()), printableKey(key).c_str());
  }
  if (container.hasStream("tflite")) {
    try {
      std::fputs(describeModelTensors(readModelTensors(model), "").c_str(), stdout);
    } catch (const std::exception &e) {
      std::printf("model: the \"tflite\" stream is not a readable TensorFlow Lite model: %s\n", e.what());
    }
  }
  return kExitOk;
}

}  // namespace cli
}  // namespace zq
