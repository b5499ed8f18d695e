/* --clone: block k (k >= 1) is a hard link to block 0 (a copy where links
 * are not possible), with the index times the source would have given it.
 * After a failed link the copy becomes the link target, so a file system's
 * link limit costs one copy per limit's worth of blocks. */
#pragma once

#include <functional>

#include "cutter.h"

namespace record {

/* Makes blocks 1 ... n - 1 from block 0 (in place already), handing each
 * to on_done; a file that can be neither linked nor copied is thrown
 * (kCannotWrite). */
void make_clones (const Options &options, Blocks &blocks,
    const std::function<void (Block &)> &on_done);

}  // namespace record
