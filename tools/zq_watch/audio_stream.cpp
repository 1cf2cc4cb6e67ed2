#include "audio_stream.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace zq_watch {
namespace {

// Chunks queued in the appsink before it holds the pipeline back.
constexpr guint kMaxQueuedChunks = 64;
// rtspsrc's jitter buffer: enough for loopback and LAN cameras, far below
// its 2 s default that would delay every report.
constexpr guint kRtspLatencyMs = 200;

bool startsWith(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

std::string missingElement(const char *factory, const char *package) {
  return std::string("GStreamer element '") + factory + "' is not installed (Debian: " + package + ")";
}

GstElement *make(const char *factory, const char *package, std::string *p_error) {
  GstElement *p_element = gst_element_factory_make(factory, nullptr);
  if (p_element == nullptr && p_error->empty()) *p_error = missingElement(factory, package);
  return p_element;
}

// Cameras send video too: only their audio streams are set up and received.
gboolean selectAudioOnly(GstElement *, guint, GstCaps *p_caps, gpointer) {
  const GstStructure *p_s = gst_caps_get_structure(p_caps, 0);
  const gchar *p_media = p_s ? gst_structure_get_string(p_s, "media") : nullptr;
  return p_media != nullptr && std::strcmp(p_media, "audio") == 0;
}

struct SourceSettings {
  std::string rtspTransport;
  // Set (on a streaming thread) when a playlist was refused.
  std::atomic<bool> refusedPlaylist{false};
};

// Demuxers that fetch further URIs named by what the server sent: HLS, DASH
// and Smooth Streaming playlists (whose entries may be file:// URIs or any
// host) and SDP descriptions (which open RTP sockets to any address). A
// camera is watched only where its configuration points.
bool followsNamedUris(GstElementFactory *p_factory) {
  const gchar *p_klass = gst_element_factory_get_metadata(p_factory, GST_ELEMENT_METADATA_KLASS);
  const gchar *p_name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(p_factory));
  return (p_klass != nullptr && std::strstr(p_klass, "Adaptive") != nullptr) ||
         (p_name != nullptr && (std::strcmp(p_name, "sdpdemux") == 0 || std::strcmp(p_name, "hlsdemux") == 0 ||
                                std::strcmp(p_name, "hlsdemux2") == 0 || std::strcmp(p_name, "dashdemux") == 0 ||
                                std::strcmp(p_name, "dashdemux2") == 0 || std::strcmp(p_name, "mssdemux") == 0 ||
                                std::strcmp(p_name, "mssdemux2") == 0));
}

// GstAutoplugSelectResult's values (the enum lives in a private header of
// decodebin): TRY 0, EXPOSE 1, SKIP 2.
constexpr int kAutoplugTry = 0;
constexpr int kAutoplugSkip = 2;

int selectFactory(GstElement *, GstPad *, GstCaps *, GstElementFactory *p_factory, gpointer p_data) {
  if (!followsNamedUris(p_factory)) return kAutoplugTry;
  static_cast<SourceSettings *>(p_data)->refusedPlaylist = true;
  return kAutoplugSkip;
}

constexpr const char *kPlaylistRefused =
    "the source sent a playlist or session description (HLS, DASH, Smooth Streaming or SDP), which zq-watch does "
    "not follow since it can name local files or other hosts; give the camera's audio stream itself";

void onSourceSetup(GstElement *, GstElement *p_source, gpointer p_data) {
  const auto *p_settings = static_cast<const SourceSettings *>(p_data);
  GstElementFactory *p_factory = gst_element_get_factory(p_source);
  const gchar *p_name = p_factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(p_factory)) : "";
  if (std::strcmp(p_name, "rtspsrc") == 0) {
    g_object_set(p_source, "latency", kRtspLatencyMs, nullptr);
    if (p_settings->rtspTransport == "tcp") {
      gst_util_set_object_arg(G_OBJECT(p_source), "protocols", "tcp");
    } else if (p_settings->rtspTransport == "udp") {
      gst_util_set_object_arg(G_OBJECT(p_source), "protocols", "udp+udp-mcast");
    }
    g_signal_connect(p_source, "select-stream", G_CALLBACK(selectAudioOnly), nullptr);
  }
}

// Decoded audio goes to the converter; anything else (a file's video) is
// not decoded and goes nowhere.
gboolean continueAutoplug(GstElement *, GstPad *, GstCaps *p_caps, gpointer) {
  const GstStructure *p_s = gst_caps_get_structure(p_caps, 0);
  const gchar *p_name = p_s ? gst_structure_get_name(p_s) : "";
  return !(startsWith(p_name, "video/") || startsWith(p_name, "image/") || startsWith(p_name, "text/") ||
           startsWith(p_name, "subpicture/") || startsWith(p_name, "application/x-subtitle"));
}

