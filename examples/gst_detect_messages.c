/* A GStreamer host of zqaudiodetect: decodes any audio file GStreamer reads and
 * prints one line per sound from the element's bus messages.
 * Usage: gst_detect_messages FILE   (GST_PLUGIN_PATH must reach libgstzqaudio.so) */
#include <gst/gst.h>

int main(int argc, char **argv) {
  gst_init(&argc, &argv);
  if (argc != 2) { g_printerr("usage: gst_detect_messages FILE\n"); return 2; }
  /* The file name is escaped so that quotes or backslashes in it cannot end the quoted location
     value inside the launch text. */
  gchar *location = g_strescape(argv[1], NULL);
  /* decodebin decodes the file, audioconvert and audioresample adapt format and rate for
     zqaudiodetect, and fakesink discards the audio. */
  gchar *text = g_strdup_printf("filesrc location=\"%s\" ! decodebin ! audioconvert ! audioresample ! "
                                "zqaudiodetect ! fakesink", location);
  GError *error = NULL;
  GstElement *pipeline = gst_parse_launch(text, &error);
  g_free(text); g_free(location);
  if (pipeline == NULL) { g_printerr("%s\n", error->message); g_clear_error(&error); return 1; }
  GstBus *bus = gst_element_get_bus(pipeline);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  int status = 0;
  for (gboolean done = FALSE; !done;) {
    /* Blocks with no timeout; messages of other types are dropped by the filtered pop. */
    GstMessage *m = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE,
                                               GST_MESSAGE_ELEMENT | GST_MESSAGE_ERROR | GST_MESSAGE_EOS);
    const GstStructure *s = gst_message_get_structure(m);
    /* Element messages from other elements are skipped by the structure name check. */
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ELEMENT && gst_structure_has_name(s, "zqaudiodetect")) {
      guint64 ts = 0, duration = 0; gdouble confidence = 0, dbfs = 0;
      /* Times are nanoseconds: timestamp 1500000000 with duration 500000000 prints "1.50-2.00 s".
         Fields that are absent keep their zero values. */
      gst_structure_get(s, "timestamp", G_TYPE_UINT64, &ts, "duration", G_TYPE_UINT64, &duration,
                        "confidence", G_TYPE_DOUBLE, &confidence, "rms-dbfs", G_TYPE_DOUBLE, &dbfs, NULL);
      g_print("%.2f-%.2f s %s %s confidence %.3f peak %.1f dBFS\n", ts / 1e9, (ts + duration) / 1e9,
              gst_structure_get_string(s, "kind"), gst_structure_get_string(s, "label"), confidence, dbfs);
    } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
      gst_message_parse_error(m, &error, NULL);
      g_printerr("error: %s\n", error->message);
      g_clear_error(&error);
      /* An error ends the loop and makes the exit status 1; end-of-stream leaves it 0. */
      status = 1; done = TRUE;
    } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) {
      done = TRUE;
    }
    gst_message_unref(m);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(bus); gst_object_unref(pipeline);
  return status;
}
