// The table of short non-event sounds followed (or preceded) by digital
// silence that every path ending a stream must report without a class: the
// engine, zq-detect, the zqaudiodetect element and the Python Stream all take
// their cases from here, so one table holds the bundled model to it.
#ifndef ZQ_TESTS_DIGITAL_SILENCE_SILENCE_CASES_H_
#define ZQ_TESTS_DIGITAL_SILENCE_SILENCE_CASES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace zq_silence {

// The sound in a case; exact zeros (digital silence) surround it.
enum class Sound {
  kNone,         // nothing: a stream of digital silence only
  kNoise,        // uniform white noise of peak `level`
  kTone,         // a 440 Hz sine of peak `level`
  kClick,        // five samples of up to `level`
  kKnock,        // three knocks: damped 110/180/260 Hz resonances 0.25 s apart
  kRecording,    // a recorded file, read and resampled as zq-detect reads it
};

struct SilenceCase {
  const char *name;          // identifier, usable in test and file names
  Sound sound;
  double leadingSeconds;     // digital zeros before the sound
  double soundSeconds;       // generated sounds: their length
  double level;              // generated sounds: peak amplitude (full scale 32767)
  const char *recording;     // kRecording: file name in the recordings folder
  double trailingSeconds;    // digital zeros after the sound, before the end of input
  bool speechAllowed;        // a spoken word: `speech` is the one class that is right
};

// Every case, in a fixed order.
const std::vector<SilenceCase> &silenceCases();

// The folder the recorded cases are read from (Debian's alsa-utils sounds).
std::string recordingsFolder();

// The samples of `c` at `rate` Hz (deterministic: the same on every call).
// Returns false with *p_why set when the case's recording cannot be read
// (the file is absent: install alsa-utils).
bool caseSamples(const SilenceCase &c, int rate, std::vector<int16_t> *p_samples, std::string *p_why);

// One classified report of a path: when it was reported and what.
struct ClassReport {
  double seconds = 0.0;  // start of the analysed second (or of the incident)
  std::string label;
  double confidence = 0.0;
  bool endOfInput = false;  // the analysis ran on frames added after the input ended
};

// "" when `reports` are acceptable for `c` (none, or only `speech` where a
// spoken word allows it); else one line per offending report, with its
// time, label and confidence, for the failure message.
std::string unexpectedClasses(const SilenceCase &c, const std::vector<ClassReport> &reports);

}  // namespace zq_silence

#endif  // ZQ_TESTS_DIGITAL_SILENCE_SILENCE_CASES_H_
