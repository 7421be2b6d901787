#include "internal/common/util/mailnet/mailutil.h"

#include "internal/common/util/text.h"

namespace orvo::common::util::mailnet {

bool IsNotExistSender(std::string_view sender) { return ToLower(sender) == NotExistSender; }

types::DeliveryState NewDeliveryState() {
  types::DeliveryState s;
  s.DestDir = "INBOX";
  s.Store = true;
  return s;
}

}  // namespace orvo::common::util::mailnet
