#include "routing/delivery_error.h"

namespace pv {

void ReportDeliveryError(Run& run, MessageContext& ctx, std::string_view text) {
  (void)run;
  (void)text;
  ctx.delivery_failed = true;
}

}  // namespace pv
