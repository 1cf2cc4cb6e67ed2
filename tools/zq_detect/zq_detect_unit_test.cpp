/*
 * Checks zq-detect's parts one at a time with GoogleTest: option parsing, planning and checking
 * picture paths, writing the timeline picture and bounding its window, the record writers in JSON
 * lines, CSV and text, the level trace, reading audio files and raw PCM, and the threshold sweep.
 * Helpers build an argv, send records through a writer into a temporary stream and split what it
 * wrote into lines, and synthesise WAV files with libsndfile and heard recordings as arrays of
 * class probabilities. Tests that need POSIX links, FIFOs, permissions or /dev/full are built only
 * off Windows, and each recreates its own folder under the test temp dir before it starts.
 */
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "audio_source.h"
#include "engine_support.h"
#include "event_writer.h"
#include "options.h"
#include "output_text.h"
#include "threshold_sweep.h"
#include "timeline_plot.h"
#include "zq_incident_record.h"

namespace zq_detect {
namespace {

// Builds a C-style argv with the tool's name first, as parseOptions expects from main. The name is
// a static char array and each argument is &a[0] of the by-value copy, because argv needs writable
// char pointers; they stay valid only while this call runs.
bool parseArgs(std::vector<std::string> args, Options *p_options, std::string *p_error) {
  std::vector<char *> argv;
  static char name[] = "zq-detect";
  argv.push_back(name);
  for (std::string &a : args) argv.push_back(&a[0]);
  return parseOptions(static_cast<int>(argv.size()), argv.data(), p_options, p_error);
}

// Mixes the "--opt value" and "--opt=value" forms and includes "-" as an input; the plot path
// keeps the upper-case extension exactly as given.
TEST(Options, ParsesEveryOption) {
  Options o;
  std::string error;
  ASSERT_TRUE(parseArgs({"--model-folder", "m", "--rate=32000", "--frame-ms", "50", "--format", "csv", "--frames",
                         "--quiet", "--plot", "x.SVG", "--thresholds", "siren=0.5, 3=0.25", "--merge-gap", "2.5",
                         "--open-events", "--summary", "--scores", "a.wav", "-"},
                        &o, &error))
      << error;
  EXPECT_EQ(*o.modelFolder, "m");
  EXPECT_EQ(*o.rate, 32000);
  EXPECT_EQ(*o.frameMs, 50);
  EXPECT_EQ(o.format, OutputFormat::kCsv);
  EXPECT_TRUE(o.frames);
  EXPECT_FALSE(o.allFrames);
  EXPECT_TRUE(o.quiet);
  EXPECT_EQ(*o.plotPath, "x.SVG");
  EXPECT_EQ(*o.thresholds, "siren=0.5, 3=0.25");  // parsed once the model's labels are known
  EXPECT_DOUBLE_EQ(o.mergeGap, 2.5);
  EXPECT_TRUE(o.openEvents);
  EXPECT_TRUE(o.summary);
  EXPECT_TRUE(o.scores);
  EXPECT_EQ(o.inputs, (std::vector<std::string>{"a.wav", "-"}));
}

// With no --rate, --frame-ms or --thresholds those optionals stay empty, and the merge gap takes
// its default of 1.0 s.
TEST(Options, DefaultsLeaveTheConfigurationToTheModel) {
  Options o;
  std::string error;
  ASSERT_TRUE(parseArgs({"--all-frames", "a.wav"}, &o, &error)) << error;
  EXPECT_FALSE(o.rate.has_value());
  EXPECT_FALSE(o.frameMs.has_value());
  EXPECT_FALSE(o.thresholds.has_value());
  EXPECT_TRUE(o.frames);  // --all-frames implies per-frame records
  EXPECT_TRUE(o.allFrames);
  EXPECT_DOUBLE_EQ(o.mergeGap, 1.0);
}

// A command line that parseOptions must refuse, together with a piece of text its error message
// has to contain.
struct BadArgs {
  std::vector<std::string> args;
  const char *message;
};

class OptionsRejects : public ::testing::TestWithParam<BadArgs> {};

// Only a substring is required, so the wording around the key phrase can change without breaking
// the table.
TEST_P(OptionsRejects, WithAnExplanation) {
  Options o;
  std::string error;
  EXPECT_FALSE(parseArgs(GetParam().args, &o, &error));
  EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
}

// The merge-gap rows cover a negative value, NaN, a value too large and one beyond double's range.
// "16000.5" shows that a rate must be a whole number, and "-" given twice shows that standard
// input can be read only once.
INSTANTIATE_TEST_SUITE_P(
    Usage, OptionsRejects,
    ::testing::Values(BadArgs{{}, "no input given"}, BadArgs{{"--rate"}, "--rate needs a value"},
                      BadArgs{{"--rate", "fast", "a"}, "--rate (a sample rate in Hz): 'fast' is not a number"},
                      BadArgs{{"--frame-ms", "0", "a"}, "--frame-ms (a frame length in ms): '0' is not between 1 and"},
                      BadArgs{{"--frame-ms", "40x", "a"}, "'40x' is not a number"},
                      BadArgs{{"--format", "xml", "a"}, "jsonl, csv or text"},
                      BadArgs{{"--merge-gap", "-1", "a"}, "--merge-gap"},
                      BadArgs{{"--merge-gap", "nan", "a"}, "--merge-gap"},
                      BadArgs{{"--merge-gap", "1e9", "a"}, "--merge-gap"},
                      BadArgs{{"--merge-gap", "1e309", "a"}, "'1e309' is out of range"},
                      BadArgs{{"--rate", "16000.5", "a"}, "not a whole number"},
                      BadArgs{{"--plot=", "a"}, "--plot needs"},
                      BadArgs{{"-", "-"}, "only once"}, BadArgs{{"--frobnicate", "a"}, "unknown option"}));

// An empty paths means plotPathsFor must refuse and message must appear in its reason; otherwise
// message is not used.
struct PlotCase {
  std::string plot;
  std::vector<std::string> inputs;
  std::vector<std::string> paths;  // empty: refused
  const char *message;
};

class PlotPaths : public ::testing::TestWithParam<PlotCase> {};

TEST_P(PlotPaths, OnePicturePerInputOrAReason) {
  std::vector<std::string> paths;
  const std::string problem = plotPathsFor(GetParam().plot, GetParam().inputs, &paths);
  if (GetParam().paths.empty()) {
    EXPECT_NE(problem.find(GetParam().message), std::string::npos) << problem;
  } else {
    EXPECT_EQ(problem, "");
    EXPECT_EQ(paths, GetParam().paths);
  }
}

// One input takes the path as it stands. Several inputs need a folder ending in '/', where names
// lose their folder and extension and "-" becomes stdin, or a {name} pattern that must still end
// in .png or .svg. x/a.wav and y/a.wav would both map to out/a.png.
INSTANTIATE_TEST_SUITE_P(
    Table, PlotPaths,
    ::testing::Values(PlotCase{"t.png", {"a.wav"}, {"t.png"}, ""},
                      PlotCase{"t.gif", {"a.wav"}, {}, "must end in .png or .svg"},
                      PlotCase{"t.png", {"a.wav", "b.wav"}, {}, "a folder (one picture per input) or a pattern"},
                      PlotCase{"out/", {"x/a.wav", "b.flac", "-"}, {"out/a.png", "out/b.png", "out/stdin.png"}, ""},
                      PlotCase{"p/{name}-t.svg", {"a.wav", "c/b.wav"}, {"p/a-t.svg", "p/b-t.svg"}, ""},
                      PlotCase{"p/{name}.txt", {"a.wav", "b.wav"}, {}, "must end in .png or .svg"},
                      PlotCase{"out/", {"x/a.wav", "y/a.wav"}, {}, "would both be drawn to out/a.png"}));

// TempDir ends in a separator. Dropping it shows that an existing folder is recognised without the
// trailing '/', and the file name is still joined with a separator.
TEST(PlotPaths, ExistingFolderTakesOnePicturePerInput) {
  std::vector<std::string> paths;
  const std::string folder = ::testing::TempDir();
  ASSERT_EQ(plotPathsFor(folder.substr(0, folder.size() - 1), {"a.wav", "b.wav"}, &paths), "");
  EXPECT_EQ(paths[1], folder + "b.png");
}

#if !defined(_WIN32)
// lstat looks at the link itself, so a dangling symbolic link still counts as existing.
bool exists(const std::string &path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// The check before any work creates nothing, not even through a link, and
// refuses what a picture must not replace.
TEST(PlotPaths, CheckedWithoutCreatingAnything) {
  // Starts from an empty folder on every run, because links or a FIFO left by an earlier run would
  // make symlink and mkfifo fail.
  const std::string dir = ::testing::TempDir() + "plot-check/";
  std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str());
  // A new name in a writable folder passes, and the check must not leave a probe file behind.
  EXPECT_EQ(checkPlotPath(dir + "new.png", {"a.wav"}), "");
  EXPECT_FALSE(exists(dir + "new.png")) << "the check left a file behind";
  // The link points to a file that does not exist; the check must refuse it without creating the
  // target and without removing the link.
  ASSERT_EQ(symlink("missing-target.png", (dir + "dangling.png").c_str()), 0);
  EXPECT_NE(checkPlotPath(dir + "dangling.png", {"a.wav"}).find("is a symbolic link whose target cannot be used"),
            std::string::npos);
  EXPECT_TRUE(exists(dir + "dangling.png")) << "the link was removed";
  EXPECT_FALSE(exists(dir + "missing-target.png")) << "a file was created at the link's target";
  // The reason carries the system's error text for a folder that does not exist.
  EXPECT_NE(checkPlotPath("/nonexistent-folder/x.png", {}).find("No such file"), std::string::npos);
  EXPECT_NE(checkPlotPath(dir, {}).find("is a folder"), std::string::npos);
  // A FIFO is refused by its type; opening it for writing would wait for a reader to appear.
  const std::string fifo = dir + "fifo.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_NE(checkPlotPath(fifo, {}).find("is not a regular file"), std::string::npos);  // and does not block
  // An input, under its own name, through a link or a second hard link.
  std::FILE *p_input = std::fopen((dir + "in.svg").c_str(), "w");
  ASSERT_NE(p_input, nullptr);
  std::fclose(p_input);
  ASSERT_EQ(symlink("in.svg", (dir + "link.svg").c_str()), 0);
  // hard.svg is a second name for the same file as in.svg, so comparing names alone would not
  // catch it.
  ASSERT_EQ(link((dir + "in.svg").c_str(), (dir + "hard.svg").c_str()), 0);
  for (const char *name : {"in.svg", "link.svg", "hard.svg"}) {
    EXPECT_NE(checkPlotPath(dir + name, {"x.wav", dir + "in.svg"}).find("the picture would overwrite it"),
              std::string::npos)
        << name;
  }
  // "-" stands for standard input and not a file, so it cannot collide with the picture path.
  EXPECT_EQ(checkPlotPath(dir + "in.svg", {"x.wav", "-"}), "");
}

// Reads the whole file in binary mode; a file that cannot be opened gives an empty string.
std::string fileText(const std::string &path) {
  std::string text;
  std::FILE *p_file = std::fopen(path.c_str(), "rb");
  if (p_file == nullptr) return text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p_file)) > 0) text.append(buffer, n);
  std::fclose(p_file);
  return text;
}

