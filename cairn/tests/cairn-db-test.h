/* What the tests of libcairn's database index share: times, the fixture
 * (a fresh CAIRN_ROOT), programs run as child processes, and the children
 * themselves.  Child processes are the test program itself, started with
 * "--child=NAME ARGS" (see cairn_test_main), so that writer and reader
 * really are two processes with their own copies of the library.  Included
 * by one source file per test program. */
#pragma once

#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <atomic>

#include "cairn.h"
#include "cairn-pg.h"

using namespace std::chrono_literals;

namespace {

std::string self_path;
std::string cairn_index_path;

constexpr gint64 kSec = G_USEC_PER_SEC;
/* 2011-03-13T07:06:40Z */
constexpr gint64 kT0 = G_GINT64_CONSTANT (1300000000) * kSec;
/* 2040-06-01T00:00:00Z: after the end of 32-bit seconds. */
constexpr gint64 kT2040 = G_GINT64_CONSTANT (2222121600) * kSec;

CairnTime
T (gint64 usec)
{
  return CairnTime { usec / kSec, (gint32) (usec % kSec) };
}

gint64
Us (const CairnTime & t)
{
  return t.tv_sec * kSec + t.tv_usec;
}

struct ErrorFree
{
  void operator () (GError * e) const { g_error_free (e); }
};

std::string
BlockId (int k)
{
  char id[16];
  g_snprintf (id, sizeof (id), "%05d", k);
  return id;
}

/* Appends block k of 1 s blocks from start; fails the test on error. */
void
AddBlock (CairnRecordingWriter * w, gint64 start, int k)
{
  GError *err = nullptr;
  CairnTime s = T (start + k * kSec), e = T (start + (k + 1) * kSec);
  std::string id = BlockId (k);
  std::string file = "blocks/" + id;
  ASSERT_TRUE (cairn_recording_writer_add_block (w, id.c_str (), &s, &e,
          file.c_str (), &err)) << (err ? err->message : "");
}

/* The writable backends: the tests of both run on each. */
enum class Backend
{
  kSqlite,
  kPostgres,
};

[[maybe_unused]] std::string
BackendName (const ::testing::TestParamInfo<Backend> & info)
{
  return info.param == Backend::kSqlite ? "Sqlite" : "Postgres";
}

class CairnDbTest : public ::testing::Test
{
protected:
  /* The backend of this test: SQLite unless the test is one of both. */
  virtual Backend backend () const { return Backend::kSqlite; }

  /* root_ is a fresh directory in both cases: the recordings' directories
   * (SQLite) or the block files beside the catalog (CAIRN_BLOCK_ROOT). */
  void SetUp () override
  {
    char *base = g_dir_make_tmp ("cairn-db-test-XXXXXX", nullptr);
    ASSERT_NE (base, nullptr);
    root_ = base;
    g_free (base);
    if (backend () == Backend::kPostgres) {
      std::string why;
      uri_ = PgCluster::Get ().NewDatabase (&why);
      ASSERT_FALSE (uri_.empty ()) << "no PostgreSQL for the test: " << why;
      g_setenv ("CAIRN_ROOT", uri_.c_str (), TRUE);
      g_setenv ("CAIRN_BLOCK_ROOT", root_.c_str (), TRUE);
    } else {
      g_setenv ("CAIRN_ROOT", root_.c_str (), TRUE);
    }
  }

  bool pg () const { return backend () == Backend::kPostgres; }
  /* What CAIRN_ROOT is: the directory or the catalog's URI. */
  const std::string & index_root () const { return pg () ? uri_ : root_; }

  void TearDown () override
  {
    g_unsetenv ("CAIRN_ROOT");
    g_unsetenv ("CAIRN_BLOCK_ROOT");
    std::error_code ec;
    std::filesystem::remove_all (root_, ec);
  }

  CairnRecordingWriter *NewWriter (const char *rec, gint64 start)
  {
    GError *err = nullptr;
    CairnTime s = T (start);
    CairnRecordingWriter *w = cairn_recording_writer_new ("d0", rec, &s,
        &err);
    EXPECT_NE (w, nullptr) << (err ? err->message : "");
    g_clear_error (&err);
    return w;
  }

  /* Runs a program; returns its exit status, stdout and stderr. */
  int Run (const std::vector<std::string> & argv, std::string * out = nullptr,
      std::string * err_out = nullptr)
  {
    std::vector<char *> args;
    for (const std::string & a : argv)
      args.push_back (const_cast<char *> (a.c_str ()));
    args.push_back (nullptr);
    char *o = nullptr, *e = nullptr;
    int status = -1;
    GError *err = nullptr;
    EXPECT_TRUE (g_spawn_sync (nullptr, args.data (), nullptr,
            G_SPAWN_DEFAULT, nullptr, nullptr, &o, &e, &status, &err))
        << (err ? err->message : "");
    g_clear_error (&err);
    if (out)
      *out = o ? o : "";
    if (err_out)
      *err_out = e ? e : "";
    g_free (o);
    g_free (e);
    return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
  }

