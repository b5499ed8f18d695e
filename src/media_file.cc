/*
 * Decides whether a path names a Matroska file by looking at the file itself, not at its name. The
 * checks run in order, URI form, stat, open, then the first four bytes, and the first that fails
 * sets the error and ends the check. The descriptor is closed again, so a caller opens the file
 * anew by its path.
 */
#include "media_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel {

std::string local_path_of (const std::string &path)
{
  if (!g_str_has_prefix (path.c_str (), "file:"))
    return path;
  char *local = g_filename_from_uri (path.c_str (), nullptr, nullptr);
  // A URI that GLib can't convert comes back unchanged; check_media_file() recognises the failure
  // by that equality.
  if (!local)
    return path;
  std::string out (local);
  g_free (local);
  return out;
}

bool check_media_file (const std::string &uri_or_path, GError **error)
{
  if (g_str_has_prefix (uri_or_path.c_str (), "http://") ||
      g_str_has_prefix (uri_or_path.c_str (), "https://"))
    return true;
  if (g_str_has_prefix (uri_or_path.c_str (), "file:") &&
      local_path_of (uri_or_path) == uri_or_path) {
    g_set_error (error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND,
        "Could not find file '%s': not a valid file URI", uri_or_path.c_str ());
    return false;
  }
  const std::string path = local_path_of (uri_or_path);
  struct stat st;
  if (stat (path.c_str (), &st) != 0) {
    int err = errno;
    g_set_error (error, GST_RESOURCE_ERROR, err == ENOENT || err == ENOTDIR ?
        GST_RESOURCE_ERROR_NOT_FOUND : GST_RESOURCE_ERROR_OPEN_READ,
        "Could not find file '%s': %s", path.c_str (), g_strerror (err));
    return false;
  }
  if (!S_ISREG (st.st_mode)) {
    g_set_error (error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ,
        "Could not open file '%s' for reading: not a regular file",
        path.c_str ());
    return false;
  }
  /* O_NONBLOCK: the file could have been replaced by a FIFO since stat. */
  int fd = ::open (path.c_str (), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    g_set_error (error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ,
        "Could not open file '%s' for reading: %s", path.c_str (),
        g_strerror (err));
    return false;
  }
  unsigned char magic[4] = { 0, 0, 0, 0 };
  ssize_t n = ::read (fd, magic, sizeof magic);
  // Kept before fstat and close, which may overwrite errno; used only when n is negative.
  int err = errno;
  // Asked of the descriptor this time, so the answer holds for the very file that was read.
  bool regular = fstat (fd, &st) == 0 && S_ISREG (st.st_mode);
  ::close (fd);
  if (!regular) {
    g_set_error (error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ,
        "Could not open file '%s' for reading: not a regular file",
        path.c_str ());
    return false;
  }
  if (n < 0) {
    g_set_error (error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ,
        "Could not read file '%s': %s", path.c_str (), g_strerror (err));
    return false;
  }
  static const unsigned char ebml[4] = { 0x1a, 0x45, 0xdf, 0xa3 };
  // A short read is no match: a 3-byte file gives n == 3 and is refused whatever it holds.
  if (n < 4 || memcmp (magic, ebml, 4) != 0) {
    g_set_error (error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ,
        "Could not open file '%s' for reading: %s", path.c_str (),
        n == 0 ? "the file is empty" : "not a Matroska file");
    return false;
  }
  return true;
}

}  // namespace vantrel
