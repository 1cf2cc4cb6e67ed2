// One analysed stream inside the GStreamer element: the engine for one rate
// and frame length, the model's labels and, when asked, the merging of frame
// results into incidents. Knows nothing of GStreamer: the element cuts the
// frames and gives each its timestamp; the session says which events to post.
#ifndef ZQ_GST_ZQ_DETECT_SESSION_H_
#define ZQ_GST_ZQ_DETECT_SESSION_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zq_gst {

// One event to post: a single frame's report, or a whole incident.
struct DetectedEvent {
  uint64_t startNs = 0;      // timestamp of its first frame (or of the first analysed second)
  uint64_t durationNs = 0;   // up to the end of its last frame
  bool classified = false;   // kind: classified sound, else loud sound
  int classIndex = 0;        // 1..7 when classified, else 0
  std::string label;         // the class's label, "" when none
  float confidence = 0.0f;   // (peak) probability of the class
  int level = 0;             // (highest) analysis level 1..3, 0 without an analysis
  double rmsDbfs = 0.0;      // (peak) frame loudness in dBFS
  int analyses = 0;          // analyses merged into an incident (1 or 0 for a frame)
  bool opened = false;       // an incident that began; its end is reported later
};

struct SessionConfig {
  int sampleRate = 16000;
  int frameMs = 40;
  std::optional<std::string> modelFolder;  // none: the engine's default folder
  std::string thresholds;                  // "" keeps the model's thresholds
  bool incidents = true;                   // merge frames into incidents
  double mergeGap = -1.0;                  // seconds; negative: the events library's default
  bool openEvents = false;                 // also report incidents when they begin
};

// Where the thresholds in use come from.
enum class ThresholdsOrigin {
  kEngineDefault,  // the engine's 0.99: the model recommends none (or its stream is broken)
  kModel,          // the model's recommended thresholds (its thresholds stream)
  kProperty,       // the thresholds property (classes it does not name keep the model's)
};

// "default", "model" or "property": the origin named in the element's messages.
const char *thresholdsOriginName(ThresholdsOrigin origin);

class DetectorSession {
 public:
  // Creates the engine. Returns null and sets *p_error to a sentence that says
  // what to change (unsupported configuration, unusable model, a broken
  // optional stream of the container, thresholds). An absent optional stream
  // gives the events library's defaults.
  static std::unique_ptr<DetectorSession> create(const SessionConfig &config, std::string *p_error);
  ~DetectorSession();
  DetectorSession(const DetectorSession &) = delete;
  DetectorSession &operator=(const DetectorSession &) = delete;

  int frameSize() const;
  uint64_t frameDurationNs() const;

  // Analyses one frame of frameSize() samples starting at timestamp_ns and
  // appends the events it completes to *p_events. False when the engine
  // failed on this frame (it stays usable).
  bool process(const int16_t *p_samples, uint64_t timestamp_ns, std::vector<DetectedEvent> *p_events);

  // Ends the stream (flush, discontinuity, caps change): appends the
  // incident still open, if any. A countdown still open (the stream stopped
  // without endOfInput) is completed with quiet frames and its analysis
  // dropped, so that no analysis of the next stream covers audio from
  // before it. The engine keeps its noise floor.
  void finish(std::vector<DetectedEvent> *p_events);

  // Ends the input (EOS) through the session's end of input
  // (zqEvents_SessionEndInput): quiet frames, marked as padding, complete a countdown the end cut short so its analysis is
  // reported (the merger flags that incident); then finish(). next_timestamp_ns is the time just after the
  // last real frame.
  void endOfInput(uint64_t next_timestamp_ns, std::vector<DetectedEvent> *p_events);


  // Replaces the thresholds ("" restores the model's); false and *p_error
  // when the text is refused (the thresholds in use stay).
  bool setThresholds(const std::string &text, std::string *p_error);

  // The thresholds in use as label=value pairs for classes 1..7
  // ("alarm=0.98,siren=0.96,..."), written with a '.' whatever the locale.
  std::string thresholdsText() const;
  ThresholdsOrigin thresholdsOrigin() const;
  // The sentence the events library gave for a threshold below 0.5 ("" when none).
  const std::string &thresholdsNote() const;

 private:
  struct Impl;
  explicit DetectorSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

// True when the engine analyses this rate with this frame length.
bool isSupportedConfiguration(int sample_rate, int frame_ms);

// The supported configurations as one readable line, for error messages.
std::string supportedConfigurationsText();

}  // namespace zq_gst

#endif  // ZQ_GST_ZQ_DETECT_SESSION_H_
