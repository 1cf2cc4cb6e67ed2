// Writes zq-detect's records as JSON lines, CSV or aligned text, flushing each
// line so a live stream's incidents appear as they happen. Every record is
// one well-formed line whatever the file names and labels hold (see
// output_text.h), and no number is ever printed as NaN or infinity (JSON:
// null; CSV: an empty field).
#ifndef ZQ_TOOLS_ZQ_DETECT_EVENT_WRITER_H_
#define ZQ_TOOLS_ZQ_DETECT_EVENT_WRITER_H_

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "frame_record.h"
#include "zq_class_labels.h"

namespace zq_detect {

enum class OutputFormat { kJsonLines, kCsv, kText };

// Parses "jsonl", "csv" or "text"; false for anything else.
bool parseOutputFormat(const std::string &text, OutputFormat *p_format);

struct WriterSetup {
  OutputFormat format = OutputFormat::kJsonLines;
  bool frames = false;       // per-frame records (else incidents)
  bool noiseFloor = false;   // frame records carry the noise floor
  bool scores = false;       // records carry the eight probabilities
  zq_events::ClassLabels labels = zq_events::defaultLabels();  // names of the score columns
};

class RecordWriter {
 public:
  virtual ~RecordWriter() = default;
  // Each writes one record and flushes; throws OutputError when the output
  // refuses it.
  virtual void frame(const FrameRecord &record) = 0;
  virtual void incident(const std::string &file, const zqEventsIncident &incident) = 0;
  virtual void analysis(const AnalysisRecord &record) = 0;
  // JSON lines: a "summary" record; CSV: a comment line starting with '#';
  // text: one line.
  virtual void summary(const InputSummary &summary) = 0;
};

// p_out (not owned) must stay open while the writer is used. A CSV writer
// prints its header line at once (and may throw OutputError).
std::unique_ptr<RecordWriter> makeRecordWriter(const WriterSetup &setup, std::FILE *p_out);

// The summary as one readable line (without a newline).
std::string summaryText(const InputSummary &summary);

}  // namespace zq_detect

#endif  // ZQ_TOOLS_ZQ_DETECT_EVENT_WRITER_H_
