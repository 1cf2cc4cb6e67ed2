// The zqaudio plugin: registers the zqaudiodetect element.
#include <gst/gst.h>

#include "gstzqaudiodetect.h"

#ifndef PACKAGE
// Fallback for builds that do not define PACKAGE, which GST_PLUGIN_DEFINE uses.
#define PACKAGE "zq_audio_analytics"
#endif

// A FALSE return from the registration makes the plugin fail to load.
static gboolean plugin_init(GstPlugin *plugin) { return gst_zq_audio_detect_register(plugin); }

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, zqaudio, "Audio event detection (loud and classified sounds)",
                  plugin_init, ZQ_GST_VERSION, ZQ_GST_LICENSE, "zq_audio_analytics", ZQ_GST_ORIGIN)
