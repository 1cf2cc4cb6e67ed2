// digital_silence_wavs FOLDER: writes each case of the silence table as
// FOLDER/<name>.wav (16000 Hz mono 16-bit PCM, exact zeros kept), the
// engine's analyses of it at thresholds of 0 as FOLDER/<name>.analyses.tsv
// (frame, label, confidence, 1 for an analysis on padding), and the list
// FOLDER/cases.tsv, one line per case: name, 1 when `speech` is allowed, the
// file name, and why the case was left out ("" when written). The zq-detect
// and Python tests read the table through these files.
#include <sndfile.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "engine_run.h"
#include "silence_cases.h"

namespace {

bool writeWav(const std::string &path, const std::vector<int16_t> &samples) {
  SF_INFO info = {};
  info.samplerate = zq_silence::kRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    std::fprintf(stderr, "digital_silence_wavs: %s: %s\n", path.c_str(), sf_strerror(nullptr));
    return false;
  }
  const sf_count_t written = sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  const bool ok = written == static_cast<sf_count_t>(samples.size()) && sf_close(file) == 0;
  if (!ok) std::fprintf(stderr, "digital_silence_wavs: %s could not be written\n", path.c_str());
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: digital_silence_wavs FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  std::ofstream list(folder + "/cases.tsv");
  for (const zq_silence::SilenceCase &c : zq_silence::silenceCases()) {
    std::vector<int16_t> samples;
    std::string why;
    const std::string file = std::string(c.name) + ".wav";
    if (zq_silence::caseSamples(c, zq_silence::kRate, &samples, &why)) {
      if (!writeWav(folder + "/" + file, samples)) return 1;
      std::vector<zq_silence::Analysis> analyses;
      std::string error;
      if (!zq_silence::engineAnalyses(samples, 0.0f, &analyses, &error)) {
        std::fprintf(stderr, "digital_silence_wavs: %s\n", error.c_str());
        return 1;
      }
      std::ofstream out(folder + "/" + c.name + ".analyses.tsv");
      for (const zq_silence::Analysis &a : analyses) {
        char line[256];
        std::snprintf(line, sizeof line, "%lld\t%s\t%.9g\t%d\n", static_cast<long long>(a.frame), a.label.c_str(),
                      static_cast<double>(a.confidence), a.padding ? 1 : 0);
        out << line;
      }
      if (!out) return 1;
    }
    list << c.name << '\t' << (c.speechAllowed ? 1 : 0) << '\t' << file << '\t' << why << '\n';
  }
  list.close();
  if (!list) {
    std::fprintf(stderr, "digital_silence_wavs: %s/cases.tsv could not be written\n", folder.c_str());
    return 1;
  }
  return 0;
}
