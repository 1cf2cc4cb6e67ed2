// The zqaudiodetect element: GObject glue, framing with a GstAdapter, bus
// messages. The analysis itself lives in DetectorSession.
#include "gstzqaudiodetect.h"

#include <gst/audio/audio.h>
#include <gst/base/gstadapter.h>

#include <algorithm>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "zq_detect_session.h"
#include "zq_events.h"

GST_DEBUG_CATEGORY_STATIC(gst_zq_audio_detect_debug);
#define GST_CAT_DEFAULT gst_zq_audio_detect_debug

namespace {

constexpr gint kDefaultFrameMs = 40;
constexpr const char *kMessageName = "zqaudiodetect";
constexpr const char *kSettingsMessageName = "zqaudiodetect-settings";
// A buffer whose timestamp is further than this from the end of the previous
// one starts a new run of audio (audio sinks use the same alignment
// threshold); closer ones are clock jitter and continue the run.
constexpr GstClockTime kGapThreshold = 40 * GST_MSECOND;

// Streaming state: touched only by the streaming thread (and by start/stop,
// which GstBaseTransform never runs at the same time as streaming).
struct StreamState {
  std::unique_ptr<zq_gst::DetectorSession> session;
  GstAdapter *adapter = nullptr;  // owned
  std::vector<int16_t> frame;
  gint rate = 0;
  gint frameMs = 0;
  std::string modelFolder;  // the folder and thresholds the session was made with
  bool hasModelFolder = false;
  bool incidents = true;
  double mergeGap = -1.0;
  bool openEvents = false;
  std::string thresholds;
  bool warnedFailure = false;  // an engine failure was reported for this session
  // Timestamp of the first sample held by the adapter when its buffers carry
  // none: counted from the last reset.
  GstClockTime countedBase = 0;
  guint64 samplesSinceReset = 0;
  GstClockTime nextFrameTs = 0;  // just after the last frame analysed
  // Where the next buffer should start if it follows the last one; NONE
  // after a reset or while buffers carry no timestamps.
  GstClockTime expectedTs = GST_CLOCK_TIME_NONE;
  gint refusedRate = 0;  // a rate whose refusal was posted since start (caps are offered again per buffer)
};

}  // namespace

struct _GstZqAudioDetect {
  GstBaseTransform parent;
  // Properties, guarded by the object lock.
  gchar *modelFolder;
  gint frameMs;
  gchar *thresholds;
  gboolean postMessages;
  gboolean loudEvents;
  gboolean incidents;
  gint rate;  // 0: the model's training rate
  gdouble mergeGap;  // seconds; negative: the events library's default
  gboolean openEvents;
  // What the model in modelFolder was trained for, read once per folder
  // (caps queries ask often); guarded by the object lock too.
  gboolean trainedKnown;
  gint trainedRate;
  gint trainedFrameMs;
  // What the analysis applies (rate, frame length, thresholds and their
  // origin), as posted on the bus: written by the streaming thread, posted
  // when PLAYING starts and again when it changes; guarded by the object lock.
  GstStructure *settings;
  gboolean settingsPosted;
  StreamState *state;  // owned; created in init, deleted in finalize
};

G_DEFINE_TYPE(GstZqAudioDetect, gst_zq_audio_detect, GST_TYPE_BASE_TRANSFORM)

enum {
  PROP_0,
  PROP_MODEL_FOLDER,
  PROP_FRAME_MS,
  PROP_THRESHOLDS,
  PROP_POST_MESSAGES,
  PROP_LOUD_EVENTS,
  PROP_INCIDENTS,
  PROP_RATE,
  PROP_MERGE_GAP,
  PROP_OPEN_EVENTS,
};

// Any rate: the rates the engine analyses are offered first (transform_caps),
// and a rate it cannot analyse is refused in set_caps with an error message
// that says what to change, rather than as a link failure that does not.
#define ZQ_CAPS "audio/x-raw, format=(string)S16LE, layout=(string)interleaved, channels=(int)1, " \
                "rate=(int)[ 1, 2147483647 ]"

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(ZQ_CAPS));
static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(ZQ_CAPS));

