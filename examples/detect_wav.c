/* The smallest host: prints the events the engine finds in a 16 kHz mono
 * 16-bit WAV file (its 44-byte header is skipped).
 * Usage: detect_wav FILE.wav [--frames]
 * With --frames it prints every frame's result record instead, the confidence
 * also as its IEEE-754 bits, so that two builds can be compared exactly:
 *   frame return processed isEvent eventType classIndex confidence bits level */
#include <stdio.h>
#include <string.h>
#include <zq_audio_analytics.h>

static void print_record(int32_t i, int32_t rc, const zqAudioResult *r) {
  uint32_t bits;
  memcpy(&bits, &r->confidence, sizeof bits);
  printf("%d %d %d %d %d %d %.9g %08lx %d\n", (int)i, (int)rc, (int)r->processed, (int)r->isEvent,
         (int)r->eventType, (int)r->classIndex, r->confidence, (unsigned long)bits, (int)r->level);
}

int main(int argc, char **argv) {
  zqAudioInitParams init;
  memset(&init, 0, sizeof init);
  init.sampleRate = 16000; init.channels = 1; init.frameLengthMs = 40; /* 640 samples */
  const int every_frame = argc > 2 && strcmp(argv[2], "--frames") == 0;
  FILE *wav = argc > 1 ? fopen(argv[1], "rb") : NULL;
  zqAudioEngine *engine = zqAudio_Init(&init);   /* model from ../share beside the library */
  if (wav == NULL || engine == NULL || fseek(wav, 44, SEEK_SET) != 0) {
    fprintf(stderr, "%s\n", engine == NULL ? "no engine: unsupported configuration or no usable model"
                                            : "usage: detect_wav FILE.wav [--frames] (16 kHz mono 16-bit)");
    if (wav != NULL) fclose(wav);
    zqAudio_Release(engine); /* a null handle is refused harmlessly */
    return 1;
  }
  int16_t samples[640];
  const zqAudioFrame frame[1] = { samples };
  for (int32_t i = 0; fread(samples, sizeof samples, 1, wav) == 1; ++i) {
    zqAudioResult r;
    memset(&r, 0, sizeof r);
    const int32_t rc = zqAudio_Process(engine, i, frame, &r);
    if (every_frame)
      print_record(i, rc, &r);
    else if (rc == ZQ_AUDIO_SUCCESS && r.isEvent)
      printf("%.2f s: %s class %d confidence %.3f\n", i * 0.04,
             r.eventType == ZQ_AUDIO_EVENT_CLASSIFIED ? "classified" : "loud", r.classIndex, r.confidence);
  }
  zqAudio_Release(engine);
  fclose(wav);
  return 0;
}
