// Writes zq-detect's records as JSON lines, CSV or aligned text, flushing each
// line so a live stream's events appear as they happen.
#ifndef ZQ_TOOLS_ZQ_DETECT_EVENT_WRITER_H_
#define ZQ_TOOLS_ZQ_DETECT_EVENT_WRITER_H_

#include <cstdio>
#include <memory>
#include <string>

#include "frame_record.h"

namespace zq_detect {

enum class OutputFormat { kJsonLines, kCsv, kText };

// Parses "jsonl", "csv" or "text"; false for anything else.
bool parseOutputFormat(const std::string &text, OutputFormat *p_format);

class EventWriter {
 public:
  virtual ~EventWriter() = default;
  // Writes one record and flushes. with_levels adds the rms and noise floor.
  virtual void write(const FrameRecord &record) = 0;
};

// p_out (not owned) must stay open while the writer is used. A CSV writer
// prints its header line at once.
std::unique_ptr<EventWriter> makeEventWriter(OutputFormat format, std::FILE *p_out, bool with_levels);

}  // namespace zq_detect

#endif  // ZQ_TOOLS_ZQ_DETECT_EVENT_WRITER_H_
