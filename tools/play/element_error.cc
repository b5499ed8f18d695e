#include "element_error.h"

#include <algorithm>
#include <cstring>

#include "damage.h"
#include "probe.h"

namespace play {

namespace {

/* The first 'QUOTED' text. */
std::string quoted (const char *text)
{
  const char *open = text ? strchr (text, '\'') : nullptr;
  const char *close = open ? strchr (open + 1, '\'') : nullptr;
  return close ? std::string (open + 1, close) : std::string ();
}

}  // namespace

bool parse_load_error (const GError *error, const char *debug, LoadError *out)
{
  if (!error || error->domain != GST_RESOURCE_ERROR ||
      (error->code != GST_RESOURCE_ERROR_OPEN_READ &&
          error->code != GST_RESOURCE_ERROR_NOT_FOUND))
    return false;
  if (g_strcmp0 (error->message, "Could not load file.") == 0 && debug) {
    /* GStreamer puts "FILE(LINE): FUNCTION (): OBJECT:" on a line of its
     * own before the element's debug text, "[block 'ID' of recording 'R',
     * ]PATH: CAUSE" (ids hold no '/', so "', /" ends the block's part).  A
     * block file's name ends in ".mkv", which marks where the path ends
     * even when it holds a ": " itself. */
    const char *nl = strchr (debug, '\n');
    std::string text = nl ? nl + 1 : debug;
    if (text.rfind ("block '", 0) == 0) {
      /* The block's file is a path or a URI, whose "//" no id holds. */
      size_t named = std::string::npos;
      for (const char *lead : { "', /", "', file://", "', http://", "', https://" })
        named = std::min (named, text.find (lead));
      if (named != std::string::npos)
        text = text.substr (named + 3);
    }
    size_t end = text.find (".mkv: ");
    size_t cut = end != std::string::npos ? end + 4 : text.find (": ");
    if (cut == std::string::npos || cut == 0)
      return false;
    out->path = text.substr (0, cut);
    out->cause = text.substr (cut + 2);
    return true;
  }
  /* The first file: the message itself names it. */
  std::string path = quoted (error->message);
  if (path.empty () || (path[0] != '/' && !vt::is_block_uri (path)))
    return false;
  out->path = path;
  out->cause = error->message;
  /* A block on a server: why it could not be fetched is the debug text's
   * last line, "URI: WHY". */
  const char *nl = debug ? strrchr (debug, '\n') : nullptr;
  std::string why = nl ? nl + 1 : debug ? debug : "";
  if (vt::is_remote_block (path) && why.rfind (path + ": ", 0) == 0)
    out->cause += " " + why.substr (path.size () + 2);
  return true;
}

Failure explain_element_error (const Source &source, const GError *error,
    const char *debug, const std::string &context)
{
  Failure f;
  std::string lead = context.empty () ? std::string () : context + ": ";
  LoadError load;
  if (!parse_load_error (error, debug, &load)) {
    f.code = vt::exit_for_error (error);
    if (f.code == vt::kCannotWrite)
      f.code = vt::kFailed;   /* the element writes nothing */
    f.text = lead + vt::error_text (error);
    return f;
  }
  /* The cause names the file more often than not. */
  std::string cause = load.cause.find (load.path) != std::string::npos ?
      load.cause : load.path + ": " + load.cause;
  f.code = unloadable_code (load.path, cause);
  vt::BlockRef block;
  if (source.block_of_file (load.path, &block)) {
    std::string what = "block " + block.id + " of recording '" +
        source.recording () + "'";
    if (!context.empty ())
      f.text = lead + what + " cannot be loaded: " + cause;
    else if (g_strcmp0 (error->message, "Could not load file.") == 0)
      f.text = std::string (error->message) + " B" + what.substr (1) + ": " + cause;
    else
      f.text = what + ": " + cause;
  } else {
    f.text = lead + (g_strcmp0 (error->message, "Could not load file.") == 0 ?
        std::string (error->message) + " " + cause : cause);
  }
  return f;
}

}  // namespace play
