/* The raw formats between the capture pipeline and the block pipelines,
 * fixed so that frames and samples can be cut without parsing caps, and
 * the lookup of a named element in a pipeline made from a description. */
#pragma once

#include <gst/gst.h>

#include "gref.h"
#include "options.h"

namespace record {

constexpr int kAudioRate = 48000;
constexpr int kAudioChannels = 1;
constexpr int kAudioBytesPerFrame = 2 * kAudioChannels;  /* S16LE */

/* I420 at the recording's frame rate, square pixels. */
vt::Ref<GstCaps> video_caps (const Options &o, int width, int height);
/* S16LE interleaved at kAudioRate, kAudioChannels. */
vt::Ref<GstCaps> audio_caps ();

/* The parser a stream with these caps goes through before matroskamux
 * (it turns H.264 and H.265 byte streams into the form Matroska keeps,
 * ADTS AAC into raw AAC), or null when the caps need none (H.264 and
 * H.265 already length-prefixed whole frames with codec data). */
const char *parser_for (GstCaps *caps);

/* The element of that name in bin (empty when there is none). */
vt::Ref<GstElement> child_by_name (GstElement *bin, const char *name);

}  // namespace record
