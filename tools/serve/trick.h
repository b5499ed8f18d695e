/* Trick play: what a PLAY at a rate asks of the pipeline, and the key
 * frames of a backwards play.
 *
 * A client's decoder must get inter frames in decoding order, which runs
 * forwards, and RTP timestamps must grow with every packet (RFC 2326,
 * appendix B).  So beyond 2x and at every negative rate only key frames
 * of the video are sent: each one's RTP time then follows the one before
 * it while the media time runs at the rate asked, backwards too.  Audio
 * stays, each frame backwards in its turn (a client that waits for every
 * stream before it plays, as rtspsrc does, would wait for ever on a
 * stream left silent).
 *
 * Backwards, the demuxer hands the key frames over a chunk (a cluster of
 * the file) at a time, each chunk in forward order: the server holds a
 * chunk and sends it last first.  A key frame stands for the stretch up
 * to the key frame played before it: it lasts until then.  A sink sends a backwards buffer
 * at its end, so with the one-frame duration it was stored with, the
 * first key frame of a PLAY would go out a whole key-frame interval after
 * the PLAY, and every later one as late. */
#pragma once

#include <gst/gst.h>

namespace serve {

/* The seek flags for a PLAY at rate (Scale times Speed). */
GstSeekFlags trick_flags (double rate, GstSeekFlags flags);

/* The element in front of a payloader: while a segment plays backwards,
 * buffers go out last first within each chunk, each lasting until the
 * one sent before it starts, in running time, across the segments of the
 * blocks (the first of a play: until its segment's stop); a frame that is
 * no key frame is dropped.  Forwards it passes everything on but a
 * buffer whose timestamp lies outside the segment (a payloader would
 * stamp it with its base RTP time).  A floating reference. */
GstElement *make_trick_filter ();

}  // namespace serve
