// zq-rtsp-serve: recordings as loopback RTSP cameras, for trying zq-watch
// without a camera and for its tests and benchmark. Serves each recording as
// uncompressed 16-bit RTP audio (so what a camera receives is bit-exact), in
// an endless loop, each client from the start.
//
//   zq-rtsp-serve PORT /path=FILE.wav [/path=FILE.wav ...]
//
// Listens on 127.0.0.1 only. PORT 0 picks a free port. Prints "ready PORT"
// on standard output once listening; runs until SIGINT or SIGTERM.
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <sndfile.h>

#include <cstdio>
#include <cstring>
#include <glib-unix.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// One recording, decoded once, shared by every client of its path.
struct Recording {
  // Interleaved channels are averaged into one, so clients receive mono whatever the file holds.
  std::vector<int16_t> samples;  // mono
  int rate = 0;
};

// Samples sent per buffer: 20 ms.
constexpr int kChunkMs = 20;

struct Client {
  const Recording *recording = nullptr;
  // position wraps at the end of the recording while sent keeps growing, so timestamps never jump
  // back when the loop restarts.
  size_t position = 0;   // next sample of the recording
  uint64_t sent = 0;     // samples sent, for timestamps
};

// Reads every frame as 16-bit, then averages each frame's channels with integer division, so
// stereo 100 and -3 give 97/2 = 48. Only frames actually read are kept, and an empty result counts
// as failure, which also keeps needData's modulo by samples.size() from dividing by zero.
bool loadRecording(const std::string &path, Recording *p_out) {
  SF_INFO info;
  std::memset(&info, 0, sizeof info);
  SNDFILE *p_file = sf_open(path.c_str(), SFM_READ, &info);
  if (p_file == nullptr) return false;
  std::vector<int16_t> interleaved(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
  const sf_count_t got = sf_readf_short(p_file, interleaved.data(), info.frames);
  sf_close(p_file);
  p_out->rate = info.samplerate;
  p_out->samples.resize(static_cast<size_t>(got));
  for (sf_count_t i = 0; i < got; ++i) {
    int sum = 0;
    for (int c = 0; c < info.channels; ++c) sum += interleaved[static_cast<size_t>(i * info.channels + c)];
    p_out->samples[static_cast<size_t>(i)] = static_cast<int16_t>(sum / info.channels);
  }
  return !p_out->samples.empty();
}

// Called whenever appsrc wants data; the requested size is ignored and one 20 ms chunk is pushed:
// at 48000 Hz count is 48000*20/1000 = 960 samples, 1920 bytes. The modulo wraps position, so a
// recording shorter than a chunk repeats inside it.
void needData(GstAppSrc *p_src, guint, gpointer p_data) {
  auto *p_client = static_cast<Client *>(p_data);
  const Recording &r = *p_client->recording;
  const size_t count = static_cast<size_t>(r.rate) * kChunkMs / 1000;
  GstBuffer *p_buffer = gst_buffer_new_allocate(nullptr, count * sizeof(int16_t), nullptr);
  GstMapInfo map;
  gst_buffer_map(p_buffer, &map, GST_MAP_WRITE);
  auto *p_out = reinterpret_cast<int16_t *>(map.data);
  for (size_t i = 0; i < count; ++i) {
    p_out[i] = r.samples[p_client->position];
    p_client->position = (p_client->position + 1) % r.samples.size();
  }
  gst_buffer_unmap(p_buffer, &map);
  // The PTS comes from samples sent so far: after 960 samples at 48000 Hz the next buffer starts
  // at 20 ms, and it keeps rising across loops.
  GST_BUFFER_PTS(p_buffer) = gst_util_uint64_scale(p_client->sent, GST_SECOND, static_cast<guint64>(r.rate));
  GST_BUFFER_DURATION(p_buffer) = gst_util_uint64_scale(count, GST_SECOND, static_cast<guint64>(r.rate));
  p_client->sent += count;
  gst_app_src_push_buffer(p_src, p_buffer);
}

// Runs for each new media; with the factory not shared, each client gets its own pipeline and
// Client, starting at sample 0.
void mediaConfigure(GstRTSPMediaFactory *, GstRTSPMedia *p_media, gpointer p_recording) {
  const auto *p_rec = static_cast<const Recording *>(p_recording);
  GstElement *p_bin = gst_rtsp_media_get_element(p_media);
  GstElement *p_src = gst_bin_get_by_name(GST_BIN(p_bin), "src");
  GstCaps *p_caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING,
                                        "interleaved", "channels", G_TYPE_INT, 1, "rate", G_TYPE_INT, p_rec->rate,
                                        nullptr);
  // max-bytes of rate bytes holds rate/2 samples, half a second of 16-bit mono audio, queued ahead
  // in appsrc.
  g_object_set(p_src, "caps", p_caps, "format", GST_FORMAT_TIME, "is-live", FALSE, "max-bytes",
               static_cast<guint64>(p_rec->rate), nullptr);
  gst_caps_unref(p_caps);
  auto *p_client = new Client;
  p_client->recording = p_rec;
  // The client state lives as long as the media.
  g_object_set_data_full(G_OBJECT(p_media), "zq-client", p_client, [](gpointer p) { delete static_cast<Client *>(p); });
  g_signal_connect(p_src, "need-data", G_CALLBACK(needData), p_client);
  // gst_bin_get_by_name and gst_rtsp_media_get_element return new references, released here once
  // the signal is connected.
  gst_object_unref(p_src);
  gst_object_unref(p_bin);
}

