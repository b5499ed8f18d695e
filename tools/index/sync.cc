/* cairn-index sync: copies a directory root's recordings into a catalog.
 *
 * A camera records into its own index (always there, whatever the network
 * does) and this command brings the site's catalog up to date with it: run
 * after every block, on a timer, or after the catalog was unreachable, it
 * copies what the catalog lacks and nothing twice.  The library reads one
 * root per process, so the copy takes two: this one reads the camera's
 * root, and a child of the same program (`sync-in`, with --root the
 * catalog) writes.  They speak one line a record over a pipe, fields
 * separated by tabs (ids, prefixes and names hold no control characters):
 *
 *   R DISK RECORDING START-NS SOURCE   the recording (made if missing)
 *     <- H LAST-BLOCK-ID|"" STOPPED    what the catalog has of it
 *   B ID START-NS STOP-NS PREFIX       one block after that one
 *     <- K                             committed
 *   S                                  the recording is stopped
 *     <- K
 *   E                                  done
 * and X MESSAGE (tab-free) for a failure, after which the child exits
 * with its code.  A block is appended in one transaction as every append
 * is, and the catalog's last block says where to go on: a copy cut off at
 * any moment goes on where it stopped. */

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <glib.h>

#include <cairn.h>

#include "exit.h"
#include "gref.h"
#include "index.h"

#include "cli.h"

namespace cairn_index {

namespace {

/* A field may go on the wire as it is. */
bool
plain (const char *s)
{
  for (const char *p = s; *p; p++)
    if ((unsigned char) *p < 0x20)
      return false;
  return true;
}

std::vector<std::string>
fields (const std::string &line)
{
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t tab = line.find ('\t', at);
    out.push_back (line.substr (at, tab == std::string::npos ? tab : tab - at));
    if (tab == std::string::npos)
      return out;
    at = tab + 1;
  }
}

bool
read_line (FILE *in, std::string *line)
{
  line->clear ();
  int c;
  while ((c = fgetc (in)) != EOF && c != '\n')
    line->push_back ((char) c);
  return c != EOF || !line->empty ();
}

/* ---- the writing side: --root CATALOG sync-in ----------------------------- */

[[noreturn]] void
refuse (int code, const std::string &message)
{
  std::string m = message;
  for (char &c : m)
    if ((unsigned char) c < 0x20)
      c = ' ';
  printf ("X\t%s\n", m.c_str ());
  fflush (stdout);
  exit (code);
}

[[noreturn]] void
refuse_error (GError *raw, int code)
{
  vt::ErrorPtr err (raw);
  refuse (code, err ? err->message : "failed");
}

/* The id of the recording's last block, "" when it has none. */
std::string
last_block (CairnRecordingEntry *entry)
{
  CairnTime stop;
  cairn_recording_entry_get_stop (entry, &stop);
  gint64 ns = cairn_time_to_unix_ns (&stop);
  CairnTime before = cairn_time_from_unix_ns (ns > 1000 ? ns - 1000 : 0);
  CairnBlockIter *iter = cairn_recording_block_iter_new_by_absolute_time (
      entry, &before);
  if (!iter)
    return "";
  while (!cairn_recording_block_iter_is_last (entry, iter) &&
      cairn_recording_block_iter_next (entry, iter)) {
  }
  vt::GStr id (cairn_recording_block_iter_block_id (entry, iter, nullptr));
  cairn_recording_block_iter_free (entry, iter);
  return id.get () ? id.get () : "";
}

}  // namespace

