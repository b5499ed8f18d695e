/* The review page, from the server's own resource bundle (GResource, made
 * from web/ at build time): nothing else is ever served as a file. */
#pragma once

#include <string>
#include <vector>

#include "server.h"

namespace web {

/* "/" is the page; "/NAME" one of the bundle's files; anything else 404. */
Response page_file (const std::vector<std::string> &parts);

}  // namespace web
