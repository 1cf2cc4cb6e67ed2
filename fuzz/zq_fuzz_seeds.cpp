// Writes the seed corpora of the fuzz targets into OUT/container,
// OUT/net_spec and OUT/model_streams: containers made by the container
// writer (valid ones and typical corruptions, each in the three forms the
// container target reads), JSON descriptions (valid, edge cases, broken) and
// optional streams and threshold settings. Usage: zq_fuzz_seeds OUT
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "zq_core/zq_container_writer.h"
#include "zq_core/zq_container.h"
#include "zq_core/zq_exception.h"

namespace fs = boost::filesystem;

namespace {

// A complete network description with one input and one output; it is the "tflite_spec" entry of
// the first and third containers and the first JSON seed.
const std::string kSpec =
    "{\"inputs\":[\"input_1\"],\"outputs\":[\"Identity\"],\"input_format\":\"NHWC\","
    "\"input_data_type\":\"FLOAT_32\",\"output_data_type\":\"FLOAT_32\",\"ch_order\":\"ORDER_RGB\"}";

std::string readFile(const fs::path &path) {
  std::ifstream in(path.string(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates any earlier seed of the same name; a failed open or write throws, which main reports
// as exit code 1.
void writeFile(const fs::path &path, const std::string &bytes) {
  std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Applies the container keystream (it is its own inverse).
std::string scramble(std::string bytes) {
  // Applying it twice restores the input, so scrambling the writer's file bytes yields the plain
  // container, and scrambling a plain one yields file bytes again.
  zq::applyContainerKeystream(&bytes);
  return bytes;
}

// The scrambled file bytes of a container written by the writer.
std::string containerFile(const fs::path &scratch, const std::vector<zq::ContainerEntry> &entries) {
  // Every call overwrites the same scratch file, so its bytes are read back at once, before the
  // next container is written.
  zq::writeContainer(scratch.string(), entries);
  return readFile(scratch);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zq_fuzz_seeds OUT\n");
    return 2;
  }
  try {
    const fs::path out(argv[1]);
    const fs::path containers = out / "container";
    const fs::path specs = out / "net_spec";
    fs::create_directories(containers);
    fs::create_directories(specs);
    const fs::path scratch = out / "scratch.bin";

    const std::string model(300, '\x5A');
    // Each inner list is one container: a model with its spec, an empty payload, an empty key, and
    // a larger payload whose spec is an array.
    const std::vector<std::vector<zq::ContainerEntry>> valid = {
        {{"tflite", model}, {"tflite_spec", kSpec}},
        {{"tflite", ""}},
        {{"tflite", model}, {"tflite_spec", kSpec}, {"labels", "bang\nalarm\nsiren\n"}},
        {{"", "empty key"}, {"tflite_spec", "{\"inputs\":[],\"outputs\":[\"o\"]}"}},
        {{"tflite_variant", std::string(2100, '\x01')}, {"tflite_spec_variant", "[]"}},
    };
    std::vector<std::string> plains;
    for (const auto &entries : valid) plains.push_back(scramble(containerFile(scratch, entries)));
    // Typical corruptions of a plain container.
    const std::string base = plains[0];
    plains.push_back(base + plains[1]);                // a second entry
    plains.push_back(base + base);                     // a duplicate key
    plains.push_back(base + std::string(1, '\0'));     // a stray byte
    // The offsets follow the entry layout built by hand in zq_fuzz_net_spec.cpp: magic, data size
    // and another field of 8 bytes each, a 4-byte version and 16 zero bytes make a 44-byte header,
    // followed by the key length at 44 to 47. A cut at 30 therefore stops inside the header, and a
    // cut at 46 inside the key length.
    plains.push_back(base.substr(0, 30));              // header cut short
    plains.push_back(base.substr(0, 46));              // key length cut short
    plains.push_back(base.substr(0, base.size() - 1)); // payload cut short
    std::string old_version = base;
    // Byte 24 is the lowest byte of the version field at offsets 24 to 27, so the reader sees
    // another version unless that byte was already zero.
    old_version[24] = 0x00;
    plains.push_back(old_version);
    std::string huge = base;
    // Byte 15 is the top byte of the little-endian data size at offsets 8 to 15, so the size
    // becomes at least 0x7F00000000000000, which is 9151314442816847872.
    huge[15] = 0x7F;                                   // data size near 2^63
    plains.push_back(huge);
    // As many streams as a container may hold, then one more, and a
    // duplicate key far down the file (found through the key index).
    std::vector<zq::ContainerEntry> many;
    // CONTAINER_MAX_STREAMS minus one entries with keys k0, k1 and so on and empty payloads, so
    // appending one_more reaches the limit exactly.
    for (uint64_t i = 0; i + 1 < zq::CONTAINER_MAX_STREAMS; ++i) many.push_back({"k" + std::to_string(i), ""});
    const std::string almost_full = scramble(containerFile(scratch, many));
    const std::string one_more = scramble(containerFile(scratch, {{"last", "x"}}));
    const std::string again = scramble(containerFile(scratch, {{"k17", "again"}}));
    plains.push_back(almost_full + one_more);
    // The 48 bytes taken from one_more are its header and key length, and "l" is one byte of the
    // four-byte key "last", so the stream past the limit ends inside its key.
    plains.push_back(almost_full + one_more + one_more.substr(0, 48) + "l");
    plains.push_back(almost_full + again);

    // Each plain container becomes three seeds whose first byte, 0, 1 or 2, tells the container
    // target which form follows; the _file and _scrambled seeds carry the same scrambled bytes.
    int index = 0;
    for (const std::string &plain : plains) {
      const std::string scrambled = scramble(plain);
      char name[32];
      // Two-digit numbers keep the names in index order when the replay driver sorts them, and 32
      // bytes hold the name for any int.
      std::snprintf(name, sizeof name, "seed_%02d", index++);
      writeFile(containers / (std::string(name) + "_file"), std::string(1, '\0') + scrambled);
      writeFile(containers / (std::string(name) + "_scrambled"), std::string(1, '\1') + scrambled);
      writeFile(containers / (std::string(name) + "_plain"), std::string(1, '\2') + plain);
    }

    // Valid descriptions, duplicate and wrongly typed members, numeric extremes, escapes including
    // NUL, deep nesting, whitespace only, trailing text, a trailing comma, bare scalars and a
    // 4096-character key.
    const std::vector<std::string> texts = {
        kSpec,
        "{\"inputs\":[\"a\",\"b\",\"a\"],\"outputs\":[\"o\"]}",
        "{\"inputs\":[\"in\"],\"outputs\":[\"out\"],\"input_format\":\"nchw\",\"ch_order\":1}",
        "{\"inputs\":[],\"outputs\":[]}",
        "{\"inputs\":[\"i\",2,null,true,1.5,{},[]],\"outputs\":[\"o\"]}",
        "{\"outputs\":[\"o\"]}",
        "[\"inputs\",\"outputs\"]",
        "{\"inputs\":\"i\",\"outputs\":{\"o\":1}}",
        "{\"a\":-9223372036854775808,\"b\":18446744073709551615,\"c\":1e308,\"d\":-0,\"e\":0.5e-3}",
        "{\"s\":\"\\u00e9\\uD83D\\uDE00\\n\\t\\\\\\\"\\/\\b\\f\\r\",\"\":1}",
        "{\"k\":\"\\u0000\",\"\\u0000\":2}",
        "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[0]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
        "{\"x\":{\"x\":{\"x\":{\"x\":{\"inputs\":[\"deep\"]}}}}}",
        "  \t\r\n  ",
        "{\"inputs\":[\"i\"],\"outputs\":[\"o\"]} trailing",
        "{\"inputs\":[\"i\",],\"outputs\":[\"o\"]}",
        "42",
        "\"just a string\"",
        "{\"inputs\":[\"i\"],\"outputs\":[\"o\"],\"" + std::string(4096, 'n') + "\":1}",
    };
    index = 0;
    for (const std::string &text : texts) {
      char name[32];
      std::snprintf(name, sizeof name, "seed_%02d.json", index++);
      writeFile(specs / name, text);
    }
    // Optional streams (first byte: 0 labels, 1 model_info, 2 thresholds)
    // and threshold settings (3 default labels, 4 a model's labels).
    const fs::path streams = out / "model_streams";
    fs::create_directories(streams);
    // Eight names, as many as the fixed label list in the model_streams target; the later label
    // seeds repeat, empty, escape or change the case of names and include a byte that is never
    // valid UTF-8.
    const std::string labels = "[\"background\",\"alarm\",\"siren\",\"glass\",\"bang\",\"dog\",\"scream\",\"speech\"]";
    // The model_streams target takes the first byte modulo 5 to choose how the rest is read.
    const std::vector<std::string> stream_seeds = {
        std::string(1, '\0') + labels,
        std::string(1, '\0') + "[\"background\",\"siren\",\"b\",\"c\",\"d\",\"e\",\"f\",\"SIREN\"]",
        std::string(1, '\0') + "[\"background\",\"a=b\",\"c,d\",\" e\",\"7\",\"\",\"\\u001b\",\"\xff\"]",
        std::string(1, '\0') + "[\"b\",\"\\u0085\",\"\\ud800\",\"\\u0000\",\"d\",\"e\",\"f\",\"Sir\xc3\xa8ne\"]",
        std::string(1, '\1') + "{\"sample_rate\": 16000, \"frame_ms\": 40}",
        std::string(1, '\1') + "{\"sample_rate\": 99999999999, \"frame_ms\": -1}",
        std::string(1, '\1') + std::string(5000, '{'),
        std::string(1, '\2') + "[0.5, 0.6, 0.7, 0.8, 0.9, 1, 0]",
        std::string(1, '\2') + "[0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5]",
        std::string(1, '\2') + "[0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 1e400]",
        std::string(1, '\2') + std::string(5000, '[') + std::string(5000, ']'),
        std::string(1, '\3') + "0.5",
        std::string(1, '\3') + "class_1=0.5, 4=.25,class_7=+5e-1",
        std::string(1, '\3') + "0.1,0.2,0.3,0.4,0.5,0.6,0.7",
        std::string(1, '\3') + "0,5",
        std::string(1, '\3') + "1e400,nan,inf,-0,0x1p-1,+-1",
        std::string(1, '\4') + "Siren=0.6,bang=0.7, DOG_BARK = 1",
        std::string(1, '\4') + "background=0.5,siren=0.5,siren=0.6,=,,",
    };
    index = 0;
    for (const std::string &seed : stream_seeds) {
      char name[32];
      std::snprintf(name, sizeof name, "seed_%02d", index++);
      writeFile(streams / name, seed);
    }
    fs::remove(scratch);
    std::printf("wrote %zu container, %zu network description and %zu stream seeds to %s\n", plains.size() * 3,
                texts.size(), stream_seeds.size(), out.string().c_str());
  } catch (const zq::Exception &e) {
    std::fprintf(stderr, "zq_fuzz_seeds: %s\n", e.what());
    // Exit code 1 marks a failed run, kept apart from the usage exit code 2.
    return 1;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "zq_fuzz_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