namespace {

// The rates the engine analyses with this frame length, in the order caps
// negotiation offers them (the template itself takes any rate).
std::vector<gint> ratesFor(gint frame_ms) {
  std::vector<gint> rates;
  for (gint rate : {16000, 32000, 48000}) {
    if (zq_gst::isSupportedConfiguration(rate, frame_ms)) rates.push_back(rate);
  }
  return rates;
}

gint rateOf(GstZqAudioDetect *self) {
  GST_OBJECT_LOCK(self);
  gint rate = self->rate;
  GST_OBJECT_UNLOCK(self);
  return rate;
}

// The configuration the model was trained for (its model_info stream; 16000 Hz
// and 40 ms without one).
struct ModelInfo {
  gint rate = 16000;
  gint frameMs = 40;
};

ModelInfo trainedFor(GstZqAudioDetect *self) {
  ModelInfo info;
  GST_OBJECT_LOCK(self);
  if (self->trainedKnown) {
    info.rate = self->trainedRate;
    info.frameMs = self->trainedFrameMs;
    GST_OBJECT_UNLOCK(self);
    return info;
  }
  gchar *folder = g_strdup(self->modelFolder);
  GST_OBJECT_UNLOCK(self);
  int32_t rate = 0, frame_ms = 0;
  if (zqEvents_ReadModelInfo(folder, &rate, &frame_ms, nullptr, 0) == ZQ_EVENTS_OK) {
    info.rate = rate;
    info.frameMs = frame_ms;
  }
  GST_OBJECT_LOCK(self);
  if (g_strcmp0(folder, self->modelFolder) == 0) {  // not changed meanwhile
    self->trainedKnown = TRUE;
    self->trainedRate = info.rate;
    self->trainedFrameMs = info.frameMs;
  }
  GST_OBJECT_UNLOCK(self);
  g_free(folder);
  return info;
}

// The rates offered, in order of preference: with the rate property set,
// that rate alone (when the frame length allows it); by default every rate
// the frame length allows, the model's training rate first, which
// audioresample then picks: the model hears best at the rate it was trained at.
std::vector<gint> offeredRates(GstZqAudioDetect *self) {
  GST_OBJECT_LOCK(self);
  const gint frame_ms = self->frameMs;
  const gint chosen = self->rate;
  GST_OBJECT_UNLOCK(self);
  const gint preferred = chosen != 0 ? chosen : trainedFor(self).rate;
  std::vector<gint> rates = ratesFor(frame_ms);
  auto it = std::find(rates.begin(), rates.end(), preferred);
  if (chosen != 0) return it == rates.end() ? std::vector<gint>{} : std::vector<gint>{preferred};
  if (it != rates.end()) std::rotate(rates.begin(), it, it + 1);
  return rates;
}

GstCaps *capsFor(const std::vector<gint> &rates) {
  GstCaps *caps = gst_caps_new_empty();
  for (gint rate : rates) {
    gst_caps_append(caps, gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING,
                                              "interleaved", "channels", G_TYPE_INT, 1, "rate", G_TYPE_INT, rate,
                                              nullptr));
  }
  return caps;
}

gint frameMsOf(GstZqAudioDetect *self) {
  GST_OBJECT_LOCK(self);
  gint frame_ms = self->frameMs;
  GST_OBJECT_UNLOCK(self);
  return frame_ms;
}

// Posts the events as element messages (when post-messages is on and the
// kind is wanted). Timestamps are turned into stream and running time with
// the current segment.
void postEvents(GstZqAudioDetect *self, const std::vector<zq_gst::DetectedEvent> &events) {
  if (events.empty()) return;
  GST_OBJECT_LOCK(self);
  const gboolean post = self->postMessages;
  const gboolean loud = self->loudEvents;
  GST_OBJECT_UNLOCK(self);
  if (!post) return;
  const GstSegment *segment = &GST_BASE_TRANSFORM(self)->segment;
  for (const zq_gst::DetectedEvent &e : events) {
    if (!e.classified && !loud) continue;
    const GstClockTime ts = e.startNs;
    GstClockTime stream_time = GST_CLOCK_TIME_NONE;
    GstClockTime running_time = GST_CLOCK_TIME_NONE;
    if (segment->format == GST_FORMAT_TIME) {
      stream_time = gst_segment_to_stream_time(segment, GST_FORMAT_TIME, ts);
      running_time = gst_segment_to_running_time(segment, GST_FORMAT_TIME, ts);
    }
    GstStructure *s = gst_structure_new(kMessageName,
        "timestamp", G_TYPE_UINT64, static_cast<guint64>(ts),
        "stream-time", G_TYPE_UINT64, static_cast<guint64>(stream_time),
        "running-time", G_TYPE_UINT64, static_cast<guint64>(running_time),
        "duration", G_TYPE_UINT64, static_cast<guint64>(e.durationNs),
        "kind", G_TYPE_STRING, e.classified ? "classified" : "loud",
        "class-index", G_TYPE_INT, e.classIndex,
        "label", G_TYPE_STRING, e.label.c_str(),
        "confidence", G_TYPE_DOUBLE, static_cast<gdouble>(e.confidence),
        "level", G_TYPE_INT, e.level,
        "rms-dbfs", G_TYPE_DOUBLE, e.rmsDbfs,
        "analyses", G_TYPE_INT, e.analyses,
        "state", G_TYPE_STRING, e.opened ? "opened" : "ended",
        nullptr);
    gst_element_post_message(GST_ELEMENT(self), gst_message_new_element(GST_OBJECT(self), s));
  }
}

