// Backup-plan scheduler: the background thread that starts due plans.
#pragma once

namespace quorvane::plans {

// Starts the scheduler thread unless it is already running. Returns at once.
void start_backup_scheduler();

// True once the scheduler thread has been started in this process.
bool scheduler_started();

}  // namespace quorvane::plans