void onPadAdded(GstElement *, GstPad *p_pad, gpointer p_convert) {
  GstCaps *p_caps = gst_pad_get_current_caps(p_pad);
  if (p_caps == nullptr) p_caps = gst_pad_query_caps(p_pad, nullptr);
  const GstStructure *p_s = p_caps ? gst_caps_get_structure(p_caps, 0) : nullptr;
  const bool audio = p_s != nullptr && std::strcmp(gst_structure_get_name(p_s), "audio/x-raw") == 0;
  if (p_caps) gst_caps_unref(p_caps);
  if (!audio) return;
  GstPad *p_sink = gst_element_get_static_pad(GST_ELEMENT(p_convert), "sink");
  if (!gst_pad_is_linked(p_sink)) gst_pad_link(p_pad, p_sink);  // the first audio stream
  gst_object_unref(p_sink);
}

// GStreamer's error text with the cause its debug text ends with, e.g.
// "Could not open resource for reading and writing. (Failed to connect:
// Connection refused)".
std::string errorText(const GError *p_error, const gchar *p_debug) {
  std::string text = p_error ? p_error->message : "stream error";
  if (p_debug != nullptr) {
    std::string cause = p_debug;
    const size_t line = cause.rfind('\n');
    if (line != std::string::npos) cause = cause.substr(line + 1);
    // Without a line break the debug text is a source position, not a cause.
    if (line != std::string::npos && !cause.empty() && cause != text) text += " (" + cause + ")";
  }
  return text;
}

// The text of an error message from the bus, which it takes (unrefs).
std::string takeErrorText(GstMessage *p_message) {
  GError *p_gerror = nullptr;
  gchar *p_debug = nullptr;
  gst_message_parse_error(p_message, &p_gerror, &p_debug);
  std::string text = errorText(p_gerror, p_debug);
  if (p_gerror) g_error_free(p_gerror);
  g_free(p_debug);
  gst_message_unref(p_message);
  return text;
}

// "" when a file:// URI names a regular file, else why not: a FIFO would
// hold the pipeline's start (and the camera's shutdown) until a writer came.
std::string localFileProblem(const std::string &uri) {
  gchar *p_path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
  if (p_path == nullptr) return "not a usable file:// URI";
  struct stat info {};
  std::string problem;
  if (stat(p_path, &info) != 0) {
    problem = std::string("cannot be opened (") + std::strerror(errno) + ")";
  } else if (!S_ISREG(info.st_mode)) {
    problem = "is not a regular file";
  }
  g_free(p_path);
  return problem;
}

}  // namespace

void initGStreamer() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

std::string decodeUri(const std::string &url) {
  if (url == "-" || startsWith(url, "alsa://") || startsWith(url, "pulse://")) return "";
  if (gst_uri_is_valid(url.c_str())) return url;
  GError *p_error = nullptr;
  gchar *p_uri = gst_filename_to_uri(url.c_str(), &p_error);
  if (p_error) g_error_free(p_error);
  if (p_uri == nullptr) return "";
  std::string uri = p_uri;
  g_free(p_uri);
  return uri;
}

struct AudioStream::Impl {
  GstElement *pipeline = nullptr;
  GstElement *sink = nullptr;
  GstBus *bus = nullptr;
  SourceSettings settings;
  ~Impl() {
    if (pipeline) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    }
    if (bus) gst_object_unref(bus);
  }
};

