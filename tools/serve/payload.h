/* Payloader choice: the stored streams are paid out as they are, each
 * through the RTP payloader its media type calls for, named pay0, pay1 ...
 * as the RTSP server library expects.  The payloaders must exist before the
 * media is prepared, so they are made from the tracks of the recording's
 * first block (read_tracks), and each source pad is linked to the first
 * free payloader of its media type when it appears.  A track without a
 * payloader is left out (the session serves the others). */
#pragma once

#include <gst/gst.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "refs.h"

namespace serve {

struct Payloader {
  const char *media_type;
  const char *element;
  bool convert;            /* raw audio: audioconvert in front */
  int mpegversion;         /* audio/mpeg: 4 AAC, 1 MPEG-1/2 audio; else 0 */
};

/* The payloader of a track, or null when there is none (or the element is
 * not installed). */
const Payloader *payloader_for (const vt::Track &track);

/* "track 1 (audio/x-foo, ...) has no RTP payloader": for the log. */
std::string no_payloader_text (size_t index, const vt::Track &track);

/* The tracks of a block file; false with why when it cannot be read or
 * holds no track. */
bool read_tracks (const std::string &file, std::vector<vt::Track> *tracks,
    std::string *why);

/* The payloaders of one media, and which of them a source pad took. */
class PayloadLinks {
public:
  /* Adds a payloader for every track that has one to bin (pay0, pay1 ...
   * in track order, skipping the others); false when no track has one or
   * an element cannot be made (the caller drops the bin). */
  bool add (GstBin *bin, const std::vector<vt::Track> &tracks);
  /* Links a source pad to the first free payloader of its media type; a
   * pad without one (a track left out of the SDP) drops what it gets. */
  void link (GstPad *pad);

private:
  struct Entry {
    const Payloader *payloader;
    GstElement *element;     /* owned by the bin */
    bool used;
  };
  std::mutex lock_;
  std::vector<Entry> entries_;   /* under lock_ once the media runs */
};

/* Calls links->link for every source pad src adds; links lives as long as
 * the handler. */
void link_pads_on_add (GstElement *src, std::unique_ptr<PayloadLinks> links);

}  // namespace serve
