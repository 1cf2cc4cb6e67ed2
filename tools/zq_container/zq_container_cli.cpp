/*
 * Shared helpers of the zq-container subcommands: the usage texts, help detection, container
 * loading, bounded whole-file reads, binary writes to standard output and printable keys.
 * loadContainerFile and readWholeFile report failures as zq::Exception with the path in the
 * message, and writeStandardOutput raises one on a failed write. The subcommands call these
 * helpers; they keep no state between calls.
 */
#include "zq_container_cli.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "zq_core/zq_exception.h"
#include "zq_core/zq_file_binary_stream.h"
#include "zq_core/zq_net_container.h"

namespace zq {
namespace cli {

// Matches the name exactly; an empty, unknown or differently spelt name falls through to the text
// of the whole tool.
const char *usageText(const std::string &command) {
  if (command == "pack") {
    return "Usage: zq-container pack -o OUT [--model FILE] [--spec FILE] [--labels FILE] [KEY=FILE ...]\n"
           "\n"
           "Writes the container OUT holding one stream per FILE, in the order given.\n"
           "  -o, --output OUT  the container file to write (its folder is created); never\n"
           "                    one of the inputs\n"
           "  --model FILE      the TensorFlow Lite model, stored under the key \"tflite\"\n"
           "  --spec FILE       its JSON description, stored under \"tflite_spec\"\n"
           "  --labels FILE     the class labels (a JSON array of 8 names), stored under \"labels\"\n"
           "  KEY=FILE          any other stream: everything before the first '=' is the\n"
           "                    key, which must not be empty\n"
           "Every FILE must be a regular file; the container may hold at most 4096\n"
           "streams and 256 MiB, as the engine loads no more. The optional streams\n"
           "\"labels\", \"model_info\" and \"thresholds\" must follow their rules (see\n"
           "README), since every host refuses a model whose stream breaks them.\n"
           "The written file is read back and compared; a \"tflite_spec\" stream must be a\n"
           "valid network description (an object with non-empty \"inputs\" and \"outputs\")\n"
           "naming the model's own inputs and tensors: pack refuses other names and lists the\n"
           "real ones. Without --spec, the description is written from the model's first\n"
           "input and first output.\n";
  }
  if (command == "list") {
    return "Usage: zq-container list FILE\n"
           "\n"
           "Prints one line per stream of the container FILE, in file order: its size in\n"
           "bytes, its CRC-32 (as zlib and PNG compute it) in hexadecimal, and its key;\n"
           "then the inputs and outputs of the model in the \"tflite\" stream (name, type,\n"
           "shape) as the model itself names them.\n";
  }
  if (command == "extract") {
    return "Usage: zq-container extract FILE KEY -o OUT\n"
           "\n"
           "Writes the stream KEY of the container FILE to OUT (\"-\" for standard output).\n"
           "OUT is replaced only once complete; its folder must exist, and it must not\n"
           "be FILE itself.\n";
  }
  if (command == "verify") {
    return "Usage: zq-container verify FILE\n"
           "\n"
           "Prints the model's own inputs and outputs (name, type, shape), checks that the\n"
           "description names them, loads the network of the container FILE as the engine\n"
           "does, prints its inputs\n"
           "and outputs, runs it once, and tells whether the engine can use it: a\n"
           "\"tflite\" stream, a float32 first input with room for 96 x 48 values, a\n"
           "float32 first output of 8 finite scores, and, when present, \"labels\",\n"
           "\"model_info\" and \"thresholds\" streams that follow their rules. Exit code 0\n"
           "when usable.\n";
  }
  return "Usage: zq-container COMMAND [ARGS]\n"
         "\n"
         "Packs, lists, extracts and verifies model container files (zq_audio.bin).\n"
         "\n"
         "Commands:\n"
         "  pack -o OUT [--model FILE] [--spec FILE] [--labels FILE] [KEY=FILE ...]\n"
         "  list FILE\n"
         "  extract FILE KEY -o OUT\n"
         "  verify FILE\n"
         "\n"
         "'zq-container COMMAND --help' describes one command.\n"
         "Exit codes: 0 success, 1 file or format error, 2 usage error.\n";
}

// Scans every word, so a help flag anywhere wins, even where another option expects a file name.
bool wantsHelp(const std::vector<std::string> &args) {
  for (const std::string &arg : args) {
    if (arg == "-h" || arg == "--help") return true;
  }
  return false;
}

void loadContainerFile(const std::string &path, Container *p_container) {
  try {
    loadContainer(path, *p_container);
  } catch (const Exception &e) {
    // An open failure ("Can't open file: %s.") names the file already.
    if (e.code() == ZQ_STATUS_OPEN_ERROR) throw;
    // Any other failure is raised again with its code unchanged, and the message becomes "path:
    // original message". An open failure is passed through as it is, since its message already
    // names the file.
    throw Exception(nullptr, e.code(), "zq::cli::loadContainerFile", __FILE__, __LINE__, "%s: %s",
                    path.c_str(), e.what());
  }
}

// Checks the size reported on opening, then reads in 64 KiB chunks until a read returns less than
// a full chunk. With max_bytes 100000, a 70000-byte file reads 65536 and then 4464 bytes and
// stops.
std::string readWholeFile(const std::string &path, uint64_t max_bytes) {
  FileStream file;
  uint64_t size = 0;
  file.openRegularFile(path, &size);
  auto tooLarge = [&](uint64_t bytes) {
    return Exception(nullptr, ZQ_STATUS_OUT_OF_RANGE, "zq::cli::readWholeFile", __FILE__, __LINE__,
                     "%s holds %llu bytes, more than the %llu allowed.", path.c_str(),
                     static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(max_bytes));
  };
  // Refuses an oversized file before reading any of it.
  if (size > max_bytes) throw tooLarge(size);
  std::string bytes;
  // Reserves only after the size check, so a huge reported size never triggers a large allocation.
  bytes.reserve(static_cast<size_t>(size));
  char chunk[65536];
  for (;;) {
    const uint64_t count = file.read(chunk, sizeof chunk);
    bytes.append(chunk, static_cast<size_t>(count));
    // Checked after each append, because the file may grow while it is read; the message then
    // gives the count read so far.
    if (bytes.size() > max_bytes) throw tooLarge(bytes.size());
    // A size that is an exact multiple of 65536 needs one more read, and its short count ends the
    // loop.
    if (count < sizeof chunk) break;
  }
  file.close();
  return bytes;
}

void writeStandardOutput(const std::string &bytes) {
#if defined(_WIN32)
  // Binary mode stops Windows from translating newline bytes in the extracted stream.
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  // The flush is part of the test, so a write error held in stdout's buffer is reported here and
  // not lost at exit.
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) {
    throw Exception(nullptr, ZQ_STATUS_WRITE_ERROR, "zq::cli::writeStandardOutput", __FILE__, __LINE__,
                    "Error while writing to standard output: %s.", std::strerror(errno));
  }
}

// Backslashes are doubled, so every \x in the output starts an escape. For example, the key a\b
// followed by a newline byte prints as a\\b\x0A.
std::string printableKey(const std::string &key) {
  std::string text;
  for (unsigned char c : key) {
    if (c == '\\') {
      text += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      text += static_cast<char>(c);
    } else {
      // Holds the four characters of \xNN plus the terminating null.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      text += escaped;
    }
  }
  return text;
}

}  // namespace cli
}  // namespace zq
