// Report retention (no report store yet: nothing to remove).
#include "reports/report_retention.hpp"

namespace quorvane::reports {

int run_report_retention_job() { return 0; }

}  // namespace quorvane::reports
