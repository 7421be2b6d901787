/*
 * Builds the rules' starting state, setting only what differs from the zero record.
 */
#include "internal/types/mail.h"

namespace orvo::types {

DeliveryState NewDeliveryState() {
  DeliveryState s;
  s.DestDir = "INBOX";
  s.Store = true;
  return s;
}

}  // namespace orvo::types
