/*
 * Finds the model container and reads its optional labels, model_info and thresholds streams into
 * a ModelDescription. describeModel starts from the default labels and thresholds, loads the
 * container and hands each stream to readPart with its parser. A part is marked read or failed
 * with a problem text; a missing stream leaves the part's status as it was. The parsers return an
 * empty string on success and write their output only then, so optionalStreamProblem can use them
 * to check a stream's bytes without keeping the result.
 */
#include "zq_model_streams.h"

#include <rapidjson/document.h>

#include <boost/dll/runtime_symbol_info.hpp>

#include <cmath>
#include <exception>
#include <stdexcept>
#include <vector>

#include "zq_core/zq_container.h"
#include "zq_core/zq_file_system.h"
#include "zq_core/zq_net_container.h"

namespace zq_events {

namespace {

constexpr const char *kContainerName = "zq_audio.bin";

// Fills part from the stream key of container, by parse.
template <typename T, typename Parse>
void readPart(zq::Container &container, const char *key, Parse parse, StreamValue<T> *p_part) {
  // Any exception thrown while reading the stream is caught and recorded as kError with its
  // message, so one bad stream does not stop the others from being read.
  try {
    if (!container.hasStream(key)) return;
    std::vector<char> bytes;
    zq::readStream(container, key, bytes);
    // Parses into a copy seeded with the current value, so a failed parse leaves the default in
    // place.
    T value = p_part->value;
    std::string problem = parse(std::string(bytes.begin(), bytes.end()), &value);
    if (problem.empty()) {
      p_part->value = value;
      p_part->status = StreamStatus::kRead;
    } else {
      p_part->status = StreamStatus::kError;
      p_part->problem = problem;
    }
  } catch (const std::exception &e) {
    p_part->status = StreamStatus::kError;
    p_part->problem = std::string("the \"") + key + "\" stream cannot be read: " + e.what();
  }
}

}  // namespace

std::string defaultModelFolder() {
  boost::system::error_code error;
  // this_line_location gives the file of the module that holds this code; models are looked for in
  // ../share beside its folder, e.g. prefix/bin gives prefix/bin/../share.
  boost::dll::fs::path module = boost::dll::this_line_location(error);
  if (error) throw std::runtime_error("the folder of this program cannot be determined: " + error.message());
  return joinPath(parentPath(module.string()), "..", "share");
}

std::string containerPathIn(const std::string &folder) { return joinPath(folder, kContainerName); }

std::string parseLabelsStream(const std::string &bytes, ClassLabels *p_out) {
  std::vector<std::string> names;
  std::string problem = labelsProblem(bytes, &names);
  if (!problem.empty()) return problem;
  // Copies kLabelCount names, relying on labelsProblem having produced that many when it reports
  // no problem.
  for (size_t i = 0; i < kLabelCount; ++i) (*p_out)[i] = names[i];
  return std::string();
}

std::string parseModelInfoStream(const std::string &bytes, ModelInfo *p_out) {
  rapidjson::Document document;
  // The iterative parser uses no recursion, so deeply nested input cannot exhaust the stack.
  document.Parse<rapidjson::kParseIterativeFlag>(bytes.data(), bytes.size());
  if (document.HasParseError() || !document.IsObject()) return "the \"model_info\" stream is not a JSON object";
  ModelInfo info;
  const auto rate = document.FindMember("sample_rate");
  const auto frame = document.FindMember("frame_ms");
  // Both members must be present, integers and above 0; rapidjson parses 16000.0 as a double, so
  // that value is refused.
  if (rate == document.MemberEnd() || !rate->value.IsInt() || rate->value.GetInt() <= 0 ||
      frame == document.MemberEnd() || !frame->value.IsInt() || frame->value.GetInt() <= 0) {
    return "the \"model_info\" stream needs positive integers \"sample_rate\" and \"frame_ms\"";
  }
  info.sampleRate = rate->value.GetInt();
  info.frameMs = frame->value.GetInt();
  *p_out = info;
  return std::string();
}

std::string parseThresholdsStream(const std::string &bytes, Thresholds *p_out) {
  rapidjson::Document document;
  document.Parse<rapidjson::kParseIterativeFlag>(bytes.data(), bytes.size());
  if (document.HasParseError() || !document.IsArray() || document.GetArray().Size() != kClassCount) {
    return "the \"thresholds\" stream is not a JSON array of seven numbers";
  }
  Thresholds values{};
  size_t i = 0;
  for (const auto &value : document.GetArray()) {
    // The negated range test also rejects NaN; each value is narrowed to float only after the
    // check.
    if (!value.IsNumber() || !(value.GetDouble() >= 0.0 && value.GetDouble() <= 1.0)) {
      return "the \"thresholds\" stream holds a value that is not a number between 0 and 1";
    }
    values[i++] = static_cast<float>(value.GetDouble());
  }
  *p_out = values;
  return std::string();
}

// Returns the first error in the order labels, model_info, thresholds, or an empty string when
// none failed.
std::string modelProblem(const ModelDescription &model) {
  if (model.labels.status == StreamStatus::kError) return model.labels.problem;
  if (model.info.status == StreamStatus::kError) return model.info.problem;
  if (model.thresholds.status == StreamStatus::kError) return model.thresholds.problem;
  return std::string();
}

// Any other key gives no problem.
std::string optionalStreamProblem(const std::string &key, const std::string &bytes) {
  if (key == "labels") {
    ClassLabels labels;
    return parseLabelsStream(bytes, &labels);
  }
  if (key == "model_info") {
    ModelInfo info;
    return parseModelInfoStream(bytes, &info);
  }
  if (key == "thresholds") {
    Thresholds thresholds;
    return parseThresholdsStream(bytes, &thresholds);
  }
  return std::string();
}

ModelDescription describeModel(const std::string &container_path) {
  ModelDescription model;
  model.containerPath = container_path;
  // Defaults are set before loading, so a missing stream leaves them in place.
  model.labels.value = defaultLabels();
  model.thresholds.value.fill(kEngineDefaultThreshold);
  zq::Container container;
  try {
    zq::loadContainer(container_path, container);
  } catch (const std::exception &e) {
    const std::string problem = "the model container " + container_path + " cannot be read: " + e.what();
    // When the container itself cannot be read, all three parts carry the same error, so
    // modelProblem reports it whichever part it checks first.
    for (StreamStatus *p_status : {&model.labels.status, &model.info.status, &model.thresholds.status}) {
      *p_status = StreamStatus::kError;
    }
    model.labels.problem = model.info.problem = model.thresholds.problem = problem;
    return model;
  }
  readPart(container, "labels", parseLabelsStream, &model.labels);
  readPart(container, "model_info", parseModelInfoStream, &model.info);
  readPart(container, "thresholds", parseThresholdsStream, &model.thresholds);
  return model;
}

}  // namespace zq_events
