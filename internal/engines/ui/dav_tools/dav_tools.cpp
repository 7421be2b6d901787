/*
 * Binds the shared router::FSHandler to the DAV server; Frontend passes ui::Frontend() as the tree
 * and keeps the default redirect.
 */
#include "internal/engines/ui/dav_tools/dav_tools.h"

#include "internal/engines/ui/ui.h"

namespace orvo::engines::ui::dav_tools {

orvo::Error FSHandler(Ctx& c, const router::FileTree& tree, std::string_view redirectFormat) {
  return router::FSHandler(c, tree, redirectFormat);
}

orvo::Error Frontend(Ctx& c) { return FSHandler(c, ui::Frontend()); }

}  // namespace orvo::engines::ui::dav_tools
