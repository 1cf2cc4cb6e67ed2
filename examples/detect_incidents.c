/* A host that reports what zq-detect reports: incidents (one line per sound,
 * with start, end, class, peak confidence and level), using the model's own
 * labels, frame length and recommended thresholds. The engine gives one
 * result per frame; libzq_events turns those into incidents.
 * Usage: detect_incidents FILE.wav  (mono 16-bit PCM, "data" right after "fmt ")
 * Prints the lines `zq-detect --format csv FILE.wav` prints for incidents. */
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <zq_audio_analytics.h>
#include <zq_events.h>

static void print_incidents(const char *file, const zqEventsIncident *p, int32_t count) {
  for (int32_t i = 0; i < count; ++i, ++p)
    printf("incident,%s,%" PRId64 ",%.3f,%.3f,%.3f,%s,%d,%s,%.6f,%.2f,%d,%d,%s,%d\n", file, p->id, p->start,
           p->end, p->duration, p->kind == ZQ_EVENTS_KIND_CLASSIFIED ? "classified" : "loud", (int)p->classIndex,
           p->label, p->peakConfidence, p->peakDbfs, (int)p->analyses, (int)p->loudFrames,
           p->state == ZQ_EVENTS_STATE_ENDED ? "ended" : "opened", (p->flags & ZQ_EVENTS_FLAG_END_OF_INPUT) != 0);
}

int main(int argc, char **argv) {
  unsigned char header[44];
  FILE *wav = argc == 2 ? fopen(argv[1], "rb") : NULL;
  if (wav == NULL || fread(header, sizeof header, 1, wav) != 1 || memcmp(header + 8, "WAVE", 4) != 0 ||
      header[22] != 1 || header[34] != 16 || memcmp(header + 36, "data", 4) != 0) {
    fprintf(stderr, "usage: detect_incidents FILE.wav (mono 16-bit PCM)\n");
    if (wav != NULL) fclose(wav);
    return 2;
  }
  /* The model's streams, from ../share beside the libraries as the engine
   * reads it. A stream that is absent gives the defaults; a broken one is an
   * error, and a host refuses the model rather than guess. */
  zqEventsLabels labels;
  zqAudioParams params;
  int32_t model_rate = 0, frame_ms = 0;
  char error[512];
  if (zqEvents_ReadLabels(NULL, &labels, error, sizeof error) == ZQ_EVENTS_ERROR ||
      zqEvents_ReadModelInfo(NULL, &model_rate, &frame_ms, error, sizeof error) == ZQ_EVENTS_ERROR ||
      zqEvents_ReadRecommendedThresholds(NULL, params.thresholds, error, sizeof error) == ZQ_EVENTS_ERROR) {
    fprintf(stderr, "detect_incidents: %s\n", error);
    fclose(wav);
    return 1;
  }
  zqAudioInitParams init;
  memset(&init, 0, sizeof init);
  init.sampleRate = header[24] | header[25] << 8 | header[26] << 16 | (int32_t)header[27] << 24;
  init.channels = 1;
  init.frameLengthMs = frame_ms;
  const int32_t frame_size = init.sampleRate / 1000 * frame_ms;
  zqEventsMergerConfig config = {init.sampleRate, frame_size, -1.0 /* default gap */, 0, &labels};
  zqAudioEngine *engine = zqEvents_IsSupportedConfiguration(init.sampleRate, frame_ms) ? zqAudio_Init(&init) : NULL;
  zqEventsMerger *merger = zqEvents_MergerCreate(&config);
  if (engine == NULL || merger == NULL || frame_size > 48000 || zqAudio_SetParams(engine, &params) != ZQ_AUDIO_SUCCESS) {
    fprintf(stderr, "detect_incidents: no engine for %d Hz with %d ms frames and the model\n", (int)init.sampleRate,
            (int)frame_ms);
    zqAudio_Release(engine);
    zqEvents_MergerRelease(merger);
    fclose(wav);
    return 1;
  }
  /* Only the data chunk is audio: a file may carry other chunks after it. */
  uint32_t left = (header[40] | header[41] << 8 | header[42] << 16 | (uint32_t)header[43] << 24) / 2;
  static int16_t samples[48000];
  const zqAudioFrame frame[1] = {samples};
  zqEventsIncident out[ZQ_EVENTS_OUTPUT_CAPACITY];
  int32_t count = 0, got = 0, padding = 0;
  /* After the input, up to 24 quiet frames let a countdown it cut short end
   * in its analysis; a last partial frame is completed with silence. */
  for (int32_t i = 0; padding < 24; ++i) {
    if (padding == 0) {
      got = (int32_t)fread(samples, sizeof samples[0], left < (uint32_t)frame_size ? left : (size_t)frame_size, wav);
      left -= (uint32_t)got;
    }
    if (got == 0) ++padding;
    memset(samples + got, 0, (size_t)(frame_size - got) * sizeof samples[0]);
    zqAudioResult r;
    const int32_t rc = zqAudio_Process(engine, i, frame, &r);
    zqEvents_MergerPush(merger, i, &r, zqEvents_FrameRms(samples, frame_size),
                        got == 0 ? ZQ_EVENTS_FRAME_PADDING : 0, out, ZQ_EVENTS_OUTPUT_CAPACITY, &count);
    print_incidents(argv[1], out, count);
    if (got == 0 && (r.level > 0 || rc != ZQ_AUDIO_SUCCESS)) break; /* the analysis came */
  }
  do {
    zqEvents_MergerFlush(merger, out, ZQ_EVENTS_OUTPUT_CAPACITY, &count);
    print_incidents(argv[1], out, count);
  } while (count > 0);
  zqEvents_MergerRelease(merger);
  zqAudio_Release(engine);
  fclose(wav);
  return 0;
}