AudioStream::AudioStream(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
AudioStream::~AudioStream() = default;

std::unique_ptr<AudioStream> AudioStream::open(const std::string &url, int rate, const std::string &rtsp_transport,
                                               std::string *p_error) {
  initGStreamer();
  p_error->clear();
  auto impl = std::make_unique<Impl>();
  impl->settings.rtspTransport = rtsp_transport;
  impl->pipeline = gst_pipeline_new(nullptr);
  GstElement *p_convert = make("audioconvert", "gstreamer1.0-plugins-base", p_error);
  GstElement *p_resample = make("audioresample", "gstreamer1.0-plugins-base", p_error);
  GstElement *p_filter = make("capsfilter", "libgstreamer1.0-0", p_error);
  GstElement *p_sink = make("appsink", "gstreamer1.0-plugins-base", p_error);
  GstElement *p_source = nullptr;
  GstElement *p_parse = nullptr;  // raw PCM on standard input
  const std::string uri = decodeUri(url);
  if (url == "-") {
    p_source = make("fdsrc", "libgstreamer1.0-0", p_error);
    p_parse = make("rawaudioparse", "gstreamer1.0-plugins-base", p_error);
  } else if (startsWith(url, "alsa://") || startsWith(url, "pulse://")) {
    const bool alsa = startsWith(url, "alsa://");
    p_source = make(alsa ? "alsasrc" : "pulsesrc", alsa ? "gstreamer1.0-alsa" : "gstreamer1.0-pulseaudio", p_error);
    const std::string device = url.substr(alsa ? 7 : 8);
    if (p_source && !device.empty()) g_object_set(p_source, "device", device.c_str(), nullptr);
  } else if (uri.empty()) {
    *p_error = "'" + url + "' is neither a URL nor a path";
  } else if (startsWith(uri, "file:") && !localFileProblem(uri).empty()) {
    *p_error = localFileProblem(uri);
  } else {
    p_source = make("uridecodebin", "gstreamer1.0-plugins-base", p_error);
  }
  for (GstElement *p_element : {p_convert, p_resample, p_filter, p_sink, p_source, p_parse}) {
    if (p_element) gst_bin_add(GST_BIN(impl->pipeline), p_element);
  }
  if (!p_error->empty()) return nullptr;

  GstCaps *p_caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING,
                                        "interleaved", "channels", G_TYPE_INT, 1, "rate", G_TYPE_INT, rate, nullptr);
  g_object_set(p_filter, "caps", p_caps, nullptr);
  gst_caps_unref(p_caps);
  // The stream sets the pace: a live source paces itself, a file is read as
  // fast as the engines keep up.
  g_object_set(p_sink, "sync", FALSE, "max-buffers", kMaxQueuedChunks, "drop", FALSE, nullptr);
  bool linked = gst_element_link_many(p_convert, p_resample, p_filter, p_sink, nullptr);
  if (url == "-") {
    g_object_set(p_source, "fd", 0, nullptr);
    g_object_set(p_parse, "use-sink-caps", FALSE, "num-channels", 1, "sample-rate", rate, nullptr);
    gst_util_set_object_arg(G_OBJECT(p_parse), "format", "pcm");
    gst_util_set_object_arg(G_OBJECT(p_parse), "pcm-format", "s16le");
    linked = linked && gst_element_link_many(p_source, p_parse, p_convert, nullptr);
  } else if (!uri.empty()) {
    g_object_set(p_source, "uri", uri.c_str(), nullptr);
    g_signal_connect(p_source, "source-setup", G_CALLBACK(onSourceSetup), &impl->settings);
    g_signal_connect(p_source, "autoplug-continue", G_CALLBACK(continueAutoplug), nullptr);
    g_signal_connect(p_source, "autoplug-select", G_CALLBACK(selectFactory), &impl->settings);
    g_signal_connect(p_source, "pad-added", G_CALLBACK(onPadAdded), p_convert);
  } else {
    linked = linked && gst_element_link(p_source, p_convert);
  }
  if (!linked) {
    *p_error = "the GStreamer pipeline for '" + url + "' could not be linked";
    return nullptr;
  }
  impl->sink = p_sink;
  impl->bus = gst_element_get_bus(impl->pipeline);
  if (gst_element_set_state(impl->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // The bus usually says why; pull() reports it.
    GstMessage *p_message = gst_bus_pop_filtered(impl->bus, GST_MESSAGE_ERROR);
    if (p_message) {
      *p_error = takeErrorText(p_message);
    } else {
      *p_error = "the pipeline did not start";
    }
    return nullptr;
  }
  return std::unique_ptr<AudioStream>(new AudioStream(std::move(impl)));
}

PullResult AudioStream::pull(std::chrono::milliseconds timeout, AudioChunk *p_chunk, std::string *p_reason) {
  Impl &s = *m_impl;
  while (GstMessage *p_message = gst_bus_pop_filtered(s.bus, static_cast<GstMessageType>(GST_MESSAGE_ERROR))) {
    const std::string text = takeErrorText(p_message);
    *p_reason = s.settings.refusedPlaylist ? std::string(kPlaylistRefused) : text;
    return PullResult::kFailed;
  }
  GstSample *p_sample =
      gst_app_sink_try_pull_sample(GST_APP_SINK(s.sink), static_cast<GstClockTime>(timeout.count()) * GST_MSECOND);
  if (p_sample == nullptr) {
    if (gst_app_sink_is_eos(GST_APP_SINK(s.sink))) {
      *p_reason = "end of stream";
      return PullResult::kEnded;
    }
    return PullResult::kTimeout;
  }
  GstBuffer *p_buffer = gst_sample_get_buffer(p_sample);
  PullResult result = PullResult::kTimeout;
  GstMapInfo map;
  if (p_buffer && gst_buffer_map(p_buffer, &map, GST_MAP_READ)) {
    const size_t count = map.size / sizeof(int16_t);
    p_chunk->samples.resize(count);
    if (count > 0) std::memcpy(p_chunk->samples.data(), map.data, count * sizeof(int16_t));
    gst_buffer_unmap(p_buffer, &map);
    p_chunk->hasTimestamp = GST_BUFFER_PTS_IS_VALID(p_buffer);
    p_chunk->timestampNs = p_chunk->hasTimestamp ? GST_BUFFER_PTS(p_buffer) : 0;
    p_chunk->discontinuity = GST_BUFFER_FLAG_IS_SET(p_buffer, GST_BUFFER_FLAG_DISCONT);
    result = PullResult::kData;
  }
  gst_sample_unref(p_sample);
  return result;
}

}  // namespace zq_watch