// A 100-frame timeline, frames 0..99, with one loud frame at 50. Besides the classified analysis
// at frame 74 there is a second at frame 110; the 11 padded frames, 100..110, reach it.
TimelineData smallTimeline() {
  TimelineData data;
  data.title = std::string("caf\xe9 \x01.wav");  // not UTF-8, and a control character
  // The last label is split into two literals so that "ech" is not read as more hex digits of the
  // \xff escape; the invalid byte tests that labels draw as well as titles.
  data.labels = {"background", "alarm", "siren", "glass", "bang", "dog", "scream", "spe\xff" "ech"};
  for (int i = 0; i < 100; ++i) data.addFrame(i == 50 ? 20000.0f : 30.0f, 25.0f);
  FrameRecord analysis;
  analysis.frameIndex = 74;
  analysis.level = 3;
  analysis.event = EventKind::kClassified;
  analysis.classIndex = 7;
  analysis.confidence = 0.97f;
  analysis.scores.present = true;
  analysis.scores.topClass = 7;
  analysis.scores.topProbability = 0.97f;
  data.addEvent(analysis);
  analysis.frameIndex = 110;  // completed with quiet frames after the end
  data.addEvent(analysis);
  data.paddedFrames = 11;
  return data;
}

// Pictures replace their file whole, through a link, keeping no temporary
// file; odd names and labels draw.
TEST(TimelinePlot, WritesThroughATemporaryFileBesideTheTarget) {
  const std::string dir = ::testing::TempDir() + "plot-write/";
  std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "/real'").c_str());
  const TimelineData data = smallTimeline();
  // SVG is text, so finding "<svg" shows that a picture was written.
  writeTimelinePlot(data, dir + "t.svg");
  EXPECT_NE(fileText(dir + "t.svg").find("<svg"), std::string::npos);
  // link.png points into real/, where an old file already exists; writing through the link must
  // replace that file and leave the link in place.
  ASSERT_EQ(symlink("real/target.png", (dir + "link.png").c_str()), 0);
  std::FILE *p_old = std::fopen((dir + "real/target.png").c_str(), "w");
  ASSERT_NE(p_old, nullptr);
  std::fputs("old", p_old);
  std::fclose(p_old);
  writeTimelinePlot(data, dir + "link.png");
  struct stat info;
  ASSERT_EQ(lstat((dir + "link.png").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link was replaced";
  // A PNG file starts with one byte and then "PNG", so characters 1..3 show that the old text
  // "old" was replaced.
  EXPECT_EQ(fileText(dir + "real/target.png").substr(1, 3), "PNG");
  // Nothing but the pictures is left.
  const std::string listing = dir + "listing";
  // ls -A also shows dot files, so a leftover temporary file whose name contains ".zq-detect-plot"
  // would appear in the listing.
  std::system(("ls -A '" + dir + "' '" + dir + "real' > '" + listing + "'").c_str());
  EXPECT_EQ(fileText(listing).find(".zq-detect-plot"), std::string::npos) << fileText(listing);
  // A write that fails leaves the old picture and no temporary file.
  if (::geteuid() != 0) {
    // Mode 0500 takes write permission away from real/, so no new file can be created beside the
    // target and the write must throw.
    ASSERT_EQ(chmod((dir + "real").c_str(), 0500), 0);
    EXPECT_THROW(writeTimelinePlot(data, dir + "real/target.png"), std::runtime_error);
    // Gives write permission back so that the rm -rf of the next run can empty the folder.
    chmod((dir + "real").c_str(), 0700);
    EXPECT_EQ(fileText(dir + "real/target.png").substr(1, 3), "PNG");
  }
}
#endif

// A live stream's picture keeps only its latest stretch.
TEST(TimelinePlot, TheWindowIsBounded) {
  TimelineData data;
  data.maxFrames = 1000;
  FrameRecord loud;
  loud.event = EventKind::kLoud;
  // 100000 frames, each with its own loud event. Only the last 1000, frames 99000..99999, are
  // kept, and every event leaves along with the frame that held it.
  for (int64_t i = 0; i < 100000; ++i) {
    data.addFrame(100.0f, 10.0f);
    loud.frameIndex = i;
    data.addEvent(loud);
  }
  EXPECT_EQ(data.rms.size(), 1000u);
  EXPECT_EQ(data.noiseFloor.size(), 1000u);
  EXPECT_EQ(data.firstFrame, 99000);
  EXPECT_EQ(data.events.size(), 1000u);
  EXPECT_EQ(data.events.front().frame, 99000);
}

// Sends the records through a writer in a fixed order (frames, incidents, analysis, summary) into
// an anonymous temporary file, and returns everything that was written. The writer is destroyed in
// the inner block before the file is rewound, so all of its output is in the file before it is
// read.
std::string writeToString(const WriterSetup &setup, const std::vector<FrameRecord> &frames,
                          const std::vector<zqEventsIncident> &incidents = {}, const InputSummary *p_summary = nullptr,
                          const AnalysisRecord *p_analysis = nullptr) {
  std::FILE *p_file = std::tmpfile();
  {
    auto writer = makeRecordWriter(setup, p_file);
    for (const FrameRecord &r : frames) writer->frame(r);
    for (const zqEventsIncident &i : incidents) writer->incident("in.wav", i);
    if (p_analysis != nullptr) writer->analysis(*p_analysis);
    if (p_summary != nullptr) writer->summary(*p_summary);
  }
  std::rewind(p_file);
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p_file)) > 0) text.append(buffer, n);
  std::fclose(p_file);
  return text;
}

