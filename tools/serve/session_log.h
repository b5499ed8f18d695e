/* The server's output: one line per event on stdout, and one session's
 * record, written as its line when the session's media goes away. */
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include <mutex>
#include <string>
#include <vector>

namespace serve {

/* Prints one line to stdout at once (sessions log from several threads). */
void log_line (const std::string &line);

/* "IP:PORT" of a client's peer ("?" when unknown). */
std::string peer_of (GstRTSPClient *client);

/* The sessions (medias, each a pipeline) that exist now. */
int live_sessions ();

/* One session: made with its media, counted in live_sessions () while it
 * exists, logged as
 *   session client=IP:PORT recording=D/R range=R1,R2 end="WHY" duration_ms=N active=N
 * when the media lets it go. */
class SessionLog {
public:
  SessionLog (std::string client, std::string recording);
  ~SessionLog ();
  SessionLog (const SessionLog &) = delete;
  SessionLog &operator= (const SessionLog &) = delete;

  /* The first reason wins: the end of the recording or an error comes
   * before the teardown or close that follows it. */
  void end_with (const std::string &reason);
  void add_range (const std::string &range);

private:
  const std::string client_, recording_;
  const gint64 started_us_;
  std::mutex lock_;
  std::vector<std::string> ranges_;   /* under lock_ */
  std::string end_;                   /* under lock_ */
};

}  // namespace serve
