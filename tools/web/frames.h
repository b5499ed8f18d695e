/* Pictures of a recording: one frame as JPEG (the key frame at or before a
 * time, decoded alone, so it is fast; or the exact frame) and the thumbnail track of hover
 * previews, a WebVTT file of cues pointing into one sprite image of key
 * frames every S seconds. */
#pragma once

#include <string>

#include "playlist.h"

namespace web {

/* Thumbnails a sprite holds at most; cues per row of the sprite. */
constexpr int kMaxThumbnails = 400;
constexpr int kSpriteColumns = 10;

/* The width (a multiple of 4, 16 to 1920) and height of pictures of the
 * plan's video at about width (0: the video's own width). */
void picture_size (const Plan &plan, int width, int *w, int *h);

/* The key frame at or before t_ns as JPEG of width w, height h (fast: one
 * frame decoded); with exact, the frame shown at t_ns (its group of frames
 * decoded). */
bool frame_jpeg (const Plan &plan, gint64 t_ns, int w, int h, bool exact,
    const Cancel &cancel, std::string *jpeg, std::string *why);

/* The times of the thumbnails: 0, every, 2 every … before the end. */
std::vector<gint64> thumbnail_times (const Plan &plan, gint64 every_ns);

/* The WebVTT track whose cues point into sprite_url#xywh=… */
std::string thumbnails_vtt (const Plan &plan, gint64 every_ns, int w, int h,
    const std::string &sprite_url);

/* The sprite: the thumbnails in rows of kSpriteColumns, as JPEG. */
bool sprite_jpeg (const Plan &plan, gint64 every_ns, int w, int h,
    const Cancel &cancel, std::string *jpeg, std::string *why);

}  // namespace web
