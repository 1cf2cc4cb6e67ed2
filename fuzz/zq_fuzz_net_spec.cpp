// Fuzz target: the network description on arbitrary JSON text. The bytes
// become the "tflite_spec" stream of a container and are read as a NetSpec;
// the same text is also parsed into a document whose whole tree is walked
// (with an explicit stack, since the nesting depth is unbounded).
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zq_core/zq_container.h"
#include "zq_core/zq_document.h"
#include "zq_core/zq_exception.h"
#include "zq_core/zq_json.h"
#include "zq_core/zq_memory_binary_stream.h"
#include "zq_core/zq_net_container.h"
#include "zq_fuzz_target.h"

namespace {

// A plain container entry "tflite_spec" holding the text.
std::string specEntry(const uint8_t *p_data, size_t size) {
  std::string bytes;
  auto put = [&bytes](uint64_t value, int count) {
    for (int i = 0; i < count; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
  };
  const std::string key = "tflite_spec";
  put(zq::CONTAINER_MAGIC, 8);
  put(size, 8);
  put(0, 8);
  put(zq::CONTAINER_VERSION, 4);
  bytes.append(16, '\0');
  put(key.size(), 4);
  bytes += key;
  bytes.append(reinterpret_cast<const char *>(p_data), size);
  return bytes;
}

void readSpec(const uint8_t *p_data, size_t size) {
  const std::string entry = specEntry(p_data, size);
  zq::MemoryStream memory(zq::STREAM_MODE_INPUT, entry.size());
  std::memcpy(memory.data(), entry.data(), entry.size());
  zq::Container container;
  container.load(memory, entry.size());
  zq::NetSpec spec(container, "tflite_spec");
  zq::NetSpec moved;
  moved = std::move(spec);
}

// Visits every record once, reading its content; the first children of each
// object are also looked up by name.
void walk(const zq::Value &root) {
  constexpr int kLookups = 64;
  std::vector<zq::Value> stack{root};
  while (!stack.empty()) {
    const zq::Value value = stack.back();
    stack.pop_back();
    switch (value.type()) {
      case zq::VALUE_OBJECT:
      case zq::VALUE_ARRAY: {
        int index = 0;
        for (zq::Value child = value.firstValue(); child.isValid(); child = child.nextValue()) {
          if (value.type() == zq::VALUE_OBJECT && index++ < kLookups) {
            zq::Value found;
            if (!value.tryGetValue(child.name(), found)) std::abort();
          }
          stack.push_back(child);
        }
        break;
      }
      case zq::VALUE_STRING:
        if (std::strlen(value.getString()) != value.size()) std::abort();
        break;
      case zq::VALUE_INTEGER: (void)value.getInteger(); break;
      case zq::VALUE_FLOATING: (void)value.getFloating(); break;
      case zq::VALUE_BOOLEAN: (void)value.getBoolean(); break;
      default: break;
    }
  }
}

void parseAndWalk(const uint8_t *p_data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(p_data), size);
  zq::Document document;
  zq::JsonParser parser;
  parser.parse(text.c_str(), text.size(), &document);
  walk(document.root());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *p_data, size_t size) {
  try {
    readSpec(p_data, size);
  } catch (const zq::Exception &) {
  }
  try {
    parseAndWalk(p_data, size);
  } catch (const zq::Exception &) {
  }
  return 0;
}