// Splits on '\n' and keeps only lines that end in one. Text after the last newline is dropped, so
// a record with no newline shows up as a wrong line count.
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The file name holds a quote and a comma so that CSV quoting is exercised; rms is a tenth of full
// scale and the noise floor is zero.
FrameRecord classifiedRecord() {
  FrameRecord r;
  r.file = "dir/a \"b\",c.wav";
  r.frameIndex = 99;
  r.timeSeconds = 3.96;
  r.event = EventKind::kClassified;
  r.classIndex = 2;
  r.label = "siren";
  r.confidence = 0.999f;
  r.level = 3;
  r.rms = 3276.8f;
  r.noiseFloor = 0.0f;
  return r;
}

// The {} zeroes the C struct so that every field not set below starts empty; the label is copied
// into the struct's fixed array.
zqEventsIncident alarmIncident() {
  zqEventsIncident i{};
  i.id = 7;
  i.start = 5.0;
  i.end = 7.0;
  i.duration = 2.0;
  i.kind = ZQ_EVENTS_KIND_CLASSIFIED;
  i.classIndex = 1;
  std::strcpy(i.label, "alarm");
  i.peakConfidence = 0.9999f;
  i.peakDbfs = -11.014f;
  i.analyses = 2;
  i.loudFrames = 34;
  i.state = ZQ_EVENTS_STATE_ENDED;
  i.flags = ZQ_EVENTS_FLAG_END_OF_INPUT;
  return i;
}

// The classified frame leaves end_of_input out; the loud padding frame has a null label,
// end_of_input true and a zero rms.
TEST(RecordWriter, JsonLinesFramesCarryDbfsBesideRms) {
  FrameRecord loud;
  loud.file = "x.wav";
  loud.event = EventKind::kLoud;
  loud.rms = 0.0f;
  loud.padding = true;
  WriterSetup setup;
  setup.frames = true;
  setup.noiseFloor = true;
  std::vector<std::string> out = lines(writeToString(setup, {classifiedRecord(), loud}));
  ASSERT_EQ(out.size(), 2u);
  rapidjson::Document first;
  first.Parse(out[0].c_str());
  ASSERT_FALSE(first.HasParseError()) << out[0];
  EXPECT_STREQ(first["record"].GetString(), "frame");
  EXPECT_STREQ(first["file"].GetString(), "dir/a \"b\",c.wav");
  EXPECT_STREQ(first["event"].GetString(), "classified");
  EXPECT_STREQ(first["label"].GetString(), "siren");
  EXPECT_NEAR(first["time"].GetDouble(), 3.96, 1e-12);
  EXPECT_NEAR(first["rms"].GetDouble(), 3276.8, 1e-9);
  // 3276.8 / 32768 = 0.1, and 20 * log10(0.1) = -20 dBFS.
  EXPECT_NEAR(first["dbfs"].GetDouble(), -20.0, 1e-9);
  // A zero level has no logarithm, so a zero floor, like the zero rms below, is shown as -150
  // dBFS.
  EXPECT_NEAR(first["noise_floor_dbfs"].GetDouble(), -150.0, 1e-9);
  EXPECT_FALSE(first.HasMember("end_of_input"));
  rapidjson::Document second;
  second.Parse(out[1].c_str());
  ASSERT_FALSE(second.HasParseError());
  EXPECT_TRUE(second["label"].IsNull());
  EXPECT_TRUE(second["end_of_input"].GetBool());
  EXPECT_NEAR(second["dbfs"].GetDouble(), -150.0, 1e-9);
}

