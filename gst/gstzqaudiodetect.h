/* zqaudiodetect: a pass-through GStreamer analyser that runs the audio event
 * engine over mono S16LE audio and posts one element message named
 * "zqaudiodetect" on the bus per event (or per incident), and one named
 * "zqaudiodetect-settings" with the thresholds in use when PLAYING starts.
 * Buffers leave the element unchanged and without added latency. */
#ifndef ZQ_GST_ZQAUDIODETECT_H_
#define ZQ_GST_ZQAUDIODETECT_H_

#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_ZQ_AUDIO_DETECT (gst_zq_audio_detect_get_type())
G_DECLARE_FINAL_TYPE(GstZqAudioDetect, gst_zq_audio_detect, GST, ZQ_AUDIO_DETECT, GstBaseTransform)

/* Registers the element with the plugin (called from the plugin's init). */
gboolean gst_zq_audio_detect_register(GstPlugin *plugin);

G_END_DECLS

#endif /* ZQ_GST_ZQAUDIODETECT_H_ */