gboolean quit(gpointer p_loop) {
  g_main_loop_quit(static_cast<GMainLoop *>(p_loop));
  // G_SOURCE_REMOVE detaches the signal source after its first signal; the loop ends and main
  // releases the server.
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char **argv) {
  gst_init(&argc, &argv);
  const char *p_usage =
      "usage: zq-rtsp-serve PORT /path=FILE.wav [/path=FILE.wav ...]\n"
      "\n"
      "Serves each recording at rtsp://127.0.0.1:PORT/path as a camera's audio, in an\n"
      "endless loop, each client from the start (127.0.0.1 only; PORT 0 picks a free\n"
      "port). Prints \"ready PORT\" once listening; runs until SIGINT or SIGTERM.\n"
      "Example: zq-rtsp-serve 8554 /front=data/sample/zq_sample.wav\n";
  // Exit status 0 for help, 2 for bad usage or a malformed argument, 1 when a recording cannot be
  // read or the port cannot be bound.
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(p_usage, stdout);
    return 0;
  }
  if (argc < 3) {
    std::fputs(p_usage, stderr);
    return 2;
  }
  GMainLoop *p_loop = g_main_loop_new(nullptr, FALSE);
  GstRTSPServer *p_server = gst_rtsp_server_new();
  gst_rtsp_server_set_address(p_server, "127.0.0.1");
  // PORT is passed as a service string; "0" lets the system choose, and the port actually bound is
  // printed once listening.
  gst_rtsp_server_set_service(p_server, argv[1]);
  GstRTSPMountPoints *p_mounts = gst_rtsp_server_get_mount_points(p_server);
  // unique_ptr keeps each Recording at a fixed address, so the raw pointers handed to
  // media-configure stay valid as the vector grows, until main returns.
  std::vector<std::unique_ptr<Recording>> recordings;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    // The mount path is everything before the first '=' and the file everything after, so
    // "/front=a.wav" serves a.wav at /front.
    if (arg.empty() || arg[0] != '/' || eq == std::string::npos) {
      std::fprintf(stderr, "%s: expected /path=FILE, got '%s'\n", argv[0], argv[i]);
      return 2;
    }
    recordings.push_back(std::make_unique<Recording>());
    if (!loadRecording(arg.substr(eq + 1), recordings.back().get())) {
      std::fprintf(stderr, "%s: cannot read %s\n", argv[0], arg.substr(eq + 1).c_str());
      return 1;
    }
    GstRTSPMediaFactory *p_factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(p_factory, "( appsrc name=src ! audioconvert ! rtpL16pay name=pay0 pt=96 )");
    gst_rtsp_media_factory_set_shared(p_factory, FALSE);
    g_signal_connect(p_factory, "media-configure", G_CALLBACK(mediaConfigure), recordings.back().get());
    gst_rtsp_mount_points_add_factory(p_mounts, arg.substr(0, eq).c_str(), p_factory);
  }
  g_object_unref(p_mounts);
  // attach returns 0 when the server cannot start listening.
  if (gst_rtsp_server_attach(p_server, nullptr) == 0) {
    std::fprintf(stderr, "%s: cannot listen on 127.0.0.1:%s\n", argv[0], argv[1]);
    return 1;
  }
  std::printf("ready %d\n", gst_rtsp_server_get_bound_port(p_server));
  // Flushed at once so a parent reading the pipe learns the port before it connects.
  std::fflush(stdout);
  g_unix_signal_add(SIGINT, quit, p_loop);
  g_unix_signal_add(SIGTERM, quit, p_loop);
  g_main_loop_run(p_loop);
  g_object_unref(p_server);
  g_main_loop_unref(p_loop);
  return 0;
}