// One record of each kind other than frames. The analysis has scores but no event, so its label is
// null while it still names its top class and prints all eight probabilities.
TEST(RecordWriter, JsonLinesIncidentAnalysisAndSummary) {
  InputSummary summary;
  summary.file = "in.wav";
  summary.durationSeconds = 20;
  summary.frames = 500;
  summary.analyses = 10;
  summary.loudIncidents = 2;
  summary.classifiedIncidents = 1;
  summary.byLabel["alarm"] = 1;
  AnalysisRecord analysis;
  analysis.file = "in.wav";
  analysis.start = 9.04;
  analysis.end = 10.04;
  analysis.scores.present = true;
  analysis.scores.probabilities = {0.0f, 0.945f, 0.055f, 0, 0, 0, 0, 0};
  analysis.scores.topClass = 1;
  analysis.scores.topLabel = "alarm";
  analysis.scores.topProbability = 0.945f;
  WriterSetup setup;
  setup.scores = true;
  std::vector<std::string> out = lines(writeToString(setup, {}, {alarmIncident()}, &summary, &analysis));
  ASSERT_EQ(out.size(), 3u);
  rapidjson::Document incident;
  incident.Parse(out[0].c_str());
  ASSERT_FALSE(incident.HasParseError()) << out[0];
  EXPECT_STREQ(incident["record"].GetString(), "incident");
  EXPECT_EQ(incident["id"].GetInt(), 7);
  EXPECT_DOUBLE_EQ(incident["start"].GetDouble(), 5.0);
  EXPECT_DOUBLE_EQ(incident["duration"].GetDouble(), 2.0);
  EXPECT_STREQ(incident["kind"].GetString(), "classified");
  EXPECT_STREQ(incident["label"].GetString(), "alarm");
  // A peak of -11.014 is printed as -11.01, rounded to two decimals.
  EXPECT_DOUBLE_EQ(incident["peak_dbfs"].GetDouble(), -11.01);
  EXPECT_EQ(incident["analyses"].GetInt(), 2);
  EXPECT_STREQ(incident["state"].GetString(), "ended");
  EXPECT_TRUE(incident["end_of_input"].GetBool());
  rapidjson::Document heard;
  heard.Parse(out[1].c_str());
  ASSERT_FALSE(heard.HasParseError()) << out[1];
  EXPECT_STREQ(heard["record"].GetString(), "analysis");
  EXPECT_TRUE(heard["label"].IsNull());
  EXPECT_STREQ(heard["top_label"].GetString(), "alarm");
  ASSERT_EQ(heard["scores"].GetArray().Size(), 8u);
  EXPECT_NEAR(heard["scores"][1].GetDouble(), 0.945, 1e-6);
  rapidjson::Document sum;
  sum.Parse(out[2].c_str());
  ASSERT_FALSE(sum.HasParseError()) << out[2];
  // The incident count is loud plus classified: 2 + 1 = 3.
  EXPECT_EQ(sum["incidents"].GetInt(), 3);
  EXPECT_EQ(sum["by_label"]["alarm"].GetInt(), 1);
}

// Inner quotes in the quoted name are doubled. Numbers print with fixed decimals: time 3,
// confidence 6, rms and dBFS 2. end_of_input prints as 0 or 1.
TEST(RecordWriter, CsvRowsMatchTheHeader) {
  WriterSetup setup;
  setup.format = OutputFormat::kCsv;
  setup.frames = true;
  EXPECT_EQ(writeToString(setup, {classifiedRecord()}),
            "record,file,frame,time,event,class,label,confidence,level,rms,dbfs,end_of_input\n"
            "frame,\"dir/a \"\"b\"\",c.wav\",99,3.960,classified,2,siren,0.999000,3,3276.80,-20.00,0\n");
  setup.frames = false;
  setup.scores = true;
  InputSummary summary;
  summary.file = "in.wav";
  std::vector<std::string> out = lines(writeToString(setup, {}, {alarmIncident()}, &summary));
  ASSERT_EQ(out.size(), 3u);
  auto columns = [](const std::string &line) { return std::count(line.begin(), line.end(), ',') + 1; };
  // Columns are counted as commas plus one, which holds here because no field contains a comma.
  // The incident row must be exactly as wide as the header.
  EXPECT_EQ(columns(out[0]), 15 + 3 + 8);
  EXPECT_EQ(columns(out[1]), columns(out[0])) << out[1];
  EXPECT_EQ(out[1].substr(0, 64), "incident,in.wav,7,5.000,7.000,2.000,classified,1,alarm,0.999900,");
  // In CSV the summary is a comment line starting with '#', outside the column layout.
  EXPECT_EQ(out[2], "# summary: in.wav: 0.00 s, 0 frames, 0 analyses, no incidents");
}

// The incident's fields come from the events library's one table in every
// format: the JSON members and the CSV columns are its names in its order,
// and the text line shows them as its text forms say.
TEST(RecordWriter, EveryFormatShowsTheIncidentFieldsOfOneTable) {
  // The names come from the events library's own table, so the test does not repeat the list of
  // fields.
  std::vector<std::string> names;
  for (const zq_events::FieldValue &field : zq_events::incidentFields(alarmIncident())) names.push_back(field.name);
  WriterSetup setup;
  rapidjson::Document json;
  json.Parse(lines(writeToString(setup, {}, {alarmIncident()})).at(0).c_str());
  ASSERT_TRUE(json.IsObject());
  std::vector<std::string> members;
  for (const auto &member : json.GetObject()) members.push_back(member.name.GetString());
  ASSERT_GE(members.size(), 2u);
  // The first two JSON members are record and file; the rest must be the table's names, in the
  // table's order.
  EXPECT_EQ(std::vector<std::string>(members.begin() + 2, members.end()), names);
  setup.format = OutputFormat::kCsv;
  std::string header = "record,file";
  for (const std::string &name : names) header += "," + name;
  EXPECT_EQ(lines(writeToString(setup, {}, {alarmIncident()})).at(0), header);

  setup.format = OutputFormat::kText;
  zqEventsIncident loud = alarmIncident();
  loud.kind = ZQ_EVENTS_KIND_LOUD;
  loud.classIndex = 0;
  loud.label[0] = '\0';
  loud.analyses = 1;
  loud.state = ZQ_EVENTS_STATE_OPENED;
  loud.flags = 0;
  // A NaN peak leaves the number blank in the text line. One analysis is written in the singular,
  // and the opened state is shown where the first line shows its end-of-input flag.
  loud.peakDbfs = std::nanf("");
  EXPECT_EQ(writeToString(setup, {}, {alarmIncident(), loud}),
            "in.wav                  5.000 -    7.000 s   (2.00 s)  classified 1 alarm          confidence 0.9999"
            "  peak  -11.0 dBFS  2 analyses  (end of input)\n"
            "in.wav                  5.000 -    7.000 s   (2.00 s)  loud                                        "
            "  peak        dBFS  1 analysis  (opened)\n");
}

