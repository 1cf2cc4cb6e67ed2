// zq-container run as a process: pack, list and extract round trips, help,
// and the exit codes and messages of bad command lines and bad files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/crc.hpp>
#include <boost/filesystem.hpp>

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include "zq_backends/zq_backend_tflite/zq_backend_test_models.h"
#include "zq_backends/zq_backend_tflite/zq_tflite_model_writer.h"
#include "zq_core/zq_container_writer.h"
#include "zq_core/zq_net_container.h"
#include "zq_serial_test_util.h"

namespace zq {
namespace {

// What one run of the tool left behind: out keeps every byte, so binary written to standard output
// can be compared exactly, while text serves the tests that search for printed lines.
struct ToolRun {
  int exitCode;
  std::string out;   // standard output, byte for byte
  std::string err;
  std::string text;  // out with text-mode line ends ("\r\n" on Windows) as "\n"
};

// On Windows each "\r\n" loses its '\r': erase leaves at on the '\n', so the next search starts
// after it, and "a\r\nb" becomes "a\nb"; on other platforms the text comes back unchanged.
std::string foldLineEnds(std::string text) {
#if defined(_WIN32)
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) {
    text.erase(at, 1);
  }
#endif
  return text;
}

// Quotes one word for the shell that std::system hands the command line to.
std::string quoted(const std::string &word) {
#if defined(_WIN32)
  return "\"" + word + "\"";
#else
  // Inside POSIX single quotes everything is literal except a single quote, which closes the
  // quote, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  std::string text = "'";
  for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + "'";
#endif
}

// Runs the tool with args in dir, capturing both output streams.
ToolRun runTool(const std::vector<std::string> &args) {
  // Both capture files sit in the scratch folder and every run overwrites them; runTool reads them
  // back before it returns.
  const std::string dir = test::scratchDir();
  std::string command = quoted(ZQ_CONTAINER_TOOL);
  for (const std::string &arg : args) command += " " + quoted(arg);
  const std::string out = dir + "/stdout.txt";
  const std::string err = dir + "/stderr.txt";
  // Standard output goes to a file, not a pipe, so what the tool writes with "-o -" can be read
  // back byte for byte.
  command += " > " + quoted(out) + " 2> " + quoted(err);
#if defined(_WIN32)
  // cmd /c drops the first and the last quote of a line that starts with
  // one; an outer pair keeps the quoting of the words intact.
  command = "\"" + command + "\"";
#endif
  // std::system returns a raw wait status on POSIX but the command's exit code on Windows, hence
  // the two ways of computing code below.
  int status = std::system(command.c_str());
#if defined(_WIN32)
  // cmd under Wine now and then fails to parse a line it ran a moment
  // before and answers 9009 ("not recognized as a command"); the tool's own
  // exit codes are 0 to 2, so 9009 always means the tool never started.
  for (int retry = 0; status == 9009 && retry < 3; ++retry) status = std::system(command.c_str());
  const int code = status;
#else
  // A tool killed by a signal is reported as 128 plus the signal number, as shells do, so a crash
  // can never pass for one of the tool's exit codes 0 to 2.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
  const std::string bytes = test::readFile(out);
  return ToolRun{code, bytes, test::readFile(err), foldLineEnds(bytes)};
}

// Deterministic bytes of any size: a linear congruential generator seeded with salt, each byte
// taken from the top eight bits of the state, so the same size and salt always give the same
// payload.
std::string binaryPayload(size_t size, unsigned salt) {
  std::string bytes(size, '\0');
  unsigned state = salt;
  for (char &c : bytes) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Computes the checksum the same way list does, with Boost's CRC-32, so the values parseList reads
// can be compared directly.
uint32_t crc32(const std::string &bytes) {
  boost::crc_32_type crc;
  crc.process_bytes(bytes.data(), bytes.size());
  return crc.checksum();
}

// Writes bytes to the scratch file for leaf and returns its path, ready to pass to the tool.
std::string inputFile(const std::string &leaf, const std::string &bytes) {
  const std::string path = test::scratchFile(leaf);
  test::writeFile(path, bytes);
  return path;
}

// One stream line of list as printed: the size, the CRC-32 and the key.
struct Listed {
  uint64_t size;
  uint32_t crc;
  std::string key;
};

// Reads the stream lines of list's output and stops at the first line starting with "model ",
// where the description of the model's tensors begins.
std::vector<Listed> parseList(const std::string &text) {
  std::vector<Listed> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model ", 0) == 0) break;  // the model's tensors follow the streams
    std::istringstream fields(line);
    Listed listed{};
    // A line is the size in decimal padded with spaces, two spaces, the CRC in hex, two spaces,
    // then the key; the two get calls drop the spaces after the CRC and getline keeps the rest, so
    // a key may hold spaces.
    fields >> listed.size >> std::hex >> listed.crc;
    fields.get();
    fields.get();
    std::getline(fields, listed.key);
    lines.push_back(listed);
  }
  return lines;
}

// Names tensors the dense network does not have, so it fits only where no model is packed or where
// a mismatch with the model is wanted.
const std::string kSpec = "{\"inputs\":[\"input_1\"],\"outputs\":[\"Identity\"],\"input_data_type\":\"FLOAT_32\"}";
// A network the engine can use, and a description naming its tensors.
const std::string kDenseSpec = "{\"inputs\":[\"input\"],\"outputs\":[\"dense\"],\"input_data_type\":\"FLOAT_32\"}";
// The default dense network: an input "input" of float32 [1,96,48,1] and an output "dense" of
// float32 [1,8], as the list and verify tests below expect.
std::string denseModel() { return tflite_writer::writeDenseNetwork(tflite_writer::DenseNetworkSpec()); }

TEST(ContainerToolTest, PackListExtractRoundTrip) {
  // Five streams that list and extract must carry intact: a model, a description, eight labels
  // (pack refuses a labels stream of another count), a zero-byte stream and three binary bytes.
  const std::map<std::string, std::string> streams = {
      {"tflite", denseModel()},
      {"tflite_spec", kDenseSpec},
      {"labels", "[\"background\",\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\"]"},
      {"empty", ""},
      {"custom", binaryPayload(3, 2)}};
  const std::string out = test::scratchFile("zq_audio.bin");
  ToolRun run = runTool({"pack", "-o", out, "--model", inputFile("model.tflite", streams.at("tflite")), "--spec",
                     inputFile("spec.json", streams.at("tflite_spec")), "--labels",
                     inputFile("labels.txt", streams.at("labels")), "empty=" + inputFile("empty", ""),
                     "custom=" + inputFile("file=with=equals.bin", streams.at("custom"))});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // With --spec given pack writes no note about a description of its own, so stderr stays empty.
  EXPECT_EQ(run.err, "");
  // "custom=FILE" splits at the first '=': the file name may hold more.
  run = runTool({"list", out});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Parsed from text, not out, so a Windows "\r" never ends up at the end of a key read by
  // getline.
  const std::vector<Listed> listed = parseList(run.text);
  // Pack stores streams in argument order (--model, --spec, --labels, then KEY=FILE words), and
  // list must show that order, not the sorted order of the map.
  const std::vector<std::string> order = {"tflite", "tflite_spec", "labels", "empty", "custom"};
  ASSERT_EQ(listed.size(), order.size()) << run.out;
  for (size_t i = 0; i < order.size(); ++i) {
    const std::string &bytes = streams.at(order[i]);
    EXPECT_EQ(listed[i].key, order[i]);
    EXPECT_EQ(listed[i].size, bytes.size()) << order[i];
    EXPECT_EQ(listed[i].crc, crc32(bytes)) << order[i];

    // A fresh file for each stream, so each comparison reads only what that extract wrote.
    const std::string extracted = test::scratchFile("extracted_" + std::to_string(i));
    run = runTool({"extract", out, order[i], "-o", extracted});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(test::readFile(extracted), bytes) << order[i];
  }
  // The engine's loader reads the same bytes.
  Container container;
  // Read back by the library, not by the tool, so the tool's list and extract cannot agree with
  // pack on bytes the engine would read differently.
  loadContainer(out, container);
  std::vector<char> model;
  readStream(container, "tflite", model);
  EXPECT_EQ(std::string(model.begin(), model.end()), streams.at("tflite"));
  const NetSpec spec(container, "tflite_spec");
  EXPECT_EQ(spec.inputs, std::vector<std::string>{"input"});
  // FLOAT_32 comes from the "input_data_type" field of kDenseSpec.
  EXPECT_EQ(spec.inputDataType, FLOAT_32);
}

TEST(ContainerToolTest, ListAndVerifyPrintTheModelsOwnTensors) {
  const std::string out = test::scratchFile("c.bin");
  writeContainer(out, {{"tflite", denseModel()}, {"tflite_spec", kDenseSpec}});
  for (const char *command : {"list", "verify"}) {
    const ToolRun run = runTool({command, out});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The two spaces after "input 0:" line the name up with "output 0:"; shape and type come from
    // the model bytes, not from the description.
    EXPECT_NE(run.text.find("model input 0:  \"input\" float32 [1,96,48,1]\n"), std::string::npos) << run.out;
    EXPECT_NE(run.text.find("model output 0: \"dense\" float32 [1,8]\n"), std::string::npos) << run.out;
  }
}

TEST(ContainerToolTest, VerifyNamesTheRealTensorsWhenTheDescriptionDoesNot) {
  const std::string out = test::scratchFile("c.bin");
  writeContainer(out, {{"tflite", denseModel()}, {"tflite_spec", kSpec}});
  // kSpec names "input_1" and "Identity"; verify must exit 1, name both wrong tensors on stdout
  // and then list the model's real ones.
  const ToolRun run = runTool({"verify", out});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("problem: the description \"tflite_spec\" does not fit the model: the input \"input_1\" is "
                         "not an input of the model; the output \"Identity\" is not a tensor of the model. The "
                         "model's inputs: \"input\" float32 [1,96,48,1]; its outputs: \"dense\" float32 [1,8]"),
            std::string::npos)
      << run.out;
  // The report must come from the name check; an "Assertion failed" text, which NetSpec gives for
  // a description it rejects by itself, would mean another path answered.
  EXPECT_EQ(run.out.find("Assertion failed"), std::string::npos) << run.out;
}