int
cmd_sync_in (const Args &)
{
  std::string line;
  if (!read_line (stdin, &line))
    refuse (vt::kUsage, "no recording given");
  std::vector<std::string> r = fields (line);
  if (r.size () != 5 || r[0] != "R")
    refuse (vt::kUsage, "not a recording line");
  const std::string &disk = r[1], &rec = r[2], &source = r[4];
  CairnTime start = cairn_time_from_unix_ns (g_ascii_strtoll (r[3].c_str (),
          nullptr, 10));

  GError *err = nullptr;
  std::string last;
  bool stopped = false;
  vt::EntryPtr entry (cairn_open_recording (rec.c_str (), disk.c_str (),
          &err));
  WriterPtr writer;
  if (!entry) {
    if (!g_error_matches (err, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND))
      refuse_error (err, vt::kFailed);
    g_clear_error (&err);
    writer.reset (cairn_recording_writer_new_with_source (disk.c_str (),
            rec.c_str (), &start, source.c_str (), &err));
    if (!writer)
      refuse_error (err, vt::kCannotWrite);
  } else {
    CairnTime has;
    cairn_recording_entry_get_stop (entry.get (), &has);
    last = last_block (entry.get ());
    if (cairn_recording_entry_get_failure (entry.get (), &err))
      refuse_error (err, vt::kFailed);
    stopped = cairn_recording_entry_is_stopped (entry.get ());
    vt::GStr theirs (cairn_recording_entry_get_source (entry.get ()));
    if (source != theirs.get ())
      refuse (vt::kInvalid, "the catalog's recording " + disk + "/" + rec +
          " comes from " + theirs.get () + ", this one from " + source);
  }
  printf ("H\t%s\t%d\n", last.c_str (), stopped ? 1 : 0);
  fflush (stdout);

  while (read_line (stdin, &line)) {
    std::vector<std::string> f = fields (line);
    if (f[0] == "E")
      return vt::kDone;
    if (!writer) {
      writer.reset (cairn_recording_writer_new_with_source (disk.c_str (),
              rec.c_str (), nullptr, source.c_str (), &err));
      if (!writer)
        refuse_error (err, vt::kCannotWrite);
    }
    if (f[0] == "B" && f.size () == 5) {
      CairnTime s = cairn_time_from_unix_ns (g_ascii_strtoll (f[2].c_str (),
              nullptr, 10));
      CairnTime e = cairn_time_from_unix_ns (g_ascii_strtoll (f[3].c_str (),
              nullptr, 10));
      if (!cairn_recording_writer_add_block (writer.get (), f[1].c_str (), &s,
              &e, f[4].c_str (), &err))
        refuse_error (err, vt::kCannotWrite);
    } else if (f[0] == "S") {
      if (!cairn_recording_writer_stop (writer.get (), nullptr, &err))
        refuse_error (err, vt::kCannotWrite);
    } else {
      refuse (vt::kUsage, "not a block or stop line");
    }
    printf ("K\n");
    fflush (stdout);
  }
  refuse (vt::kUsage, "the copy ended without its last line");
}

/* ---- the reading side: --root DIR sync --catalog URI ---------------------- */