// Whatever a file name or label holds, every record stays one well-formed
// line: JSON parses (as valid UTF-8), CSV and text rows never break.
struct OddNameCase {
  const char *name;
  std::string file;
  std::string shown;  // as printed in CSV and text
};

class RecordWriterNames : public ::testing::TestWithParam<OddNameCase> {};

TEST_P(RecordWriterNames, KeepEveryRecordOnOneValidLine) {
  FrameRecord r = classifiedRecord();
  r.file = GetParam().file;
  r.label = GetParam().file;  // a label from a hostile model
  InputSummary summary;
  summary.file = GetParam().file;
  summary.byLabel[GetParam().file] = 1;
  for (OutputFormat format : {OutputFormat::kJsonLines, OutputFormat::kCsv, OutputFormat::kText}) {
    WriterSetup setup;
    setup.format = format;
    setup.frames = true;
    const std::string text = writeToString(setup, {r}, {}, &summary);
    const std::vector<std::string> out = lines(text);
    // CSV adds a header line, hence three lines against two.
    ASSERT_EQ(out.size(), format == OutputFormat::kCsv ? 3u : 2u) << text;
    // validUtf8 leaves valid text as it is, so equality shows that the whole output is valid
    // UTF-8.
    EXPECT_EQ(validUtf8(text), text);
    for (const std::string &line : out) {
      if (format == OutputFormat::kJsonLines) {
        rapidjson::Document doc;
        // With this flag rapidjson rejects strings that are not valid UTF-8.
        doc.Parse<rapidjson::kParseValidateEncodingFlag>(line.c_str());
        ASSERT_FALSE(doc.HasParseError()) << line;
        // In JSON the decoded name equals the repaired input, so the newline and other controls
        // come back as themselves after JSON's own escaping.
        EXPECT_EQ(std::string(doc["file"].GetString(), doc["file"].GetStringLength()), validUtf8(GetParam().file));
      } else {
        // The line split has already removed '\n'; a carriage return or a NUL must not appear in a
        // row either.
        EXPECT_EQ(std::count_if(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\0'; }), 0);
      }
    }
    if (format != OutputFormat::kJsonLines) {
      EXPECT_NE(text.find(GetParam().shown), std::string::npos) << text;
    }
  }
}

// Control characters print as backslash escapes, using \x with upper-case hex for the others; the
// \x7f literal is split off so that 'b' is not read as a hex digit. Each byte that is not part of
// valid UTF-8 becomes one replacement character: one for the Latin-1 byte, two for the cut
// sequence, two for the overlong pair and three for the encoded surrogate. The name field becomes
// the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordWriterNames,
    ::testing::Values(OddNameCase{"Newline", "a\nb.wav", "a\\nb.wav"},
                      OddNameCase{"CarriageReturnAndTab", "a\r\tb.wav", "a\\r\\tb.wav"},
                      OddNameCase{"OtherControl", std::string("a\x01\x7f" "b.wav"), "a\\x01\\x7Fb.wav"},
                      OddNameCase{"Latin1", "caf\xe9.wav", "caf\xef\xbf\xbd.wav"},
                      OddNameCase{"CutSequence", "x\xe2\x82", "x\xef\xbf\xbd\xef\xbf\xbd"},
                      OddNameCase{"Overlong", "\xc0\xaf.wav", "\xef\xbf\xbd\xef\xbf\xbd.wav"},
                      OddNameCase{"Surrogate", "\xed\xa0\x80.wav", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd.wav"},
                      OddNameCase{"ValidUtf8KeptAsIs", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x94\x8a.wav",
                                  "\xc3\xa9t\xc3\xa9 \xf0\x9f\x94\x8a.wav"}),
    [](const ::testing::TestParamInfo<OddNameCase> &info) { return std::string(info.param.name); });

// No writer prints a bare NaN or infinity; a failed analysis heard nothing.
TEST(RecordWriter, NonFiniteNumbersAndFailedAnalyses) {
  const float nan = std::nanf("");
  AnalysisRecord analysis;
  analysis.file = "in.wav";
  analysis.confidence = nan;
  analysis.scores.present = true;
  // NaN, both infinities and one ordinary value, so the test can tell which probabilities are
  // nulled.
  analysis.scores.probabilities = {nan, INFINITY, -INFINITY, 0.5f, 0, 0, 0, 0};
  analysis.scores.topProbability = nan;
  AnalysisRecord failed = analysis;
  failed.failed = true;
  failed.scores.failed = true;
  FrameRecord frame = classifiedRecord();
  frame.confidence = nan;
  frame.failed = true;
  for (OutputFormat format : {OutputFormat::kJsonLines, OutputFormat::kCsv, OutputFormat::kText}) {
    WriterSetup setup;
    setup.format = format;
    setup.scores = true;
    // Each writeToString uses a fresh writer, so three outputs are joined; in CSV each brings its
    // own header.
    std::string text = writeToString(setup, {}, {}, nullptr, &analysis) + writeToString(setup, {}, {}, nullptr, &failed);
    setup.frames = true;
    text += writeToString(setup, {frame});
    std::string lowered = text;
    // Lower-casing catches "NaN", "nan", "INF" and "inf" alike.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(lowered.find("nan"), std::string::npos) << text;
    EXPECT_EQ(lowered.find("inf"), std::string::npos) << text;
    if (format != OutputFormat::kJsonLines) continue;
    for (const std::string &line : lines(text)) {
      if (line.rfind("record,", 0) == 0) continue;
      rapidjson::Document doc;
      doc.Parse(line.c_str());
      ASSERT_FALSE(doc.HasParseError()) << line;
      // The only other record here is the frame, which keeps failed true and prints its NaN
      // confidence as null.
      if (std::string(doc["record"].GetString()) != "analysis") {
        EXPECT_TRUE(doc["failed"].GetBool());
        EXPECT_TRUE(doc["confidence"].IsNull());
        continue;
      }
      EXPECT_TRUE(doc["confidence"].IsNull()) << line;
      // A failed analysis drops its scores and top class to null; a successful one nulls only the
      // non-finite probabilities and keeps 0.5.
      if (doc["failed"].GetBool()) {
        EXPECT_TRUE(doc["scores"].IsNull() && doc["top_class"].IsNull() && doc["top_probability"].IsNull()) << line;
      } else {
        EXPECT_TRUE(doc["scores"][0].IsNull() && doc["scores"][1].IsNull() && doc["scores"][2].IsNull()) << line;
        EXPECT_DOUBLE_EQ(doc["scores"][3].GetDouble(), 0.5);
      }
    }
  }
}

#if !defined(_WIN32)
// A full disk or a closed output is an error, never records silently lost.
TEST(RecordWriter, AFailedWriteIsAnError) {
  // Every write to /dev/full fails with "No space left on device", and the writer must report that
  // as an OutputError.
  std::FILE *p_full = std::fopen("/dev/full", "w");
  if (p_full == nullptr) {
    GTEST_SKIP() << "no /dev/full";
  }
  for (OutputFormat format : {OutputFormat::kJsonLines, OutputFormat::kCsv, OutputFormat::kText}) {
    WriterSetup setup;
    setup.format = format;
    try {
      // The error may come from creating the writer or from writing the incident; the test accepts
      // either.
      auto writer = makeRecordWriter(setup, p_full);
      writer->incident("in.wav", alarmIncident());
      ADD_FAILURE() << "a record was written to a full disk";
    } catch (const OutputError &e) {
      EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
    }
    // Clears the stream's error flag so the next format starts with a usable stream.
    std::clearerr(p_full);
  }
  std::fclose(p_full);
}
#endif

// A summary with no analyses and no incidents says "no incidents". The end-of-input flag adds the
// note about quiet frames after the end, and the incident count is 1 + 2 = 3, with each label's
// count listed.
TEST(RecordWriter, SummaryTellsNothingFoundApartFromNotProcessed) {
  InputSummary s;
  s.file = "quiet.wav";
  s.durationSeconds = 8;
  s.frames = 200;
  EXPECT_EQ(summaryText(s), "quiet.wav: 8.00 s, 200 frames, 0 analyses, no incidents");
  s.analyses = 3;
  s.endOfInputAnalysis = true;
  s.loudIncidents = 1;
  s.classifiedIncidents = 2;
  s.byLabel = {{"alarm", 1}, {"speech", 1}};
  EXPECT_EQ(summaryText(s),
            "quiet.wav: 8.00 s, 200 frames, 3 analyses (the last completed with quiet frames after the end), "
            "3 incidents: 1 loud, 2 classified (alarm 1, speech 1)");
}

// Each sample rate is listed with its frame lengths in ms, and a rate that has none says so.
TEST(Configurations, SupportedSetIsListedPerRate) {
  std::string text = supportedConfigurationsText();
  EXPECT_NE(text.find("16000 Hz: 40, 50"), std::string::npos) << text;
  EXPECT_NE(text.find("8000 Hz: none"), std::string::npos) << text;
}

// Frames of four samples, each of size i, have an rms of exactly i. The floor stays 0 until 1500
// frames are in; then the median of 1..1500 is the mean of the middle pair, (750 + 751) / 2 =
// 750.5.
TEST(LevelTrace, NoiseFloorIsTheMedianOfEach1500Frames) {
  LevelTrace trace(4);
  for (int i = 1; i <= 1500; ++i) {
    int16_t v = static_cast<int16_t>(i);
    int16_t frame[4] = {v, static_cast<int16_t>(-v), v, static_cast<int16_t>(-v)};
    trace.update(frame);
    EXPECT_FLOAT_EQ(trace.rms(), static_cast<float>(i));
    if (i < 1500) {
      ASSERT_EQ(trace.noiseFloor(), 0.0f);
    }
  }
  EXPECT_FLOAT_EQ(trace.noiseFloor(), 750.5f);
}

// Writes a WAV file with libsndfile: frames x channels of the given samples.
std::string writeWav(const std::string &name, int rate, int channels, const std::vector<int16_t> &interleaved) {
  std::string path = ::testing::TempDir() + name;
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE *p_file = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(p_file, nullptr);
  // sf_writef_short counts frames, not samples, so the sample count is divided by the number of
  // channels.
  sf_writef_short(p_file, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / channels));
  sf_close(p_file);
  return path;
}

// Keeps reading blocks until read returns 0, appending each block in turn.
std::vector<int16_t> readAll(SampleSource &source) {
  std::vector<int16_t> all;
  int16_t block[641];
  size_t n;
  while ((n = source.read(block, 641)) > 0) all.insert(all.end(), block, block + n);
  return all;
}

TEST(AudioSource, MonoFileAtEngineRateIsReadExactly) {
  std::vector<int16_t> samples;
  // (i * 7919) % 65536 - 32768 spreads the values over the whole int16 range, so any change
  // between file and output shows.
  for (int i = 0; i < 5000; ++i) samples.push_back(static_cast<int16_t>((i * 7919) % 65536 - 32768));
  std::string path = writeWav("exact.wav", 16000, 1, samples);
  auto source = openAudioFile(path, 16000);
  EXPECT_EQ(source->totalSamples(), 5000);
  EXPECT_EQ(readAll(*source), samples);
}

TEST(AudioSource, StereoIsMixedDownToMono) {
  std::vector<int16_t> interleaved;
  for (int i = 0; i < 1000; ++i) {
    interleaved.push_back(1000);
    interleaved.push_back(-3000);
  }
  auto source = openAudioFile(writeWav("stereo.wav", 16000, 2, interleaved), 16000);
  std::vector<int16_t> mono = readAll(*source);
  ASSERT_EQ(mono.size(), 1000u);
  // The two channels are averaged: (1000 + -3000) / 2 = -1000.
  for (int16_t s : mono) EXPECT_EQ(s, -1000);
}

TEST(AudioSource, ResamplesToTheEngineRateKeepingLengthAndTone) {
  // One second of a 1 kHz tone at 44.1 kHz becomes one second at 16 kHz.
  std::vector<int16_t> samples;
  for (int i = 0; i < 44100; ++i) samples.push_back(static_cast<int16_t>(std::lround(10000 * std::sin(2 * M_PI * 1000 * i / 44100.0))));
  AudioFileInfo info;
  auto source = openAudioFile(writeWav("tone44.wav", 44100, 1, samples), 16000, &info);
  EXPECT_EQ(info.sampleRate, 44100);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.frames, 44100);
  // The reported length scales the 44100 input frames by 16000 / 44100, which gives exactly 16000.
  EXPECT_EQ(source->totalSamples(), 16000);
  std::vector<int16_t> out = readAll(*source);
  // Up to two samples either way are allowed in the count that is actually read.
  EXPECT_NEAR(static_cast<double>(out.size()), 16000.0, 2.0);
  // Away from the edges the tone keeps its amplitude and lands on the 16 kHz grid.
  double worst = 0;
  // The first and last 1000 samples are skipped. Every other sample is compared with the ideal
  // tone on the 16 kHz grid; 60 is 0.6 % of the 10000 amplitude.
  for (size_t i = 1000; i < 15000; ++i) {
    double expected = 10000 * std::sin(2 * M_PI * 1000 * static_cast<double>(i) / 16000.0);
    worst = std::max(worst, std::fabs(out[i] - expected));
  }
  EXPECT_LT(worst, 60.0);
}

