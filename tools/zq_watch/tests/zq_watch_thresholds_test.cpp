// A camera's thresholds written as a mapping reach its session entry by
// entry: the values are checked as the file is read, the labels against the
// camera's model by the events library, each label taken whole, and a
// refusal names the line and column of the entry itself, not of the mapping.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "camera_worker.h"
#include "config_refusal.h"
#include "watch_config.h"

namespace zq_watch {
namespace {

const std::string kModel = std::string(ZQ_BUILD_DIR) + "/share";

// The camera "a" of yaml prepared as zq-watch prepares it, with the bundled
// model (alarm, siren, glass_breaking, bang, dog_bark, scream_shout, speech).
CameraSetup prepared(const std::string &yaml, std::set<std::string> *p_loaded) {
  const WatchConfig config = parseConfig(yaml, "t.yaml");
  return prepareCamera(config.cameras.at(0), "t.yaml", p_loaded);
}

std::string camera(const std::string &thresholds_lines) {
  return "cameras:\n  - name: a\n    url: x\n    model: '" + kModel + "'\n" + thresholds_lines;
}

TEST(Thresholds, AMappingSetsTheClassesItNamesAndKeepsTheModelsForTheRest) {
  std::set<std::string> loaded;
  const CameraSetup model = prepared(camera(""), &loaded);
  const CameraSetup setup = prepared(camera("    thresholds:\n      dog_bark: 0.7\n      '3': 0.8\n      SIREN: .5\n"),
                                     &loaded);
  EXPECT_FLOAT_EQ(setup.thresholds[4], 0.7f);
  EXPECT_FLOAT_EQ(setup.thresholds[2], 0.8f);
  EXPECT_FLOAT_EQ(setup.thresholds[1], 0.5f);
  for (size_t i : {0u, 3u, 5u, 6u}) EXPECT_EQ(setup.thresholds[i], model.thresholds[i]) << i;
  // A camera's own text replaces the mapping it would inherit, and the other way round.
  const std::string defaults = "defaults:\n  thresholds: {alarm: 0.25}\n";
  EXPECT_FLOAT_EQ(prepared(defaults + camera(""), &loaded).thresholds[0], 0.25f);
  const CameraSetup text = prepared(defaults + camera("    thresholds: 'siren=0.6'\n"), &loaded);
  EXPECT_EQ(text.thresholds[0], model.thresholds[0]);
  EXPECT_FLOAT_EQ(text.thresholds[1], 0.6f);
  const CameraSetup mapping =
      prepared("defaults:\n  thresholds: 0.3\n" + camera("    thresholds: {bang: 0.9}\n"), &loaded);
  EXPECT_EQ(mapping.thresholds[0], model.thresholds[0]);
  EXPECT_FLOAT_EQ(mapping.thresholds[3], 0.9f);
}

struct BadEntry {
  std::string lines;  // the thresholds setting, from line 5 of the file
  const char *where;  // the start the message must have
  const char *what;   // a part of it
};

TEST(Thresholds, ABadEntryIsRefusedAtItsOwnLine) {
  const std::string mapping = "    thresholds:\n      alarm: 0.5\n";  // lines 5 and 6; the bad entry on line 7
  const std::vector<BadEntry> cases = {
      // Labels, checked against the model.
      {mapping + "      kazoo: 0.5\n", "t.yaml:7:7: camera 'a': thresholds: ",
       "the model has no class labelled 'kazoo'; valid labels: alarm, siren"},
      {mapping + "      Background: 0.5\n", "t.yaml:7:7:", "is the background"},
      {mapping + "      0: 0.5\n", "t.yaml:7:7:", "class 0 is the background"},
      {mapping + "      9: 0.5\n", "t.yaml:7:7:", "there is no class 9"},
      {mapping + "      ALARM: 0.6\n", "t.yaml:7:7:", "class 1 (alarm) is given two thresholds"},
      {mapping + "      1: 0.6\n", "t.yaml:7:7:", "two thresholds"},
      // A label is taken whole: neither split at ',' nor at '='.
      {mapping + "      'siren,bang': 0.5\n", "t.yaml:7:7:", "no class labelled 'siren,bang'"},
      {mapping + "      'siren=0.1': 0.5\n", "t.yaml:7:7:", "no class labelled 'siren=0.1'"},
      {mapping + "      ' siren': 0.5\n", "t.yaml:7:7:", "no class labelled ' siren'"},
      // A NUL would cut the label short, to "siren".
      {mapping + "      \"siren\\0x\": 0.5\n", "t.yaml:7:7:", "cameras[0].thresholds: a label cannot hold a NUL"},
      {mapping + "      [siren, bang]: 0.5\n", "t.yaml:7:7:", "expected label: value"},
      // Values, checked as the file is read.
      {mapping + "      siren: loud\n", "t.yaml:7:14:", "cameras[0].thresholds.siren: expected a number, got 'loud'"},
      {mapping + "      siren: 1.5\n", "t.yaml:7:14:", "cameras[0].thresholds.siren: 1.5 is outside [0, 1]"},
      {mapping + "      siren: -0.1\n", "t.yaml:7:14:", "is outside [0, 1]"},
      {mapping + "      siren: .nan\n", "t.yaml:7:14:", "expected a number"},
      {mapping + "      siren: nan\n", "t.yaml:7:14:", "expected a number"},
      {mapping + "      siren: .inf\n", "t.yaml:7:14:", "siren: "},
      {mapping + "      siren: 0,5\n", "t.yaml:7:14:", "expected a number, got '0,5'"},
      {mapping + "      siren: [0.5]\n", "t.yaml:7:14:", "expected a number"},
      {mapping + "      siren:\n", "t.yaml:7:7:", "cameras[0].thresholds.siren: expected a number"},
      // The flow style names the entry's column.
      {"    thresholds: {alarm: 0.5, kazoo: 0.5}\n", "t.yaml:5:30:", "no class labelled 'kazoo'"},
      {"    thresholds: {alarm: 0.5, siren: 2}\n", "t.yaml:5:37:", "outside [0, 1]"},
      // The text form is one setting: its line is the setting's.
      {"    thresholds: 'alarm=0.5,kazoo=0.5'\n", "t.yaml:5:17:", "no class labelled 'kazoo'"},
      {"    thresholds: [0.5]\n", "t.yaml:5:17:", "or a mapping label: value"},
  };
  std::set<std::string> loaded;
  for (const BadEntry &c : cases) {
    SCOPED_TRACE(c.lines);
    expectRefused([&] { prepared(camera(c.lines), &loaded); }, c.where, c.what);
  }
}

TEST(Thresholds, AReloadKeepsACameraWhoseEntriesOnlyMoved) {
  const auto first = [](const std::string &yaml) { return parseConfig(yaml, "t.yaml").cameras.at(0); };
  const CameraConfig before = first("cameras:\n  - {name: a, url: x, thresholds: {siren: 0.5, bang: 0.25}}\n");
  const CameraConfig moved = first("# moved\ncameras:\n  - name: a\n    url: x\n    thresholds:\n      siren: 0.5\n"
                                   "      bang: .25\n");
  EXPECT_NE(before.thresholdEntries[0].at, moved.thresholdEntries[0].at);
  EXPECT_TRUE(before.sameSettings(moved));
  EXPECT_FALSE(before.sameSettings(first("cameras:\n  - {name: a, url: x, thresholds: {siren: 0.5, bang: 0.3}}\n")));
  EXPECT_FALSE(before.sameSettings(first("cameras:\n  - {name: a, url: x, thresholds: {siren: 0.5}}\n")));
  EXPECT_FALSE(before.sameSettings(first("cameras:\n  - {name: a, url: x, thresholds: 'siren=0.5,bang=0.25'}\n")));
}

}  // namespace
}  // namespace zq_watch