// Posts the applied settings as one element message.
void postSettingsMessage(GstZqAudioDetect *self, GstStructure *settings) {
  gst_element_post_message(GST_ELEMENT(self), gst_message_new_element(GST_OBJECT(self), settings));
}

// Records what the session applies, logs it at INFO and, once the settings
// have been posted (PLAYING started), posts the change.
void updateSettings(GstZqAudioDetect *self) {
  StreamState *st = self->state;
  if (!st->session) return;
  const std::string thresholds = st->session->thresholdsText();
  const char *origin = zq_gst::thresholdsOriginName(st->session->thresholdsOrigin());
  GST_INFO_OBJECT(self, "analysing %d Hz with %d ms frames, model %s; thresholds %s (from the %s)", st->rate,
                  st->frameMs, st->hasModelFolder ? st->modelFolder.c_str() : "(default folder)", thresholds.c_str(),
                  origin);
  if (!st->session->thresholdsNote().empty()) GST_INFO_OBJECT(self, "%s", st->session->thresholdsNote().c_str());
  GstStructure *settings = gst_structure_new(kSettingsMessageName,
      "rate", G_TYPE_INT, st->rate,
      "frame-ms", G_TYPE_INT, st->frameMs,
      "model-folder", G_TYPE_STRING, st->hasModelFolder ? st->modelFolder.c_str() : "",
      "thresholds", G_TYPE_STRING, thresholds.c_str(),
      "thresholds-origin", G_TYPE_STRING, origin,
      "merge-gap", G_TYPE_DOUBLE, st->mergeGap < 0.0 ? ZQ_EVENTS_DEFAULT_MERGE_GAP : st->mergeGap,
      "incidents", G_TYPE_BOOLEAN, st->incidents ? TRUE : FALSE,
      nullptr);
  GST_OBJECT_LOCK(self);
  const bool changed = self->settings == nullptr || !gst_structure_is_equal(self->settings, settings);
  if (self->settings) gst_structure_free(self->settings);
  self->settings = settings;
  GstStructure *post = changed && self->settingsPosted ? gst_structure_copy(settings) : nullptr;
  GST_OBJECT_UNLOCK(self);
  if (post) postSettingsMessage(self, post);
}

// Drops the partial frame held and restarts the timestamp count; the open
// incident (if any) is posted first, since the audio it covers was analysed.
void resetFraming(GstZqAudioDetect *self) {
  StreamState *st = self->state;
  if (st->session) {
    std::vector<zq_gst::DetectedEvent> events;
    st->session->finish(&events);
    postEvents(self, events);
  }
  if (st->adapter) gst_adapter_clear(st->adapter);
  st->countedBase = 0;
  st->samplesSinceReset = 0;
  st->expectedTs = GST_CLOCK_TIME_NONE;
}