TEST(AudioSource, UnreadableFileThrowsWithReason) {
  std::string path = ::testing::TempDir() + "garbage.wav";
  std::FILE *p_file = std::fopen(path.c_str(), "wb");
  std::fputs("not audio at all", p_file);
  std::fclose(p_file);
  // Both a file libsndfile cannot recognise and a file that does not exist must throw
  // runtime_error.
  EXPECT_THROW(openAudioFile(path, 16000), std::runtime_error);
  EXPECT_THROW(openAudioFile("/nonexistent.wav", 16000), std::runtime_error);
}

TEST(AudioSource, RawPcmIsLittleEndianAndDropsATrailingOddByte) {
  std::FILE *p_file = std::tmpfile();
  // Read little-endian, the three pairs give 1, -1 and -32768. The seventh byte cannot form a
  // sample and is dropped, and a stream's length is unknown, so totalSamples is -1.
  const unsigned char bytes[] = {0x01, 0x00, 0xFF, 0xFF, 0x00, 0x80, 0x7F};
  std::fwrite(bytes, 1, sizeof bytes, p_file);
  std::rewind(p_file);
  auto source = openRawPcm(p_file);
  EXPECT_EQ(source->totalSamples(), -1);
  EXPECT_EQ(readAll(*source), (std::vector<int16_t>{1, -1, -32768}));
  std::fclose(p_file);
}

}  // namespace
}  // namespace zq_detect

