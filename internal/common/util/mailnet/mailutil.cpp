/*
 * Lower-cases just the given sender, so the constant itself must stay in lower case.
 */
#include "internal/common/util/mailnet/mailutil.h"

#include "internal/common/util/text.h"

namespace orvo::common::util::mailnet {

bool IsNotExistSender(std::string_view sender) { return ToLower(sender) == NotExistSender; }

}  // namespace orvo::common::util::mailnet
