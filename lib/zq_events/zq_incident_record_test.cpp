// The one incident record: zqEvents_IncidentJson and zqEvents_SummaryJson
// write the lines zq-detect prints (rounding, null for missing or
// non-finite values, valid UTF-8, extra members), cut to the caller's
// buffer with the full length returned; bad arguments give -1.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "zq_events.h"

namespace {

// Zeroing the whole struct first leaves the label's unused bytes at zero. The values exercise
// rounding: start 1.2000000001 is written as 1.2 and peakDbfs -12.3456 as -12.35.
zqEventsIncident incident() {
  zqEventsIncident i;
  std::memset(&i, 0, sizeof i);
  i.id = 3;
  i.start = 1.2000000001;
  i.end = 2.44;
  i.duration = 1.24;
  i.kind = ZQ_EVENTS_KIND_CLASSIFIED;
  i.classIndex = 2;
  std::strcpy(i.label, "siren");
  i.peakConfidence = 0.999f;
  i.peakDbfs = -12.3456f;
  i.analyses = 2;
  i.loudFrames = 5;
  i.state = ZQ_EVENTS_STATE_ENDED;
  i.flags = ZQ_EVENTS_FLAG_END_OF_INPUT;
  return i;
}

// Fails the test if the call reports an error or if the returned length differs from the written
// string's length.
std::string json(const char *file, const zqEventsIncident &i, const char *const *extra = nullptr) {
  char out[1024];
  const int32_t length = zqEvents_IncidentJson(file, &i, extra, out, sizeof out);
  EXPECT_GE(length, 0);
  EXPECT_EQ(static_cast<size_t>(length), std::strlen(out));
  return out;
}

TEST(ZqEventsRecord, TheIncidentLineAsZqDetectPrintsIt) {
  struct Case {
    const char *name;
    void (*change)(zqEventsIncident *);
    const char *expected;
  };
  const Case cases[] = {
      {"classified", [](zqEventsIncident *) {},
       R"({"record":"incident","file":"a.wav","id":3,"start":1.2,"end":2.44,"duration":1.24,"kind":"classified",)"
       R"("class":2,"label":"siren","peak_confidence":0.999,"peak_dbfs":-12.35,"analyses":2,"loud_frames":5,)"
       R"("state":"ended","end_of_input":true})"},
      {"loud, opened, NaN level",
       [](zqEventsIncident *i) {
         i->kind = ZQ_EVENTS_KIND_LOUD;
         i->classIndex = 0;
         i->label[0] = '\0';
         i->peakConfidence = 0;
         // A NaN level must be written as null, the emptied label as null, and peakConfidence 0 as
         // 0.0.
         i->peakDbfs = std::nanf("");
         i->state = ZQ_EVENTS_STATE_OPENED;
         i->flags = 0;
       },
       R"({"record":"incident","file":"a.wav","id":3,"start":1.2,"end":2.44,"duration":1.24,"kind":"loud",)"
       R"("class":0,"label":null,"peak_confidence":0.0,"peak_dbfs":null,"analyses":2,"loud_frames":5,)"
       R"("state":"opened","end_of_input":false})"},
      {"a label that is not UTF-8", [](zqEventsIncident *i) { std::strcpy(i->label, "a\xff\"b"); },
       R"({"record":"incident","file":"a.wav","id":3,"start":1.2,"end":2.44,"duration":1.24,"kind":"classified",)"
       "\"class\":2,\"label\":\"a\xEF\xBF\xBD\\\"b\",\"peak_confidence\":0.999,\"peak_dbfs\":-12.35,\"analyses\":2,"
       R"("loud_frames":5,"state":"ended","end_of_input":true})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    zqEventsIncident i = incident();
    c.change(&i);
    EXPECT_EQ(json("a.wav", i), c.expected);
  }
}

TEST(ZqEventsRecord, ExtraMembersFollowInTheirOrderAndTheBufferIsCutToFit) {
  // A null-terminated list of key and value pairs, giving "camera":"door" and "type":"end".
  const char *const extra[] = {"camera", "door", "type", "end", nullptr};
  const std::string line = json("cam", incident(), extra);
  EXPECT_NE(line.find(R"("end_of_input":true,"camera":"door","type":"end"})"), std::string::npos) << line;

  const zqEventsIncident i = incident();
  // Holds nine characters plus the terminator, so the line is cut to its first 9 bytes while the
  // full length is still returned.
  char small[10];
  const int32_t length = zqEvents_IncidentJson("cam", &i, extra, small,
                                               sizeof small);
  EXPECT_EQ(length, static_cast<int32_t>(line.size()));
  EXPECT_EQ(std::string(small), line.substr(0, 9));
  // A null buffer with size 0 asks only for the length.
  EXPECT_EQ(zqEvents_IncidentJson("cam", &i, nullptr, nullptr, 0),
            static_cast<int32_t>(json("cam", incident()).size()));
  // A null file or incident, or a null buffer with a non-zero size, gives -1.
  EXPECT_EQ(zqEvents_IncidentJson(nullptr, &i, nullptr, small, sizeof small), -1);
  EXPECT_EQ(zqEvents_IncidentJson("cam", nullptr, nullptr, small, sizeof small), -1);
  EXPECT_EQ(zqEvents_IncidentJson("cam", &i, nullptr, nullptr, 5), -1);
}

TEST(ZqEventsRecord, TheSummaryLineCountsByLabelInLabelOrder) {
  // siren appears twice, so its counts 1 and 3 add up to 4, and the expected line lists alarm
  // before siren.
  const char *labels[] = {"siren", "alarm", "siren"};
  const int64_t counts[] = {1, 2, 3};
  zqEventsSummary s;
  std::memset(&s, 0, sizeof s);
  s.file = "x.wav";
  // Rounded to three decimals, 10.0004 becomes 10.0.
  s.duration = 10.0004;
  s.frames = 250;
  s.analyses = 4;
  s.loudIncidents = 1;
  // The line's incidents value is 1 + 6 = 7.
  s.classifiedIncidents = 6;
  s.endOfInputAnalysis = 1;
  s.labelCount = 3;
  s.labels = labels;
  s.labelCounts = counts;
  char out[512];
  ASSERT_GT(zqEvents_SummaryJson(&s, out, sizeof out), 0);
  EXPECT_STREQ(out, R"({"record":"summary","file":"x.wav","duration":10.0,"frames":250,"analyses":4,)"
                    R"("end_of_input_analysis":true,"failed_frames":0,"incidents":7,"loud":1,"classified":6,)"
                    R"("by_label":{"alarm":2,"siren":4}})");
  // A null labels array while labelCount is 3 is refused with -1.
  s.labels = nullptr;
  EXPECT_EQ(zqEvents_SummaryJson(&s, out, sizeof out), -1);
  EXPECT_EQ(zqEvents_SummaryJson(nullptr, out, sizeof out), -1);
}

}  // namespace