// Makes the session match the negotiated rate and the current properties.
// Posts an element error and returns false when it cannot.
gboolean ensureSession(GstZqAudioDetect *self, gint rate) {
  StreamState *st = self->state;
  zq_gst::SessionConfig config;
  GST_OBJECT_LOCK(self);
  config.sampleRate = rate;
  config.frameMs = self->frameMs;
  if (self->modelFolder) config.modelFolder = std::string(self->modelFolder);
  config.thresholds = self->thresholds ? self->thresholds : "";
  config.incidents = self->incidents;
  config.mergeGap = self->mergeGap;
  config.openEvents = self->openEvents;
  GST_OBJECT_UNLOCK(self);

  if (st->session && rate == st->rate && config.frameMs == st->frameMs && config.incidents == st->incidents &&
      config.mergeGap == st->mergeGap && config.openEvents == st->openEvents &&
      config.modelFolder.has_value() == st->hasModelFolder && config.modelFolder.value_or("") == st->modelFolder) {
    return TRUE;  // the same format again: the engine goes on
  }
  if (!zq_gst::isSupportedConfiguration(rate, config.frameMs)) {
    if (rate == st->refusedRate) return FALSE;  // said once already
    st->refusedRate = rate;
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION,
        ("zqaudiodetect cannot analyse %d Hz with frame-ms=%d: put 'audioconvert ! audioresample' before it "
         "without asking for another rate, or set frame-ms (and rate) to a supported configuration (%s)",
         rate, config.frameMs, zq_gst::supportedConfigurationsText().c_str()),
        (nullptr));
    return FALSE;
  }
  std::string error;
  std::unique_ptr<zq_gst::DetectorSession> session = zq_gst::DetectorSession::create(config, &error);
  if (!session) {
    GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("%s", error.c_str()), (nullptr));
    return FALSE;
  }
  const ModelInfo trained = trainedFor(self);
  if (trained.rate != rate || trained.frameMs != config.frameMs) {
    GST_ELEMENT_WARNING(self, STREAM, FORMAT,
        ("analysing %d Hz with %d ms frames, but the model was trained for %d Hz with %d ms frames: it detects "
         "less; set rate=0 and frame-ms=%d (audioresample converts)", rate, config.frameMs, trained.rate,
         trained.frameMs, trained.frameMs),
        (nullptr));
  }
  resetFraming(self);
  st->session = std::move(session);
  st->rate = rate;
  st->frameMs = config.frameMs;
  st->hasModelFolder = config.modelFolder.has_value();
  st->modelFolder = config.modelFolder.value_or("");
  st->thresholds = config.thresholds;
  st->incidents = config.incidents;
  st->mergeGap = config.mergeGap;
  st->openEvents = config.openEvents;
  st->warnedFailure = false;
  st->frame.assign(static_cast<size_t>(st->session->frameSize()), 0);
  updateSettings(self);
  return TRUE;
}

// Applies a thresholds property changed while streaming.
gboolean syncThresholds(GstZqAudioDetect *self) {
  StreamState *st = self->state;
  GST_OBJECT_LOCK(self);
  std::string wanted = self->thresholds ? self->thresholds : "";
  GST_OBJECT_UNLOCK(self);
  if (!st->session || wanted == st->thresholds) return TRUE;
  std::string error;
  if (!st->session->setThresholds(wanted, &error)) {
    GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("%s", error.c_str()), (nullptr));
    return FALSE;
  }
  st->thresholds = wanted;
  updateSettings(self);
  return TRUE;
}

// Runs one frame taken from the front of the adapter.
void processFrame(GstZqAudioDetect *self, std::vector<zq_gst::DetectedEvent> *p_events) {
  StreamState *st = self->state;
  const gsize bytes = st->frame.size() * sizeof(int16_t);
  guint64 distance = 0;
  GstClockTime prev = gst_adapter_prev_pts(st->adapter, &distance);
  GstClockTime ts;
  if (GST_CLOCK_TIME_IS_VALID(prev)) {
    ts = prev + gst_util_uint64_scale_int(distance / sizeof(int16_t), GST_SECOND, st->rate);
  } else {
    ts = st->countedBase + gst_util_uint64_scale_int(st->samplesSinceReset, GST_SECOND, st->rate);
  }
  gst_adapter_copy(st->adapter, st->frame.data(), 0, bytes);
  gst_adapter_flush(st->adapter, bytes);
  st->samplesSinceReset += st->frame.size();
  st->nextFrameTs = ts + st->session->frameDurationNs();
  if (!st->session->process(st->frame.data(), ts, p_events)) {
    GST_WARNING_OBJECT(self, "the engine failed on the frame at %" GST_TIME_FORMAT, GST_TIME_ARGS(ts));
    if (!st->warnedFailure) {
      // Once per engine: the host learns that an analysis was lost, the stream goes on.
      st->warnedFailure = true;
      GST_ELEMENT_WARNING(self, STREAM, FAILED,
          ("the detection engine failed on the frame at %" GST_TIME_FORMAT "; an analysis may be lost "
           "(further failures are logged in the zqaudiodetect debug category)", GST_TIME_ARGS(ts)),
          (nullptr));
    }
  }
}