namespace {

struct Child {
  GSubprocess *proc = nullptr;
  GDataInputStream *out = nullptr;
  GOutputStream *in = nullptr;
  ~Child ()
  {
    if (out)
      g_object_unref (out);
    if (proc) {
      g_subprocess_force_exit (proc);
      g_subprocess_wait (proc, nullptr, nullptr);
      g_object_unref (proc);
    }
  }
};

void
send (Child &c, const std::string &line)
{
  std::string l = line + "\n";
  GError *err = nullptr;
  if (!g_output_stream_write_all (c.in, l.data (), l.size (), nullptr,
          nullptr, &err))
    vt::fail (vt::kFailed, "Cannot write to the catalog's side: %s",
        err->message);
}

std::vector<std::string>
answer (Child &c)
{
  GError *err = nullptr;
  gsize n = 0;
  vt::GStr line (g_data_input_stream_read_line (c.out, &n, nullptr, &err));
  if (!line.get ()) {
    g_subprocess_wait (c.proc, nullptr, nullptr);
    int code = g_subprocess_get_if_exited (c.proc) ?
        g_subprocess_get_exit_status (c.proc) : vt::kFailed;
    vt::fail (code ? code : vt::kFailed, "The copy into the catalog ended: %s",
        err ? err->message : "no answer");
  }
  std::vector<std::string> f = fields (line.get ());
  if (f[0] == "X") {
    g_subprocess_wait (c.proc, nullptr, nullptr);
    int code = g_subprocess_get_if_exited (c.proc) ?
        g_subprocess_get_exit_status (c.proc) : vt::kFailed;
    vt::fail (code ? code : vt::kFailed, "The catalog: %s",
        f.size () > 1 ? f[1].c_str () : "failed");
  }
  return f;
}

/* The block's prefix as the catalog keeps it: a URI as it is, a file
 * relative to its recording's directory. */
std::string
prefix_of (CairnRecordingEntry *entry, const char *id, const std::string &dir)
{
  vt::GStr path (cairn_get_recording_block_filename (entry, id));
  std::string p = path.get () ? path.get () : "";
  if (p.rfind ("file://", 0) == 0 || p.rfind ("http://", 0) == 0 ||
      p.rfind ("https://", 0) == 0)
    return p;
  if (p.rfind (dir + "/", 0) != 0)
    vt::fail (vt::kInvalid, "Block %s's file %s is not in %s", id, p.c_str (),
        dir.c_str ());
  return p.substr (dir.size () + 1);
}

/* Copies one recording; returns the blocks copied. */
int
sync_one (const CairnRecordingInfo &info, const char *catalog,
    const std::string &root)
{
  GError *err = nullptr;
  vt::EntryPtr entry (cairn_open_recording (info.recording_id, info.disk_id,
          &err));
  if (!entry)
    fail_with (err, Kind::kRead);
  vt::GStr source (cairn_recording_entry_get_source (entry.get ()));
  /* Taken before the blocks are read: a stop seen now covers them all. */
  bool stopped = cairn_recording_entry_is_stopped (entry.get ());
  for (const char *s : { info.disk_id, info.recording_id, source.get () })
    if (!plain (s))
      vt::fail (vt::kInvalid, "%s holds a control character", shown (s).c_str ());

  vt::GStr self (g_file_read_link ("/proc/self/exe", nullptr));
  Child c;
  GSubprocessLauncher *launcher = g_subprocess_launcher_new (
      (GSubprocessFlags) (G_SUBPROCESS_FLAGS_STDIN_PIPE |
          G_SUBPROCESS_FLAGS_STDOUT_PIPE));
  g_subprocess_launcher_setenv (launcher, "CAIRN_ROOT", catalog, TRUE);
  c.proc = g_subprocess_launcher_spawn (launcher, &err, self.get (),
      "sync-in", nullptr);
  g_object_unref (launcher);
  if (!c.proc)
    vt::fail (vt::kFailed, "Cannot start the copy: %s", err->message);
  c.in = g_subprocess_get_stdin_pipe (c.proc);
  c.out = g_data_input_stream_new (g_subprocess_get_stdout_pipe (c.proc));

  send (c, std::string ("R\t") + info.disk_id + "\t" + info.recording_id +
      "\t" + std::to_string (cairn_time_to_unix_ns (&info.start)) + "\t" +
      source.get ());
  std::vector<std::string> h = answer (c);
  if (h.size () != 3 || h[0] != "H")
    vt::fail (vt::kFailed, "The catalog's side answered out of turn");
  const std::string last = h[1];
  bool theirs_stopped = h[2] == "1";

  const std::string dir = root + "/" + info.disk_id + "/" + info.recording_id;
  int copied = 0;
  bool past = last.empty ();
  CairnBlockIter *iter = cairn_recording_block_iter_new_by_absolute_time (
      entry.get (), &info.start);
  for (bool more = iter != nullptr; more;
      more = cairn_recording_block_iter_next (entry.get (), iter)) {
    vt::GStr id (cairn_recording_block_iter_block_id (entry.get (), iter,
            nullptr));
    if (!id.get ())
      break;
    if (!past) {
      past = last == id.get ();
      continue;
    }
    if (theirs_stopped)
      vt::fail (vt::kInvalid, "%s/%s is stopped in the catalog before block "
          "%s", info.disk_id, info.recording_id, id.get ());
    CairnTime s, e;
    cairn_get_recording_block_times (entry.get (), id.get (), &s, &e);
    std::string prefix = prefix_of (entry.get (), id.get (), dir);
    if (!plain (id.get ()) || !plain (prefix.c_str ()))
      vt::fail (vt::kInvalid, "block %s holds a control character",
          shown (id.get ()).c_str ());
    send (c, std::string ("B\t") + id.get () + "\t" +
        std::to_string (cairn_time_to_unix_ns (&s)) + "\t" +
        std::to_string (cairn_time_to_unix_ns (&e)) + "\t" + prefix);
    answer (c);
    copied++;
  }
  cairn_recording_block_iter_free (entry.get (), iter);
  if (cairn_recording_entry_get_failure (entry.get (), &err))
    fail_with (err, Kind::kRead);
  if (!past)
    vt::fail (vt::kInvalid, "The catalog has block %s of %s/%s, which this "
        "index does not", last.c_str (), info.disk_id, info.recording_id);
  if (stopped && !theirs_stopped) {
    send (c, "S");
    answer (c);
  }
  send (c, "E");
  g_output_stream_close (c.in, nullptr, nullptr);
  if (!g_subprocess_wait_check (c.proc, nullptr, &err))
    vt::fail (vt::kFailed, "The copy into the catalog failed: %s",
        err->message);
  printf ("%s %s copied=%d%s\n", info.disk_id, info.recording_id, copied,
      stopped ? " stopped" : "");
  return copied;
}

}  // namespace

int
cmd_sync (const Args &a)
{
  /* --catalog, else $CAIRN_CATALOG (which keeps a password off the
   * command line). */
  const char *catalog = a.catalog.get () ? a.catalog.get () :
      g_getenv ("CAIRN_CATALOG");
  if (!catalog || !*catalog)
    vt::usage_error ("--catalog URI (or $CAIRN_CATALOG) is required");
  const std::string root = vt::cairn_root ();
  if (root.find ("://") != std::string::npos)
    vt::usage_error ("sync copies a directory root into a catalog: --root "
        "must be a directory");
  GError *err = nullptr;
  ArrayPtr list (cairn_list_recordings (a.disk.get (), &err));
  if (!list)
    fail_with (err, Kind::kRead);
  int found = 0;
  for (guint i = 0; i < list->len; i++) {
    auto *info = static_cast<CairnRecordingInfo *> (list->pdata[i]);
    if (a.recording.get () && strcmp (a.recording.get (), info->recording_id))
      continue;
    found++;
    if (info->error) {
      fprintf (stderr, "cairn-index: %s/%s not copied: %s\n", info->disk_id,
          info->recording_id, info->error->message);
      continue;
    }
    sync_one (*info, catalog, root);
  }
  if (a.recording.get () && !found)
    vt::fail (vt::kNotFound, "No recording %s", shown (a.recording.get ()).c_str ());
  return vt::kDone;
}

}  // namespace cairn_index
