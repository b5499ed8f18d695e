#include "exit.h"

#include <cairn.h>
#include <gio/gio.h>
#include <gst/gst.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vt {

namespace {

std::string &name_slot ()
{
  static std::string name;
  return name;
}

void print_line (const char *fmt, va_list args)
{
  gchar *text = g_strdup_vprintf (fmt, args);

  /* One line: a multi-line reason (a GError's, a debug string) is folded. */
  g_strdelimit (text, "\n\r", ' ');
  fflush (stdout);
  g_printerr ("%s: %s\n", tool_name (), text);
  g_free (text);
}

}  // namespace

const char *exit_codes_help ()
{
  return "Exit codes:\n"
         "  0  done\n"
         "  1  failed while working (a playback, export or server error)\n"
         "  2  usage\n"
         "  3  not found (recording, disk, block, file)\n"
         "  4  invalid or damaged input (an index, a block, a time)\n"
         "  5  cannot write the output\n"
         "  6  cannot listen (servers)\n"
         "  7  done, but with missing ranges\n";
}

void set_tool_name (const char *name)
{
  if (!name || !*name)
    return;
  gchar *base = g_path_get_basename (name);
  name_slot () = base;
  g_free (base);
}

const char *tool_name ()
{
  if (!name_slot ().empty ())
    return name_slot ().c_str ();
  const char *prg = g_get_prgname ();
  return prg ? prg : "vantrel";
}

void usage_error (const char *fmt, ...)
{
  va_list args;
  va_start (args, fmt);
  print_line (fmt, args);
  va_end (args);
  g_printerr ("Try '%s --help'.\n", tool_name ());
  exit (kUsage);
}

void fail (int code, const char *fmt, ...)
{
  va_list args;
  va_start (args, fmt);
  print_line (fmt, args);
  va_end (args);
  exit (code);
}

void warn (const char *fmt, ...)
{
  va_list args;
  va_start (args, fmt);
  print_line (fmt, args);
  va_end (args);
}

int exit_for_error (const GError *error)
{
  if (!error)
    return kFailed;
  if (error->domain == CAIRN_ERROR) {
    switch (error->code) {
      case CAIRN_ERROR_NOT_FOUND: return kNotFound;
      case CAIRN_ERROR_INVALID: return kInvalid;
      default: return kFailed;
    }
  }
  if (error->domain == GST_RESOURCE_ERROR) {
    switch (error->code) {
      case GST_RESOURCE_ERROR_NOT_FOUND: return kNotFound;
      case GST_RESOURCE_ERROR_OPEN_WRITE:
      case GST_RESOURCE_ERROR_OPEN_READ_WRITE:
      case GST_RESOURCE_ERROR_WRITE:
      case GST_RESOURCE_ERROR_NO_SPACE_LEFT: return kCannotWrite;
      default: return kFailed;
    }
  }
  if (error->domain == GST_STREAM_ERROR)
    return kInvalid;
  if (g_error_matches (error, G_FILE_ERROR, G_FILE_ERROR_NOENT) ||
      g_error_matches (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND))
    return kNotFound;
  return kFailed;
}

}  // namespace vt