// Ends a run of audio through the session's end of input: the last partial
// frame is completed with silence, a countdown cut short with quiet frames, and every
// open incident is posted. Then framing restarts; the engine keeps its noise
// floor. Used at EOS, at a discontinuity and at a gap in the timestamps.
void endSegment(GstZqAudioDetect *self) {
  StreamState *st = self->state;
  if (st->session) {
    std::vector<zq_gst::DetectedEvent> events;
    const gsize have = gst_adapter_available(st->adapter);
    const gsize bytes = st->frame.size() * sizeof(int16_t);
    if (have > 0) {
      GstBuffer *pad = gst_buffer_new_allocate(nullptr, bytes - have % bytes, nullptr);
      gst_buffer_memset(pad, 0, 0, gst_buffer_get_size(pad));
      gst_adapter_push(st->adapter, pad);
      while (gst_adapter_available(st->adapter) >= bytes) processFrame(self, &events);
    }
    st->session->endOfInput(st->nextFrameTs, &events);
    postEvents(self, events);
  }
  resetFraming(self);
}

}  // namespace

static void gst_zq_audio_detect_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec) {
  GstZqAudioDetect *self = GST_ZQ_AUDIO_DETECT(object);
  GST_OBJECT_LOCK(self);
  switch (prop_id) {
    case PROP_MODEL_FOLDER:
      g_free(self->modelFolder);
      self->modelFolder = g_value_dup_string(value);
      self->trainedKnown = FALSE;
      break;
    case PROP_FRAME_MS:
      self->frameMs = g_value_get_int(value);
      break;
    case PROP_THRESHOLDS:
      g_free(self->thresholds);
      self->thresholds = g_value_dup_string(value);
      break;
    case PROP_POST_MESSAGES:
      self->postMessages = g_value_get_boolean(value);
      break;
    case PROP_LOUD_EVENTS:
      self->loudEvents = g_value_get_boolean(value);
      break;
    case PROP_INCIDENTS:
      self->incidents = g_value_get_boolean(value);
      break;
    case PROP_RATE:
      self->rate = g_value_get_int(value);
      break;
    case PROP_MERGE_GAP:
      self->mergeGap = g_value_get_double(value);
      break;
    case PROP_OPEN_EVENTS:
      self->openEvents = g_value_get_boolean(value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK(self);
  if (prop_id == PROP_FRAME_MS || prop_id == PROP_RATE || prop_id == PROP_MODEL_FOLDER) {
    // The rates offered upstream depend on the frame length.
    gst_pad_mark_reconfigure(GST_BASE_TRANSFORM_SRC_PAD(self));
  }
}

static void gst_zq_audio_detect_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec) {
  GstZqAudioDetect *self = GST_ZQ_AUDIO_DETECT(object);
  GST_OBJECT_LOCK(self);
  switch (prop_id) {
    case PROP_MODEL_FOLDER:
      g_value_set_string(value, self->modelFolder);
      break;
    case PROP_FRAME_MS:
      g_value_set_int(value, self->frameMs);
      break;
    case PROP_THRESHOLDS:
      g_value_set_string(value, self->thresholds);
      break;
    case PROP_POST_MESSAGES:
      g_value_set_boolean(value, self->postMessages);
      break;
    case PROP_LOUD_EVENTS:
      g_value_set_boolean(value, self->loudEvents);
      break;
    case PROP_INCIDENTS:
      g_value_set_boolean(value, self->incidents);
      break;
    case PROP_RATE:
      g_value_set_int(value, self->rate);
      break;
    case PROP_MERGE_GAP:
      g_value_set_double(value, self->mergeGap);
      break;
    case PROP_OPEN_EVENTS:
      g_value_set_boolean(value, self->openEvents);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK(self);
}

static void gst_zq_audio_detect_finalize(GObject *object) {
  GstZqAudioDetect *self = GST_ZQ_AUDIO_DETECT(object);
  if (self->state->adapter) g_object_unref(self->state->adapter);
  delete self->state;
  g_free(self->modelFolder);
  g_free(self->thresholds);
  if (self->settings) gst_structure_free(self->settings);
  G_OBJECT_CLASS(gst_zq_audio_detect_parent_class)->finalize(object);
}

static GstCaps *gst_zq_audio_detect_transform_caps(GstBaseTransform *trans, GstPadDirection, GstCaps *caps,
                                                   GstCaps *filter) {
  GstZqAudioDetect *self = GST_ZQ_AUDIO_DETECT(trans);
  GstCaps *allowed = capsFor(offeredRates(self));
  GST_OBJECT_LOCK(self);
  const bool linking = GST_STATE(self) < GST_STATE_PAUSED && GST_STATE_TARGET(self) < GST_STATE_PAUSED;
  GST_OBJECT_UNLOCK(self);
  if (linking) {
    // Before it runs, the element links with any mono S16LE pad (the rates it
    // analyses still come first), so that a fixed rate it cannot take ends in
    // its own error once the format arrives, not in a bare "could not link".
    gst_caps_append(allowed, gst_static_pad_template_get_caps(&sink_template));
  }
  // Our order first: it carries the preferred rate.
  GstCaps *result = gst_caps_intersect_full(allowed, caps, GST_CAPS_INTERSECT_FIRST);
  gst_caps_unref(allowed);
  if (gst_caps_is_empty(result)) {
    // The other side offers no rate the engine analyses with this frame
    // length (or the frame length allows none): take its mono S16LE caps
    // anyway, so that the pipeline links and start or set_caps can post an
    // error that says what to change instead of a bare link failure.
    gst_caps_unref(result);
    GstCaps *templ = gst_static_pad_template_get_caps(&sink_template);
    result = gst_caps_intersect_full(caps, templ, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(templ);
  }
  if (filter) {
    GstCaps *filtered = gst_caps_intersect_full(filter, result, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(result);
    result = filtered;
  }
  return result;
}

static gboolean gst_zq_audio_detect_set_caps(GstBaseTransform *trans, GstCaps *incaps, GstCaps *) {
  GstZqAudioDetect *self = GST_ZQ_AUDIO_DETECT(trans);
  GstAudioInfo info;
  if (!gst_audio_info_from_caps(&info, incaps) || GST_AUDIO_INFO_CHANNELS(&info) != 1 ||
      GST_AUDIO_INFO_FORMAT(&info) != GST_AUDIO_FORMAT_S16LE) {
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION,
        ("zqaudiodetect takes mono S16LE audio; put 'audioconvert ! audioresample' before it"), (nullptr));
    return FALSE;
  }
  return ensureSession(self, GST_AUDIO_INFO_RATE(&info));
}

static gboolean gst_zq_audio_detect_start(GstBaseTransform *trans) {
  GstZqAudioDetect *self = GST_ZQ_AUDIO_DETECT(trans);
  const gint frame_ms = frameMsOf(self);
  const std::vector<gint> rates = offeredRates(self);
  if (rates.empty()) {
    GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
        ("frame-ms=%d (with rate=%d) is not a configuration the engine analyses; set frame-ms and rate to one "
         "of the supported configurations (%s)", frame_ms, rateOf(self), zq_gst::supportedConfigurationsText().c_str()),
        (nullptr));
    return FALSE;
  }
  GST_OBJECT_LOCK(self);
  self->settingsPosted = FALSE;
  GST_OBJECT_UNLOCK(self);
  self->state->refusedRate = 0;
  resetFraming(self);
  // The model and the thresholds are checked here, at the rate that will
  // most likely be negotiated: a missing model fails the state change with
  // its error on the bus before any data flows, rather than as a refused
  // format in the middle of prerolling.
  return ensureSession(self, rates.front());
}

static gboolean gst_zq_audio_detect_stop(GstBaseTransform *trans) {
  GstZqAudioDetect *self = GST_ZQ_AUDIO_DETECT(trans);
  // An incident still open when the pipeline stops without EOS is posted.
  resetFraming(self);
  self->state->session.reset();
  self->state->rate = 0;
  GST_OBJECT_LOCK(self);
  if (self->settings) gst_structure_free(self->settings);
  self->settings = nullptr;
  GST_OBJECT_UNLOCK(self);
  return TRUE;
}

static GstStateChangeReturn gst_zq_audio_detect_change_state(GstElement *element, GstStateChange transition) {
  GstZqAudioDetect *self = GST_ZQ_AUDIO_DETECT(element);
  const GstStateChangeReturn ret =
      GST_ELEMENT_CLASS(gst_zq_audio_detect_parent_class)->change_state(element, transition);
  if (ret != GST_STATE_CHANGE_FAILURE && transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING) {
    // What applies goes on the bus once when PLAYING first starts (and again
    // only when it changes), so that a host can log the thresholds in use.
    GST_OBJECT_LOCK(self);
    GstStructure *post = !self->settingsPosted && self->settings ? gst_structure_copy(self->settings) : nullptr;
    if (post) self->settingsPosted = TRUE;
    GST_OBJECT_UNLOCK(self);
    if (post) postSettingsMessage(self, post);
  }
  return ret;
}

static gboolean gst_zq_audio_detect_sink_event(GstBaseTransform *trans, GstEvent *event) {
  GstZqAudioDetect *self = GST_ZQ_AUDIO_DETECT(trans);
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_EOS:
      // The open incident goes out before EOS does.
    case GST_EVENT_GAP:
      // No audio for a while: what came before is a finished run.
      endSegment(self);
      break;
    case GST_EVENT_FLUSH_STOP:
    case GST_EVENT_STREAM_START:
    case GST_EVENT_SEGMENT:
      if (GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT) resetFraming(self);
      break;
    default:
      break;
  }
  return GST_BASE_TRANSFORM_CLASS(gst_zq_audio_detect_parent_class)->sink_event(trans, event);
}

static GstFlowReturn gst_zq_audio_detect_transform_ip(GstBaseTransform *trans, GstBuffer *buffer) {
  GstZqAudioDetect *self = GST_ZQ_AUDIO_DETECT(trans);
  StreamState *st = self->state;
  if (!st->session) {
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("zqaudiodetect received audio before its format; "
                                                "put 'audioconvert ! audioresample' before it"), (nullptr));
    return GST_FLOW_NOT_NEGOTIATED;
  }
  if (!syncThresholds(self)) return GST_FLOW_ERROR;
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  const bool jumped = GST_CLOCK_TIME_IS_VALID(pts) && GST_CLOCK_TIME_IS_VALID(st->expectedTs) &&
                      (pts > st->expectedTs ? pts - st->expectedTs : st->expectedTs - pts) > kGapThreshold;
  if (GST_BUFFER_IS_DISCONT(buffer) || jumped) {
    // Audio is missing (or repeated) here: the run before it ends, so an
    // incident neither spans the gap nor takes its times from a count.
    GST_DEBUG_OBJECT(self, "%s at %" GST_TIME_FORMAT ": the run of audio before it ends",
                     jumped ? "timestamp gap" : "discontinuity", GST_TIME_ARGS(pts));
    endSegment(self);
  }
  if (gst_adapter_available(st->adapter) == 0) {
    st->countedBase = GST_BUFFER_PTS_IS_VALID(buffer)
                          ? GST_BUFFER_PTS(buffer)
                          : st->countedBase + gst_util_uint64_scale_int(st->samplesSinceReset, GST_SECOND, st->rate);
    st->samplesSinceReset = 0;
  }
  const GstClockTime span =
      gst_util_uint64_scale_int(gst_buffer_get_size(buffer) / sizeof(int16_t), GST_SECOND, st->rate);
  if (GST_CLOCK_TIME_IS_VALID(pts)) {
    st->expectedTs = pts + span;
  } else if (GST_CLOCK_TIME_IS_VALID(st->expectedTs)) {
    st->expectedTs += span;
  }
  gst_adapter_push(st->adapter, gst_buffer_ref(buffer));
  const gsize bytes = st->frame.size() * sizeof(int16_t);
  std::vector<zq_gst::DetectedEvent> events;
  while (gst_adapter_available(st->adapter) >= bytes) processFrame(self, &events);
  postEvents(self, events);
  return GST_FLOW_OK;
}