namespace zq_detect {
namespace {

// Recordings as the engine heard them: one analysis every 25 frames from
// frame 24 on (as after back-to-back triggers), 25 frames per second.
HeardRecording heard(int class_index, double seconds, const std::vector<std::array<float, 8>> &analyses,
                     int64_t first_frame = 24, int64_t step = 25) {
  HeardRecording r;
  r.classIndex = class_index;
  r.seconds = seconds;
  // At 25 frames per second, frames is seconds * 25, and analysis i sits at first_frame + step *
  // i; with the defaults that is frames 24, 49, 74 and so on.
  r.frames = static_cast<int64_t>(seconds * 25);
  for (size_t i = 0; i < analyses.size(); ++i) {
    r.analyses.push_back(HeardAnalysis{first_frame + step * static_cast<int64_t>(i), analyses[i]});
  }
  return r;
}

// For a class above 0, puts probability on that class and, when second is above 0,
// second_probability on second; index 0 takes the rest, so the eight values sum to 1.
std::array<float, 8> heardAs(int class_index, float probability, int second = 0, float second_probability = 0) {
  std::array<float, 8> p{};
  p[static_cast<size_t>(class_index)] = probability;
  if (second > 0) p[static_cast<size_t>(second)] = second_probability;
  p[0] = 1.0f - probability - second_probability;
  return p;
}

// Every class starts at 0.99, and each may have up to budget false incidents per hour.
SweepConfig sweepConfig(double budget) {
  SweepConfig config;
  config.maxFalsePerHour = budget;
  config.start.fill(0.99f);
  return config;
}

TEST(ThresholdSweep, HighestRecallWithinTheBudget) {
  // Three alarms heard at 0.8, 0.6 and 0.4; an hour of background where
  // alarm-like sounds reach 0.5 three times, far apart.
  std::vector<HeardRecording> recordings = {heard(1, 2, {heardAs(1, 0.8f)}), heard(1, 2, {heardAs(1, 0.6f)}),
                                            heard(1, 2, {heardAs(1, 0.4f)}),
                                            heard(0, 3600, {heardAs(1, 0.5f), heardAs(1, 0.5f), heardAs(1, 0.5f)},
                                                  100, 20000)};
  SweepResult strict = sweepThresholds(recordings, sweepConfig(1.0));
  // 0.8 and 0.6 found without a false incident: of the thresholds that do so
  // (0.5 .. 0.55, as 0.5 does not pass a threshold of 0.5) the lowest.
  EXPECT_FLOAT_EQ(strict.thresholds[0], 0.5f);
  EXPECT_EQ(strict.score.detected[1], 2);
  EXPECT_EQ(strict.score.falseIncidents[1], 0);
  EXPECT_EQ(strict.classes[1].outcome, ClassOutcome::kCalibrated);
  SweepResult loose = sweepThresholds(recordings, sweepConfig(3.0));
  // All three found only below 0.5, where the highest such threshold is taken.
  EXPECT_FLOAT_EQ(loose.thresholds[0], 0.35f);
  EXPECT_EQ(loose.score.detected[1], 3);
  EXPECT_EQ(loose.score.falseIncidents[1], 3);
  // Classes 2..7 have no recordings, so they keep their 0.99 start; thresholds are indexed by
  // class - 1.
  for (int c = 2; c <= 7; ++c) EXPECT_FLOAT_EQ(loose.thresholds[static_cast<size_t>(c - 1)], 0.99f);
}

TEST(ThresholdSweep, KeepsTheLowerIndexFromTakingAHigherOnesRecordings) {
  // Sirens (class 2) are heard as 0.55 siren and 0.35 alarm; below 0.35 the
  // alarm threshold would report them as alarms (the lowest index wins).
  std::vector<HeardRecording> recordings = {heard(1, 2, {heardAs(1, 0.9f)}),
                                            heard(2, 2, {heardAs(2, 0.55f, 1, 0.35f)}), heard(0, 3600, {})};
  // Alarm's clip at 0.9 is still found with its threshold at 0.35 or above, while siren's
  // threshold must fall below 0.55 for its clip to be reported.
  SweepResult result = sweepThresholds(recordings, sweepConfig(1.0));
  EXPECT_EQ(result.score.detected[1], 1);
  EXPECT_EQ(result.score.detected[2], 1);
  EXPECT_GE(result.thresholds[0], 0.35f);
  EXPECT_LT(result.thresholds[1], 0.55f);
}

TEST(ThresholdSweep, FalseReportsMergeIntoIncidentsAsPrinted) {
  zq_events::Thresholds thresholds;
  thresholds.fill(0.5f);
  // Two analyses back to back are one incident; a third 100 s later another.
  HeardRecording background = heard(0, 3600, {heardAs(3, 0.9f), heardAs(3, 0.9f)});
  // Frame 2549 is 2500 frames, 100 s at 25 frames per second, after the second analysis at frame
  // 49.
  background.analyses.push_back(HeardAnalysis{2549, heardAs(3, 0.9f)});
  const SweepScore score = scoreThresholds({background}, thresholds, sweepConfig(1.0));
  EXPECT_EQ(score.falseIncidents[3], 2);
  // Two false incidents in a 3600 s recording make 2.0 per hour.
  EXPECT_DOUBLE_EQ(score.falsePerHour(3), 2.0);
}

TEST(ThresholdSweep, ClassesWithoutRecordingsKeepTheirThresholds) {
  // Speech on the background passes its 0.99: that spends speech's budget,
  // not the calibrated class's.
  std::vector<HeardRecording> recordings = {heard(3, 2, {heardAs(3, 0.9f)}), heard(0, 3600, {heardAs(7, 0.995f)})};
  // A budget of zero allows no false incident for any class.
  SweepResult result = sweepThresholds(recordings, sweepConfig(0.0));
  EXPECT_FLOAT_EQ(result.thresholds[2], 0.5f);
  EXPECT_EQ(result.classes[3].outcome, ClassOutcome::kCalibrated);
  EXPECT_FLOAT_EQ(result.thresholds[6], 0.99f);
  EXPECT_EQ(result.classes[7].outcome, ClassOutcome::kNoRecordings);
  // Speech's 0.995 on the background passes its unchanged 0.99, so speech is over its budget
  // although it had no clips to calibrate.
  EXPECT_TRUE(result.classes[7].overBudget);
  EXPECT_FALSE(result.classes[3].overBudget);
}

// A site's calibration: 14 minutes of background and clips of five classes;
// one false alarm of dog bark, a class without clips, on the background.
std::vector<HeardRecording> siteRecordings() {
  std::vector<HeardRecording> r;
  for (int i = 0; i < 4; ++i) {
    r.push_back(heard(1, 3, {heardAs(1, 0.99f)}));
    r.push_back(heard(2, 3, {heardAs(2, 0.97f)}));
    r.push_back(heard(4, 3, {heardAs(4, 0.98f)}));
    r.push_back(heard(6, 3, {heardAs(6, 0.97f)}));
  }
  // Five speech clips, the weakest heard at 0.92.
  for (float p : {0.93f, 0.97f, 0.96f, 0.92f, 0.99f}) r.push_back(heard(7, 3, {heardAs(7, p)}));
  // Background: the dog bark, and talk that sounds a little like speech.
  r.push_back(heard(0, 840, {heardAs(5, 0.95f), heardAs(7, 0.6f), heardAs(0, 0.9f)}, 100, 5000));
  return r;
}

// Start thresholds for classes 1..7 in order, so dog bark, class 5, starts at 0.94.
SweepConfig siteConfig(double budget) {
  SweepConfig config;
  config.maxFalsePerHour = budget;
  config.start = {0.98f, 0.96f, 0.97f, 0.96f, 0.94f, 0.96f, 0.9f};
  return config;
}

TEST(ThresholdSweep, AFalseAlarmSpendsOnlyItsOwnClasssBudget) {
  const SweepResult result = sweepThresholds(siteRecordings(), siteConfig(1.0));
  // Each class that has clips finds all of them at some threshold below 1.0.
  for (int c : {1, 2, 4, 6, 7}) {
    EXPECT_EQ(result.classes[static_cast<size_t>(c)].outcome, ClassOutcome::kCalibrated) << c;
    EXPECT_EQ(result.score.detected[static_cast<size_t>(c)], result.score.clips[static_cast<size_t>(c)]) << c;
    EXPECT_LT(result.thresholds[static_cast<size_t>(c - 1)], 1.0f) << c;
  }
  // Dog bark keeps the model's threshold and is reported over its budget.
  EXPECT_FLOAT_EQ(result.thresholds[4], 0.94f);
  EXPECT_EQ(result.classes[5].outcome, ClassOutcome::kNoRecordings);
  EXPECT_TRUE(result.classes[5].overBudget);
  // The dog's false incident is counted against class 5 only.
  EXPECT_EQ(result.score.falseIncidents[5], 1);
  // Speech: every clip found from 0.6 (the talk at 0.6 does not pass it) up
  // to 0.92; the tie goes to the lowest, not to a higher one.
  EXPECT_FLOAT_EQ(result.thresholds[6], 0.6f);
  EXPECT_EQ(result.score.falseIncidents[7], 0);
  // Glass breaking has no clips and no false alarm: the model's threshold.
  EXPECT_FLOAT_EQ(result.thresholds[2], 0.97f);
  EXPECT_FALSE(result.classes[3].overBudget);
}

TEST(ThresholdSweep, AClassFoundOnlyBeyondItsBudgetIsSwitchedOffWithTheBudgetThatKeepsIt) {
  std::vector<HeardRecording> recordings = siteRecordings();
  // A bang-like sound on the background, heard above every bang clip.
  recordings.push_back(heard(0, 1, {heardAs(4, 0.99f)}));
  const SweepResult result = sweepThresholds(recordings, siteConfig(1.0));
  // A probability must exceed the threshold to pass, so 1.0 is never passed and bang is never
  // reported.
  EXPECT_FLOAT_EQ(result.thresholds[3], 1.0f);
  const ClassReport &bang = result.classes[4];
  EXPECT_EQ(bang.outcome, ClassOutcome::kSwitchedOff);
  // One false incident in 841 s is 4.28 per hour; 4.29 keeps bang, at the
  // lowest threshold that still finds all four clips.
  EXPECT_DOUBLE_EQ(bang.keepBudget, 4.29);
  EXPECT_EQ(bang.keepDetected, 4);
  EXPECT_FLOAT_EQ(bang.keepThreshold, 0.5f);
  // That budget does keep it.
  const SweepResult kept = sweepThresholds(recordings, siteConfig(bang.keepBudget));
  EXPECT_EQ(kept.classes[4].outcome, ClassOutcome::kCalibrated);
  EXPECT_FLOAT_EQ(kept.thresholds[3], 0.5f);
  // The other classes are untouched by bang's false alarm.
  EXPECT_EQ(result.classes[1].outcome, ClassOutcome::kCalibrated);
  EXPECT_EQ(result.score.detected[7], 5);
}

TEST(ThresholdSweep, ClipsNeverHeardKeepTheModelsThreshold) {
  // One clip is heard only as background and the other has no analysis at all, so siren is never
  // heard in its own clips.
  std::vector<HeardRecording> recordings = {heard(2, 3, {heardAs(0, 1.0f)}), heard(2, 3, {}),
                                            heard(0, 3600, {heardAs(2, 0.97f)})};
  const SweepResult result = sweepThresholds(recordings, siteConfig(1.0));
  EXPECT_EQ(result.classes[2].outcome, ClassOutcome::kNeverHeard);
  EXPECT_FLOAT_EQ(result.thresholds[1], 0.96f);  // the one false incident per hour fits the budget
  // With no false incident allowed, the background's 0.97 siren must not pass.
  const SweepResult strict = sweepThresholds(recordings, siteConfig(0.0));
  EXPECT_FLOAT_EQ(strict.thresholds[1], 0.97f);  // raised only as far as its false incidents need
}

}  // namespace
}  // namespace zq_detect
