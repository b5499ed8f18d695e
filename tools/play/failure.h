/* How a run of vantrel-play went wrong: the exit code of the common table
 * and the one line for stderr.  The first failure decides; main reports it
 * through vt::fail once the pipeline is down and no half-written output is
 * left behind. */
#pragma once

#include <string>

#include "exit.h"

namespace play {

struct Failure {
  int code = vt::kDone;
  std::string text;

  explicit operator bool () const { return code != vt::kDone; }
};

}  // namespace play