  std::string root_;
  std::string uri_;
};

/* Tests of the catalog alone (PostgreSQL). */
class CairnCatalogTest : public CairnDbTest
{
protected:
  Backend backend () const override { return Backend::kPostgres; }
};

/* The tests that run on both writable backends. */
class CairnBothTest : public CairnDbTest,
    public ::testing::WithParamInterface<Backend>
{
protected:
  Backend backend () const override { return GetParam (); }
};

/* ---- child processes ------------------------------------------------------ */

GPid
SpawnChild (const std::vector<std::string> & args,
    const std::vector<std::pair<std::string, std::string>> & env = {})
{
  std::vector<std::string> all = { self_path };
  all.insert (all.end (), args.begin (), args.end ());
  std::vector<char *> argv;
  for (const std::string & a : all)
    argv.push_back (const_cast<char *> (a.c_str ()));
  argv.push_back (nullptr);
  GPid pid = 0;
  GError *err = nullptr;
  char **envp = g_get_environ ();
  for (const auto & kv : env)
    envp = g_environ_setenv (envp, kv.first.c_str (), kv.second.c_str (),
        TRUE);
  EXPECT_TRUE (g_spawn_async (nullptr, argv.data (), envp,
          G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, &err))
      << (err ? err->message : "");
  g_strfreev (envp);
  g_clear_error (&err);
  return pid;
}

int
WaitChild (GPid pid, std::chrono::milliseconds limit)
{
  auto end = std::chrono::steady_clock::now () + limit;
  int status = 0;
  while (waitpid (pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now () > end) {
      kill (pid, SIGKILL);
      waitpid (pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for (5ms);
  }
  if (WIFSIGNALED (status))
    return 1000 + WTERMSIG (status);
  return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
}

/* Starts a child with its stdout on a pipe (*out_fd, to close). */
[[maybe_unused]] GPid
SpawnChildPiped (const std::vector<std::string> & args, int *out_fd,
    const std::vector<std::pair<std::string, std::string>> & env = {})
{
  std::vector<std::string> all = { self_path };
  all.insert (all.end (), args.begin (), args.end ());
  std::vector<char *> argv;
  for (const std::string & a : all)
    argv.push_back (const_cast<char *> (a.c_str ()));
  argv.push_back (nullptr);
  char **envp = g_get_environ ();
  for (const auto & kv : env)
    envp = g_environ_setenv (envp, kv.first.c_str (), kv.second.c_str (),
        TRUE);
  GPid pid = 0;
  GError *err = nullptr;
  EXPECT_TRUE (g_spawn_async_with_pipes (nullptr, argv.data (), envp,
          G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, nullptr, out_fd,
          nullptr, &err)) << (err ? err->message : "");
  g_strfreev (envp);
  g_clear_error (&err);
  return pid;
}

/* Everything left to read on fd (the child has ended), as lines. */
[[maybe_unused]] std::vector<std::string>
ReadLines (int fd)
{
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read (fd, buf, sizeof (buf))) > 0)
    text.append (buf, n);
  close (fd);
  std::vector<std::string> lines;
  size_t at = 0, nl;
  while ((nl = text.find ('\n', at)) != std::string::npos) {
    lines.push_back (text.substr (at, nl - at));
    at = nl + 1;
  }
  return lines;
}

/* A reader in this process follows a writer in another: every block is
 * seen in order, soon after it is added (told by the changed callback, not
 * found by polling), and the stop arrives with the writer's reason. */
int
ChildWriterFrom (int argc, char **argv)
{
  if (argc < 2)
    return 100;
  int n = atoi (argv[0]);
  int interval_ms = atoi (argv[1]);
  bool ack = g_getenv ("CAIRN_TEST_ACK") != nullptr;
  GError *err = nullptr;
  CairnRecordingWriter *w = cairn_recording_writer_new ("d0", "rec", nullptr,
      &err);
  if (!w) {
    fprintf (stderr, "%s\n", err->message);
    return 101;
  }
  CairnRecordingEntry *entry = cairn_open_recording ("rec", "d0", &err);
  if (!entry)
    return 104;
  CairnTime stop;
  cairn_recording_entry_get_stop (entry, &stop);
  int k = (int) ((Us (stop) - kT0) / kSec);
  g_object_unref (entry);
  if (argv[0][0] == '+')
    n = k + atoi (argv[0] + 1);
  for (; n < 0 || k < n; k++) {
    if (interval_ms > 0)
      g_usleep (interval_ms * 1000);
    CairnTime bs = T (kT0 + k * kSec), be = T (kT0 + (k + 1) * kSec);
    std::string id = BlockId (k), file = "blocks/" + id;
    if (!cairn_recording_writer_add_block (w, id.c_str (), &bs, &be,
            file.c_str (), &err)) {
      fprintf (stderr, "%s\n", err->message);
      return 102;
    }
    /* Told committed: the parent holds the index to it. */
    if (ack) {
      std::string line = id + "\n";
      if (write (STDOUT_FILENO, line.data (), line.size ()) < 0)
        return 105;
    }
  }
  if (!cairn_recording_writer_stop (w, "finished", &err))
    return 103;
  cairn_recording_writer_free (w);
  return 0;
}

/* Child: creates recording ARGV[0] starting at ARGV[1] (microseconds),
 * at the wall-clock time ARGV[2] (microseconds) when given.  0 made, 17 it
 * exists, 99 another failure. */
int
ChildCreate (int argc, char **argv)
{
  if (argc < 2)
    return 100;
  if (argc >= 3) {
    gint64 when = g_ascii_strtoll (argv[2], nullptr, 10);
    gint64 now = g_get_real_time ();
    if (when > now)
      g_usleep (when - now);
  }
  GError *err = nullptr;
  CairnTime start = T (g_ascii_strtoll (argv[1], nullptr, 10));
  CairnRecordingWriter *w = cairn_recording_writer_new ("d0", argv[0],
      &start, &err);
  if (w == nullptr) {
    int code = g_error_matches (err, CAIRN_ERROR, CAIRN_ERROR_EXISTS) ? 17 :
        99;
    fprintf (stderr, "%s\n", err->message);
    g_error_free (err);
    return code;
  }
  cairn_recording_writer_free (w);
  return 0;
}

/* Child: a reader that holds block ARGV[0] of recording "rec" on disk
 * "d0" and looks it up, as a player would, until the index says it is
 * gone: each time the index still lists it, its file must be there.  0
 * told it was pruned (CAIRN_ERROR_NOT_FOUND naming it), 1 the file went
 * while listed, 2 never told within 20 s, 3 no recording, 4 another
 * error. */
int
ChildHoldBlock (int argc, char **argv)
{
  if (argc < 1)
    return 100;
  CairnRecordingEntry *entry = cairn_open_recording ("rec", "d0", nullptr);
  if (!entry)
    return 3;
  /* Ready: the parent prunes once this file is there. */
  if (argc >= 2)
    g_file_set_contents (argv[1], "", 0, nullptr);
  gint64 end = g_get_monotonic_time () + 20 * G_USEC_PER_SEC;
  int code = 2;
  while (g_get_monotonic_time () < end) {
    char *prefix = cairn_get_recording_block_filename (entry, argv[0]);
    if (prefix == nullptr) {
      GError *err = nullptr;
      code = cairn_recording_entry_get_failure (entry, &err) &&
          g_error_matches (err, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND) &&
          strstr (err->message, argv[0]) != nullptr ? 0 : 4;
      if (err)
        fprintf (stderr, "%s\n", err->message);
      g_clear_error (&err);
      break;
    }
    std::string file = std::string (prefix) + ".mkv";
    g_free (prefix);
    if (!g_file_test (file.c_str (), G_FILE_TEST_EXISTS)) {
      code = 1;
      break;
    }
    g_usleep (200);
  }
  g_object_unref (entry);
  return code;
}

/* The test program's main: a child when started as one, else the tests. */
int
cairn_test_main (int argc, char **argv)
{
  self_path = argv[0];
  const char *tool = g_getenv ("CAIRN_INDEX");
  cairn_index_path = tool ? tool : "cairn-index";

  if (argc >= 2 && g_str_has_prefix (argv[1], "--child=")) {
    const char *name = argv[1] + strlen ("--child=");
    if (strcmp (name, "writer-from") == 0)
      return ChildWriterFrom (argc - 2, argv + 2);
    if (strcmp (name, "create") == 0)
      return ChildCreate (argc - 2, argv + 2);
    if (strcmp (name, "hold-block") == 0)
      return ChildHoldBlock (argc - 2, argv + 2);
    return 100;
  }

  ::testing::InitGoogleTest (&argc, argv);
  return RUN_ALL_TESTS ();
}

}  // namespace