static void gst_zq_audio_detect_class_init(GstZqAudioDetectClass *klass) {
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GstBaseTransformClass *trans_class = GST_BASE_TRANSFORM_CLASS(klass);

  gobject_class->set_property = gst_zq_audio_detect_set_property;
  gobject_class->get_property = gst_zq_audio_detect_get_property;
  gobject_class->finalize = gst_zq_audio_detect_finalize;

  const GParamFlags rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  const GParamFlags rw_playing = static_cast<GParamFlags>(rw | GST_PARAM_MUTABLE_PLAYING);
  g_object_class_install_property(gobject_class, PROP_MODEL_FOLDER,
      g_param_spec_string("model-folder", "Model folder",
                          "Folder holding zq_audio.bin (unset: ../share beside the engine library); "
                          "read when the stream starts or its format changes",
                          nullptr, rw));
  g_object_class_install_property(gobject_class, PROP_FRAME_MS,
      g_param_spec_int("frame-ms", "Frame length", "Frame length in milliseconds; it decides the rates accepted",
                       1, 1000, kDefaultFrameMs, rw));
  g_object_class_install_property(gobject_class, PROP_THRESHOLDS,
      g_param_spec_string("thresholds", "Thresholds",
                          "Per-class probability thresholds: seven values for classes 1..7, or label=value "
                          "pairs (unset: the model's)",
                          nullptr, rw_playing));
  g_object_class_install_property(gobject_class, PROP_POST_MESSAGES,
      g_param_spec_boolean("post-messages", "Post messages", "Post a zqaudiodetect element message per event",
                           TRUE, rw_playing));
  g_object_class_install_property(gobject_class, PROP_LOUD_EVENTS,
      g_param_spec_boolean("loud-events", "Loud events", "Report loud sounds as well as classified ones",
                           TRUE, rw_playing));
  g_object_class_install_property(gobject_class, PROP_INCIDENTS,
      g_param_spec_boolean("incidents", "Incidents",
                           "One message per incident (consecutive reports merged) rather than per frame; "
                           "read when the stream starts or its format changes",
                           TRUE, rw));

  g_object_class_install_property(gobject_class, PROP_RATE,
      g_param_spec_int("rate", "Rate",
                       "Sample rate to analyse at: 0 takes the rate the model was trained for (16000 for the "
                       "bundled model); 16000, 32000 or 48000 choose one the frame length allows",
                       0, 48000, 0, rw));

  // The merge gap's help, default and limit are the events library's, which
  // every host shows; the class is set up once, so the text lives on.
  const zqEventsSetting *p_gap = zqEvents_FindSetting("merge_gap");
  std::ostringstream gap_default;
  gap_default.imbue(std::locale::classic());
  gap_default << p_gap->defaultValue;
  static const std::string merge_gap_blurb = std::string(p_gap->help) + ", in seconds (-1 takes the default, " +
                                             gap_default.str() + " s); read when the stream starts or its format changes";
  g_object_class_install_property(gobject_class, PROP_MERGE_GAP,
      g_param_spec_double("merge-gap", "Merge gap", merge_gap_blurb.c_str(), -1.0, p_gap->maximum, -1.0, rw));

  g_object_class_install_property(gobject_class, PROP_OPEN_EVENTS,
      g_param_spec_boolean("open-events", "Open events",
                           "With incidents, also post a message (state \"opened\") when an incident begins, "
                           "so a long sound is known before it ends; read when the stream starts or its format "
                           "changes",
                           FALSE, rw));

  gst_element_class_set_static_metadata(element_class, "Audio event detector", "Filter/Analyzer/Audio",
      "Detects loud and classified sounds in mono audio and posts them as element messages",
      "zq_audio_analytics developers");
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);

  element_class->change_state = GST_DEBUG_FUNCPTR(gst_zq_audio_detect_change_state);
  trans_class->transform_caps = GST_DEBUG_FUNCPTR(gst_zq_audio_detect_transform_caps);
  trans_class->set_caps = GST_DEBUG_FUNCPTR(gst_zq_audio_detect_set_caps);
  trans_class->start = GST_DEBUG_FUNCPTR(gst_zq_audio_detect_start);
  trans_class->stop = GST_DEBUG_FUNCPTR(gst_zq_audio_detect_stop);
  trans_class->sink_event = GST_DEBUG_FUNCPTR(gst_zq_audio_detect_sink_event);
  trans_class->transform_ip = GST_DEBUG_FUNCPTR(gst_zq_audio_detect_transform_ip);
  trans_class->passthrough_on_same_caps = TRUE;
}

static void gst_zq_audio_detect_init(GstZqAudioDetect *self) {
  self->frameMs = kDefaultFrameMs;
  self->postMessages = TRUE;
  self->loudEvents = TRUE;
  self->incidents = TRUE;
  self->mergeGap = -1.0;
  self->state = new StreamState();
  self->state->adapter = gst_adapter_new();
  gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), TRUE);
  gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), TRUE);
}

gboolean gst_zq_audio_detect_register(GstPlugin *plugin) {
  GST_DEBUG_CATEGORY_INIT(gst_zq_audio_detect_debug, "zqaudiodetect", 0, "audio event detector");
  return gst_element_register(plugin, "zqaudiodetect", GST_RANK_NONE, GST_TYPE_ZQ_AUDIO_DETECT);
}
