/* A real PostgreSQL for the tests of the catalog: a throwaway cluster made
 * by scripts/pg-cluster.sh (CAIRN_PG_CLUSTER names it) in a temporary
 * directory, on a unix socket only, started on first use and stopped when
 * the test program ends (or, killed, by the script's own reaper).  Each
 * test gets a database of its own.  Without PostgreSQL installed, every
 * test that asks for it fails, saying so. */
#pragma once

#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

class PgCluster
{
public:
  /* Runs the cluster script; its output in *out; TRUE on exit 0. */
  static bool Script (const std::vector<std::string> & args,
      std::string * out, std::string * why)
  {
    const char *script = g_getenv ("CAIRN_PG_CLUSTER");
    if (script == nullptr) {
      *why = "CAIRN_PG_CLUSTER (scripts/pg-cluster.sh) is not set";
      return false;
    }
    std::vector<std::string> all = { script };
    all.insert (all.end (), args.begin (), args.end ());
    std::vector<char *> argv;
    for (const std::string & a : all)
      argv.push_back (const_cast<char *> (a.c_str ()));
    argv.push_back (nullptr);
    char *o = nullptr, *e = nullptr;
    int status = -1;
    GError *err = nullptr;
    bool ok = g_spawn_sync (nullptr, argv.data (), nullptr, G_SPAWN_DEFAULT,
        nullptr, nullptr, &o, &e, &status, &err) &&
        g_spawn_check_wait_status (status, nullptr);
    if (!ok)
      *why = std::string ("pg-cluster.sh ") + args[0] + ": " +
          (err ? err->message : "") + (e ? e : "");
    if (out)
      *out = o ? g_strstrip (o) : "";
    g_clear_error (&err);
    g_free (o);
    g_free (e);
    return ok;
  }

  /* A temporary directory that the cluster's user can reach. */
  static std::string MakeDir (const char *pattern)
  {
    char *base = g_dir_make_tmp (pattern, nullptr);
    std::string dir = base ? base : "";
    g_free (base);
    if (!dir.empty ())
      chmod (dir.c_str (), 0755);
    return dir;
  }

  static PgCluster & Get ()
  {
    static PgCluster cluster;
    return cluster;
  }

  /* The URI of a new, empty database; "" with *why. */
  std::string NewDatabase (std::string * why)
  {
    if (!Start (why))
      return "";
    std::string uri;
    std::string name = "cairn_t" + std::to_string (++n_databases_);
    if (!Script ({ "createdb", dir_ + "/primary", name }, &uri, why))
      return "";
    return uri;
  }

  const std::string & dir () const { return dir_; }

  /* Restarts the server (immediate: as a crash would stop it). */
  bool Restart (std::string * why)
  {
    return Script ({ "restart", dir_ + "/primary", "immediate" }, nullptr,
        why);
  }
  bool StopServer (std::string * why)
  {
    return Script ({ "stop", dir_ + "/primary", "immediate" }, nullptr, why);
  }
  bool StartServer (std::string * why)
  {
    std::string out;
    return Script ({ "start", dir_ + "/primary" }, &out, why);
  }

  ~PgCluster ()
  {
    /* Only the process that started it (not a forked child) stops it. */
    if (!started_ || getpid () != owner_)
      return;
    std::string why;
    Script ({ "stop", dir_ + "/primary", "immediate" }, nullptr, &why);
    std::error_code ec;
    std::filesystem::remove_all (dir_, ec);
  }

private:
  bool Start (std::string * why)
  {
    if (started_)
      return true;
    if (!error_.empty ()) {
      *why = error_;
      return false;
    }
    dir_ = MakeDir ("cairn-pg-XXXXXX");
    std::string uri;
    if (dir_.empty () || !Script ({ "start", dir_ + "/primary", "owner",
                std::to_string (getpid ()) }, &uri, &error_)) {
      if (error_.empty ())
        error_ = "cannot make a temporary directory";
      *why = error_;
      return false;
    }
    started_ = true;
    owner_ = getpid ();
    return true;
  }

  std::string dir_;
  std::string error_;
  bool started_ = false;
  pid_t owner_ = 0;
  int n_databases_ = 0;
};

}  // namespace