TEST(ContainerToolTest, PackWithoutSpecDescribesTheModelsFirstInputAndOutput) {
  const std::string out = test::scratchFile("zq_audio.bin");
  // With no --spec pack writes a description from the model's first input and output, says so on
  // stderr, and verify then accepts the container.
  ToolRun run = runTool({"pack", "-o", out, "--model", inputFile("model.tflite", denseModel())});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("the description names the model's first input \"input\" float32 [1,96,48,1]"),
            std::string::npos)
      << run.err;
  run = runTool({"verify", out});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("verdict: usable by the engine"), std::string::npos) << run.out;
}

TEST(ContainerToolTest, ExtractToStandardOutput) {
  const std::string out = test::scratchFile("c.bin");
  writeContainer(out, {{"tflite_spec", kSpec}});
  // "-o -" sends the stream alone to standard output, with no line end added, so out equals the
  // spec exactly.
  const ToolRun run = runTool({"extract", out, "tflite_spec", "-o", "-"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, kSpec);
}

TEST(ContainerToolTest, ExtractToStandardOutputKeepsLineEndBytes) {
  // A text-mode stdout on Windows would turn "\n" into "\r\n".
  const std::string out = test::scratchFile("c.bin");
  // A mix of lone '\n', a "\r\n" pair and a control byte, then 4096 pseudo-random bytes; out, not
  // text, must match them byte for byte.
  const std::string bytes = std::string("a\nb\r\nc\x1a\n", 8) + binaryPayload(4096, 7);
  writeContainer(out, {{"tflite", bytes}});
  const ToolRun run = runTool({"extract", out, "tflite", "-o", "-"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, bytes);
}

TEST(ContainerToolTest, ListPrintsUnprintableKeysEscaped) {
  const std::string out = test::scratchFile("c.bin");
  writeContainer(out, {{std::string("a\nb\\c\xFF", 6), "x"}});
  const ToolRun run = runTool({"list", out});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Traced from the key: the newline prints as \x0A, the backslash is doubled and the byte 0xFF
  // prints as \xFF, so the line ends in the escaped key.
  EXPECT_NE(run.text.find("a\\x0Ab\\\\c\\xFF\n"), std::string::npos) << run.out;
}

TEST(ContainerToolTest, PacksARealModel) {
  const boost::filesystem::path fixtures(ZQ_TFLITE_FIXTURES_DIR);
  // Skips instead of failing where the fixture folder, or a .tflite file inside it, is absent.
  if (!boost::filesystem::is_directory(fixtures)) GTEST_SKIP() << "no fixtures at " << fixtures;
  std::string model;
  // Takes the first .tflite file the directory iterator yields; that order is not sorted, so which
  // fixture is used can vary between systems.
  for (const auto &item : boost::filesystem::directory_iterator(fixtures)) {
    if (item.path().extension() == ".tflite") {
      model = item.path().string();
      break;
    }
  }
  if (model.empty()) GTEST_SKIP() << "no .tflite file in " << fixtures;
  const std::string out = test::scratchFile("zq_audio.bin");
  // Converter-made names do not follow any rule a user could guess: a wrong
  // description is refused with the real names, none gets the model's own.
  boost::filesystem::remove(out);
  ToolRun run = runTool({"pack", "-o", out, "--model", model, "--spec", inputFile("spec.json", kSpec)});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_NE(run.err.find("does not fit the model: the input \"input_1\" is not an input of the model"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("The model's inputs: \""), std::string::npos) << run.err;
  EXPECT_FALSE(boost::filesystem::exists(out));
  run = runTool({"pack", "-o", out, "--model", model});
  // A model without a named first input and output cannot get a generated description; that is a
  // property of the fixture, so the test skips.
  if (run.exitCode == 1 && run.err.find("no named first input and output") != std::string::npos) {
    GTEST_SKIP() << model << " has unnamed tensors";
  }
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string extracted = test::scratchFile("model.tflite");
  run = runTool({"extract", out, "tflite", "-o", extracted});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The extracted stream must equal the fixture file byte for byte.
  EXPECT_EQ(test::readFile(extracted), test::readFile(model));
  run = runTool({"list", out});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The input name is read from list's output and must be the one pack put into the generated
  // description.
  const size_t at = run.out.find("model input 0:  \"");
  ASSERT_NE(at, std::string::npos) << run.out;
  const size_t name_at = at + std::string("model input 0:  \"").size();
  // find('"', name_at) finds the closing quote, so the substring is the name between the quotes.
  const std::string input_name = run.out.substr(name_at, run.out.find('"', name_at) - name_at);
  Container container;
  loadContainer(out, container);
  const NetSpec spec(container, "tflite_spec");
  EXPECT_EQ(spec.inputs, std::vector<std::string>{input_name});
}

// A pack that fails leaves an existing OUT exactly as it was, and nothing
// else behind in OUT's folder (the temporary file is removed).
struct KeepsOutputCase {
  const char *name;
  std::vector<std::string> args;  // after "pack -o OUT"; "@spec", "@badspec", "@out", "@dotted" are replaced
  int exitCode;
  std::string message;
};

std::ostream &operator<<(std::ostream &out, const KeepsOutputCase &c) { return out << c.name; }

class ContainerToolPackKeepsOutputTest : public ::testing::TestWithParam<KeepsOutputCase> {};

// Each case runs pack -o OUT over an existing OUT in a folder of its own, then checks the exit
// code, the message, that OUT is unchanged and that only out.bin is left.
TEST_P(ContainerToolPackKeepsOutputTest, ExistingOutputSurvivesAFailedPack) {
  const KeepsOutputCase &c = GetParam();
  namespace fs = boost::filesystem;
  const fs::path folder = fs::path(test::scratchDir()) / "keep";
  // A fresh folder for each case, so the listing below sees only what this pack left.
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::string out = (folder / "out.bin").string();
  const std::string before = "an existing container that must survive";
  test::writeFile(out, before);
  const std::map<std::string, std::string> names = {
      {"@spec", inputFile("spec.json", kSpec)},
      {"@badspec", inputFile("bad.json", "{\"inputs\":[],\"outputs\":[\"o\"]}")},
      {"@out", out},
      {"@dotted", (folder / "." / "out.bin").string()}};
  std::vector<std::string> args = {"pack", "-o", out};
  // Each placeholder is replaced where it first occurs in the word, so "@spec.missing" becomes the
  // spec's path with ".missing" appended, a file that does not exist.
  for (const std::string &arg : c.args) {
    std::string word = arg;
    for (const auto &name : names) {
      const size_t at = word.find(name.first);
      if (at != std::string::npos) word.replace(at, name.first.size(), name.second);
    }
    args.push_back(word);
  }
  const ToolRun run = runTool(args);
  EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
  EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  EXPECT_EQ(test::readFile(out), before);
  std::vector<std::string> left;
  for (const auto &item : fs::directory_iterator(folder)) left.push_back(item.path().filename().string());
  // Nothing but out.bin: InvalidSpec fails in verifySpec after the temporary file has been
  // written, so this shows that file was removed.
  EXPECT_EQ(left, std::vector<std::string>{"out.bin"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContainerToolPackKeepsOutputTest,
    ::testing::Values(
        KeepsOutputCase{"InvalidSpec", {"--spec", "@badspec"}, 1, "is not a valid network description"},
        KeepsOutputCase{"OutputIsTheSpec", {"--spec", "@out"}, 2, "is also the input of the key tflite_spec"},
        // Named as such before the output is read as a model or as labels.
        KeepsOutputCase{"OutputIsTheModel", {"--model", "@out"}, 2, "is also the input of the key tflite"},
        KeepsOutputCase{"OutputIsTheLabels", {"--labels", "@out"}, 2, "is also the input of the key labels"},
        KeepsOutputCase{"OutputIsAStreamUnderAnotherSpelling", {"--spec", "@spec", "extra=@dotted"}, 2,
                        "is also the input of the key extra"},
        KeepsOutputCase{"MissingInput", {"--model", "@spec.missing"}, 1, "Can't open file: "}));

TEST(ContainerToolTest, PackReplacesAnExistingOutputAndFollowsALink) {
  namespace fs = boost::filesystem;
  // On POSIX a relative link link.bin points at zq_audio.bin; packing through it must replace
  // zq_audio.bin and leave the link a link.
  const fs::path folder = fs::path(test::scratchDir()) / "replace";
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::string out = (folder / "zq_audio.bin").string();
  test::writeFile(out, "old");
  std::vector<std::string> targets = {out};
  std::vector<std::string> expected = {"zq_audio.bin"};
#if !defined(_WIN32)
  const std::string link = (folder / "link.bin").string();
  fs::create_symlink(fs::path("zq_audio.bin"), fs::path(link));
  targets.push_back(link);
  // Inserted at the front because "link.bin" sorts before "zq_audio.bin", matching the sorted
  // listing below.
  expected.insert(expected.begin(), "link.bin");
#endif
  const std::string spec = inputFile("spec.json", kSpec);
  for (const std::string &target : targets) {
    const ToolRun run = runTool({"pack", "-o", target, "--spec", spec});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    Container container;
    // out is read on both passes: packing to the link must have changed the file the link points
    // at.
    loadContainer(out, container);
    EXPECT_TRUE(container.hasStream("tflite_spec")) << target;
  }
  std::vector<std::string> left;
  for (const auto &item : fs::directory_iterator(folder)) left.push_back(item.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, expected) << "the link stays a link and no temporary file is left";
}

TEST(ContainerToolTest, PackRefusesAnOutputThatIsNoRegularFile) {
  // The scratch folder exists and is a folder, so checkOutput refuses it with a zq::Exception,
  // exit 1, not with a usage error.
  const ToolRun run = runTool({"pack", "-o", test::scratchDir(), "--spec", inputFile("spec.json", kSpec)});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_NE(run.err.find("the output exists and is not a regular file"), std::string::npos) << run.err;
}

TEST(ContainerToolTest, HelpGoesToStandardOutput) {
  // Every spelling of help, alone or with a command before or after it, must print the usage on
  // stdout, exit 0 and write nothing to stderr.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"help"}, {"help", "pack"}, {"pack", "--help"},
        {"list", "-h"}, {"extract", "--help"}}) {
    const ToolRun run = runTool(args);
    EXPECT_EQ(run.exitCode, 0) << args[0];
    EXPECT_EQ(run.out.rfind("Usage: zq-container", 0), 0u) << run.out;
    EXPECT_EQ(run.err, "");
  }
}

// ---------------------------------------------------------------- failures

struct FailureCase {
  const char *name;
  std::vector<std::string> args;  // "@good", "@garbage", "@spec", "@badspec", "@out", "@missing" are replaced
  int exitCode;
  std::string message;  // expected on stderr
};

std::ostream &operator<<(std::ostream &out, const FailureCase &c) { return out << c.name; }

class ContainerToolFailureTest : public ::testing::TestWithParam<FailureCase> {};

// Each case starts from an absent out and a freshly written good container, then checks the exit
// code, the message and that nothing was written anywhere.
TEST_P(ContainerToolFailureTest, ExitsWithTheCodeAndSaysWhy) {
  const FailureCase &c = GetParam();
  const std::string good = test::scratchFile("good.bin");
  writeContainer(good, {{"tflite", "m"}});
  const std::string out = test::scratchFile("out.bin");
  // Removed so that any out found after the run can only have been made by the tool.
  boost::filesystem::remove(out);
  // @truncated keeps the first 50 bytes of good; @hugethreshold holds seven numbers but 1e400 lies
  // beyond the range of a double; @nestedthresholds opens 100000 arrays and closes none.
  const std::map<std::string, std::string> names = {
      {"@good", good},
      {"@garbage", inputFile("garbage.bin", "definitely not a container")},
      {"@truncated", inputFile("truncated.bin", test::readFile(good).substr(0, 50))},
      {"@spec", inputFile("spec.json", kSpec)},
      {"@badspec", inputFile("bad.json", "{\"inputs\":[],\"outputs\":[\"o\"]}")},
      {"@threelabels", inputFile("three.json", "[\"background\",\"a\",\"b\"]")},
      {"@numberlabel", inputFile("number.json", "[\"background\",1,\"b\",\"c\",\"d\",\"e\",\"f\",\"g\"]")},
      {"@out", out},
      {"@densemodel", inputFile("dense.tflite", denseModel())},
      {"@eightthresholds", inputFile("eight.json", "[0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5]")},
      {"@hugethreshold", inputFile("huge.json", "[0.5,0.5,0.5,0.5,0.5,0.5,1e400]")},
      {"@nestedthresholds", inputFile("nested.json", std::string(100000, '['))},
      {"@badmodelinfo", inputFile("info.json", "{\"sample_rate\": 16000}")},
      {"@twicelabels", inputFile("twice.json", "[\"background\",\"siren\",\"b\",\"c\",\"d\",\"e\",\"f\",\"SIREN\"]")},
      {"@equalslabel", inputFile("equals.json", "[\"background\",\"a=b\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\"]")},
      {"@nofolder", test::scratchDir() + "/no/such/folder/out.bin"},
      {"@missing", test::scratchDir() + "/missing.bin"}};
  std::vector<std::string> args;
  for (const std::string &arg : c.args) {
    // A word KEY=@name keeps "KEY=" and gets the path: "thresholds=@eightthresholds" becomes
    // "thresholds=" plus the path of eight.json, and "=@spec" becomes "=" plus a path, an empty
    // key. Words not in names, such as "tflite=" or "/dev/zero", pass unchanged.
    const size_t equals = arg.find('=');  // KEY=@name
    const std::string value = equals == std::string::npos ? arg : arg.substr(equals + 1);
    const std::string key = equals == std::string::npos ? "" : arg.substr(0, equals + 1);
    args.push_back(names.count(value) ? key + names.at(value) : arg);
  }
  const ToolRun run = runTool(args);
  EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
  EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  // Every message starts with the tool's name, and only usage errors (exit 2) must also point to
  // --help.
  EXPECT_EQ(run.err.rfind("zq-container: ", 0), 0u) << run.err;
  if (c.exitCode == 2) {
    EXPECT_NE(run.err.find("--help"), std::string::npos);
  }
  EXPECT_FALSE(boost::filesystem::exists(out)) << "no output is left behind";
  // 6 and 1 are the lengths of the key "tflite" and the stream "m" written into good; an unchanged
  // size shows that no case wrote over the container it read.
  EXPECT_EQ(test::readFile(good).size(), 48u + 6u + 1u) << "the container read is never written";
  // ExtractIntoAMissingFolder must refuse the folder, not create it, since extract calls
  // writeOutput with create_folder false.
  EXPECT_FALSE(boost::filesystem::exists(names.at("@nofolder"))) << "no folder is made";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContainerToolFailureTest,
    ::testing::Values(
        FailureCase{"NoCommand", {}, 2, "no command given"},
        FailureCase{"UnknownCommand", {"verify-all"}, 2, "unknown command verify-all"},
        FailureCase{"PackWithoutOutput", {"pack", "--spec", "@spec"}, 2, "pack needs an output"},
        FailureCase{"PackWithoutStreams", {"pack", "-o", "@out"}, 2, "pack needs at least one stream"},
        FailureCase{"PackOptionWithoutValue", {"pack", "-o", "@out", "--model"}, 2, "option --model needs a value"},
        FailureCase{"PackUnknownOption", {"pack", "-o", "@out", "--modle", "@spec"}, 2, "unknown option --modle"},
        FailureCase{"PackWordWithoutEquals", {"pack", "-o", "@out", "@spec"}, 2, "expected KEY=FILE"},
        FailureCase{"PackKeyWithoutFile", {"pack", "-o", "@out", "tflite="}, 2, "no file given for the key tflite"},
        FailureCase{"PackDuplicateKey", {"pack", "-o", "@out", "--spec", "@spec", "tflite_spec=@spec"}, 2,
                    "the key tflite_spec is given more than once"},
        FailureCase{"PackTwoOutputs", {"pack", "-o", "@out", "-o", "@out", "--spec", "@spec"}, 2,
                    "the output is given more than once"},
        FailureCase{"PackMissingInput", {"pack", "-o", "@out", "--model", "@missing"}, 1, "Can't open file: "},
        FailureCase{"PackInvalidSpec", {"pack", "-o", "@out", "--spec", "@badspec"}, 1,
                    "The stream \"tflite_spec\" is not a valid network description: Assertion failed: "
                    "inputs.size() != 0"},
        FailureCase{"PackSpecOfOtherNames", {"pack", "-o", "@out", "--model", "@densemodel", "--spec", "@spec"}, 1,
                    "the input \"input_1\" is not an input of the model; the output \"Identity\" is not a tensor "
                    "of the model. The model's inputs: \"input\" float32 [1,96,48,1]; its outputs: \"dense\""},
        FailureCase{"PackModelThatIsNoModel", {"pack", "-o", "@out", "--model", "@garbage"}, 1,
                    "The stream \"tflite\" is not a readable TensorFlow Lite model"},
        FailureCase{"PackSpecThatIsNoJson", {"pack", "-o", "@out", "--spec", "@garbage"}, 1, "JSON parse error: "},
        FailureCase{"PackLabelsThatAreNoJson", {"pack", "-o", "@out", "--labels", "@garbage"}, 1,
                    "the \"labels\" stream is not a JSON array"},
        FailureCase{"PackThreeLabels", {"pack", "-o", "@out", "--labels", "@threelabels"}, 1,
                    "the \"labels\" stream has 3 names, not 8"},
        FailureCase{"PackLabelThatIsANumber", {"pack", "-o", "@out", "--labels", "@numberlabel"}, 1,
                    "holds a value that is not a string"},
        FailureCase{"PackLabelNamedTwice", {"pack", "-o", "@out", "--labels", "@twicelabels"}, 1,
                    "twice.json: the \"labels\" stream names \"SIREN\" twice"},
        FailureCase{"PackLabelWithEquals", {"pack", "-o", "@out", "--labels", "@equalslabel"}, 1,
                    "the \"labels\" stream's name 1 holds '=' or ','"},
        FailureCase{"PackEightThresholds", {"pack", "-o", "@out", "thresholds=@eightthresholds"}, 1,
                    "eight.json: the \"thresholds\" stream is not a JSON array of seven numbers"},
        FailureCase{"PackThresholdTooLarge", {"pack", "-o", "@out", "thresholds=@hugethreshold"}, 1,
                    "the \"thresholds\" stream is not a JSON array of seven numbers"},
        FailureCase{"PackNestedThresholds", {"pack", "-o", "@out", "thresholds=@nestedthresholds"}, 1,
                    "the \"thresholds\" stream is not a JSON array of seven numbers"},
        FailureCase{"PackBrokenModelInfo", {"pack", "-o", "@out", "model_info=@badmodelinfo"}, 1,
                    "the \"model_info\" stream needs positive integers"},
        FailureCase{"PackEmptyKey", {"pack", "-o", "@out", "=@spec"}, 2, "no key given before the file"},
#if !defined(_WIN32)
        FailureCase{"PackLabelsFromADevice", {"pack", "-o", "@out", "--labels", "/dev/zero"}, 1,
                    "/dev/zero is not a regular file"},
        FailureCase{"PackStreamFromADevice", {"pack", "-o", "@out", "extra=/dev/urandom"}, 1,
                    "/dev/urandom is not a regular file"},
        FailureCase{"PackStreamFromAFolder", {"pack", "-o", "@out", "extra=/"}, 1, "is not a regular file"},
#endif
        FailureCase{"ExtractOverItsContainer", {"extract", "@good", "tflite", "-o", "@good"}, 2,
                    "is also the input of the container"},
        FailureCase{"ExtractIntoAMissingFolder", {"extract", "@good", "tflite", "-o", "@nofolder"}, 1,
                    "does not exist"},
        FailureCase{"ListNothing", {"list"}, 2, "list needs exactly one container FILE"},
        FailureCase{"ListTwoFiles", {"list", "@good", "@good"}, 2, "list needs exactly one container FILE"},
        FailureCase{"ListMissingFile", {"list", "@missing"}, 1, "Can't open file: "},
        FailureCase{"ListGarbage", {"list", "@garbage"}, 1, "garbage.bin: Error while reading."},
        FailureCase{"ListTruncated", {"list", "@truncated"}, 1, "truncated.bin: Error while reading."},
        FailureCase{"ExtractMissingKey", {"extract", "@good", "TFLITE", "-o", "@out"}, 1,
                    "The container has no stream with the key TFLITE."},
        FailureCase{"ExtractWithoutOutput", {"extract", "@good", "tflite"}, 2, "extract needs an output"},
        FailureCase{"ExtractWithoutKey", {"extract", "@good", "-o", "@out"}, 2, "extract needs a container FILE and a KEY"},
        FailureCase{"ExtractFromGarbage", {"extract", "@garbage", "tflite", "-o", "@out"}, 1,
                    "garbage.bin: Error while reading."},
        FailureCase{"VerifyGarbage", {"verify", "@garbage"}, 1, "garbage.bin: Error while reading."},
        FailureCase{"VerifyMissingFile", {"verify", "@missing"}, 1, "Can't open file: "}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return info.param.name; });

// verify: networks the engine can and cannot use, through the real backend.
struct VerifyCase {
  const char *name;
  int units;                  // scores of the first output
  bool uint8Input;            // a quantised input instead of float32
  std::string labels;         // the "labels" stream, empty for none
  std::string tflite;         // raw model bytes instead of a generated network
  int exitCode;
  std::string expected;       // on stdout (or stderr for exit 1 without a verdict)
  std::vector<ContainerEntry> extra = {};  // more streams
};

std::ostream &operator<<(std::ostream &out, const VerifyCase &c) { return out << c.name; }

class ContainerToolVerifyTest : public ::testing::TestWithParam<VerifyCase> {};

const char kEightLabels[] = "[\"background\",\"alarm\",\"siren\",\"glass\",\"bang\",\"dog\",\"scream\",\"speech\"]";

// A network that scores every input NaN (its bias is NaN).
std::string nanScoresModel() {
  tflite_writer::DenseNetworkSpec spec;
  // Eight bias values, one for each unit of the default eight-unit output, so all eight scores
  // come out NaN.
  spec.bias.assign(8, std::nanf(""));
  return tflite_writer::writeDenseNetwork(spec);
}

std::string verifyModel(const VerifyCase &c) {
  if (!c.tflite.empty()) return c.tflite;
  if (!c.uint8Input) {
    tflite_writer::DenseNetworkSpec spec;
    spec.units = c.units;
    return tflite_writer::writeDenseNetwork(spec);
  }
  // The uint8 network only reshapes its input into an output of the same shape, both quantised
  // with scale 1 and zero point 0.
  tflite_writer::ModelWriter writer;
  int input = writer.addTensor("input", tflite_writer::ElementType::UINT8, {1, 96, 48, 1});
  writer.setQuantization(input, 1.0f, 0);
  int output = writer.addTensor("dense", tflite_writer::ElementType::UINT8, {1, 96, 48, 1});
  writer.setQuantization(output, 1.0f, 0);
  writer.addReshape(input, -1, output, {1, 96, 48, 1});
  writer.setInputs({input});
  writer.setOutputs({output});
  return writer.finish();
}

TEST_P(ContainerToolVerifyTest, TellsWhetherTheEngineCanUseTheNetwork) {
  const VerifyCase &c = GetParam();
  const std::string path = test::scratchFile("verify.bin");
  // The description names the generated tensors and gives no "input_data_type".
  std::vector<ContainerEntry> entries = {{"tflite", verifyModel(c)},
                                         {"tflite_spec", "{\"inputs\":[\"input\"],\"outputs\":[\"dense\"]}"}};
  // Labels are added only when the case gives some, so an empty string means no labels stream at
  // all, not an empty one.
  if (!c.labels.empty()) entries.push_back({"labels", c.labels});
  entries.insert(entries.end(), c.extra.begin(), c.extra.end());
  writeContainer(path, entries);
  const ToolRun run = runTool({"verify", path});
  EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
  // Searched in stdout and stderr together: a verdict and its problems go to stdout, while a
  // failure without a verdict goes to stderr.
  EXPECT_NE((run.out + run.err).find(c.expected), std::string::npos) << run.out << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContainerToolVerifyTest,
    ::testing::Values(
        VerifyCase{"Usable", 8, false, kEightLabels, "", 0, "verdict: usable by the engine"},
        VerifyCase{"UsableWithoutLabels", 8, false, "", "", 0, "output 0: \"dense\"  FLOAT_32 [1,8] OTHER, 8 values"},
        VerifyCase{"ListsTheInput", 8, false, "", "", 0, "input 0:  \"input\"  FLOAT_32 [1,96,48,1] NHWC, 4608 values"},
        VerifyCase{"FourScores", 4, false, "", "", 1, "problem: the first output holds 4 scores, not 8"},
        VerifyCase{"QuantisedInput", 8, true, "", "", 1, "verdict: NOT usable by the engine"},
        VerifyCase{"SevenLabels", 8, false, "[\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\"]", "", 1, "has 7 names, not 8"},
        VerifyCase{"LabelsNotJson", 8, false, "background, alarm", "", 1, "is not a JSON array"},
        VerifyCase{"NotAModel", 8, false, "", "garbage bytes, no flatbuffer", 1,
                   "problem: the \"tflite\" stream is not a readable TensorFlow Lite model"},
        VerifyCase{"RunFails", 8, false, "", testing_util::failingRunNetwork(std::vector<float>(8, 0.0f)), 1,
                   "problem: running the network failed: The network failed to run."},
        VerifyCase{"NaNScores", 8, false, "", nanScoresModel(), 1, "gave 8 scores that are NaN or infinite"},
        VerifyCase{"LabelNamedTwice", 8, false,
                   "[\"background\",\"alarm\",\"alarm\",\"glass\",\"bang\",\"dog\",\"scream\",\"speech\"]", "",
                   1, "problem: the \"labels\" stream names \"alarm\" twice"},
        VerifyCase{"LabelWithAnEscape", 8, false,
                   "[\"background\",\"al\\u001barm\",\"b\",\"glass\",\"bang\",\"dog\",\"scream\",\"speech\"]", "",
                   1, "labels:  background, al\\x1Barm, b"},
        VerifyCase{"EightThresholds", 8, false, "", "", 1,
                   "problem: the \"thresholds\" stream is not a JSON array of seven numbers",
                   {{"thresholds", "[0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5]"}}},
        VerifyCase{"NestedThresholds", 8, false, "", "", 1, "the \"thresholds\" stream is not a JSON array",
                   {{"thresholds", std::string(100000, '[')}}},
        VerifyCase{"BrokenModelInfo", 8, false, "", "", 1, "problem: the \"model_info\" stream",
                   {{"model_info", "{\"sample_rate\": 0, \"frame_ms\": 40}"}}},
        VerifyCase{"GoodOptionalStreams", 8, false, kEightLabels, "", 0, "verdict: usable by the engine",
                   {{"thresholds", "[0.5,0.5,0.5,0.5,0.5,0.5,0.5]"},
                    {"model_info", "{\"sample_rate\": 16000, \"frame_ms\": 40}"}}}));

TEST(ContainerToolTest, VerifyNamesTheMissingNetworkStream) {
  const std::string path = test::scratchFile("nonet.bin");
  // A description and labels but no network: verify still prints a problem and a verdict on
  // stdout, and exits 1.
  writeContainer(path, {{"tflite_spec", kDenseSpec}, {"labels", kEightLabels}});
  const ToolRun run = runTool({"verify", path});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_NE(run.out.find("problem: the container has no \"tflite\" stream"), std::string::npos) << run.out << run.err;
  EXPECT_NE(run.out.find("verdict: NOT usable by the engine"), std::string::npos) << run.out;
}

#if !defined(_WIN32)
// A write that fails half-way (here a file size limit, as a full disk would)
// names the output and the system's reason, leaves an existing output as it
// was and no temporary file behind.
TEST(ContainerToolTest, AFailedWriteNamesTheFileAndTheReasonAndKeepsTheOutput) {
  namespace fs = boost::filesystem;
  const fs::path folder = fs::path(test::scratchDir()) / "full";
  fs::remove_all(folder);
  fs::create_directories(folder);
  // 200000 bytes, far more than the file size limit set below allows, so the write fails part way.
  const std::string big = binaryPayload(200000, 3);
  const std::string container = test::scratchFile("big.bin");
  writeContainer(container, {{"tflite", big}});
  const std::string stream = inputFile("big.stream", big);
  const std::string out = (folder / "out.bin").string();
  const std::string before = "an existing file that must survive";
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"extract", container, "tflite", "-o", out},
        std::vector<std::string>{"pack", "-o", out, "extra=" + stream}}) {
    // Rewritten before each command, so each pass checks its own run against the same content.
    test::writeFile(out, before);
    // SIGXFSZ ignored: the write past the limit fails with EFBIG instead.
    std::string command = "trap '' XFSZ; ulimit -f 64; " + quoted(ZQ_CONTAINER_TOOL);
    for (const std::string &arg : args) command += " " + quoted(arg);
    // Only stderr is captured; the extracted stream is meant for out, not stdout.
    command += " 2> " + quoted(test::scratchFile("err.txt"));
    const int status = std::system(command.c_str());
    // The tool must exit by itself: with the signal ignored it sees the failed write and exits 1.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << args[0];
    const std::string err = test::readFile(test::scratchFile("err.txt"));
    // The message names out, not the temporary file, because writeOutput rethrows a failed write
    // prefixed with the output's name.
    EXPECT_NE(err.find(out + ": Can't write "), std::string::npos) << err;
    EXPECT_NE(err.find(std::strerror(EFBIG)), std::string::npos) << err;
    EXPECT_EQ(test::readFile(out), before) << args[0];
    std::vector<std::string> left;
    for (const auto &item : fs::directory_iterator(folder)) left.push_back(item.path().filename().string());
    // Only out.bin remains: the partial temporary file was removed after the failed write.
    EXPECT_EQ(left, std::vector<std::string>{"out.bin"}) << args[0];
  }
}
#endif

}  // namespace
}  // namespace zq
