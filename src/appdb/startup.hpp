// The application database's part of the background start-up work.
//
// Run once per process on the start-up thread, after the installation key
// has been resolved: creates the database when missing, brings the schema
// up to date (with the registered extensions), loads the runtime settings
// and fills an empty archive key setting with the installation key. The
// caller runs its own steps after it and logs what escapes.
#pragma once

namespace quorvane::appdb {

// The four steps in order. None of them throws in normal use; anything that
// escapes ends the remaining steps and passes to the caller.
void run_database_startup();

}  // namespace quorvane::appdb
