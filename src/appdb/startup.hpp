// The application database's part of the start.
//
// Two entry points. prepare_application_database() runs on the main thread
// while the program loads, before the first setting is read or written and
// before any key is generated: when the configured server answers, it
// creates the database when missing, brings the schema up to date (with the
// registered extensions), loads the runtime settings and stores the archive
// key, so that every key the start produces is stored before it is used.
// When the server does not answer yet, it says so once and leaves the rest
// to later work. run_database_startup() is the same sequence for the
// background start-up thread; its steps are cheap when the main thread has
// done them already.
#pragma once

namespace quorvane::appdb {

// ---- Functions ----

// True when the application database can be reached. Never throws.
bool application_database_reachable();

// The sequence above. True when the database and its schema are in place
// and the runtime settings are loaded from it; false when the server cannot
// be reached or the schema run failed (logged). Never throws.
bool prepare_application_database();

// The four steps in order. None of them throws in normal use; anything that
// escapes ends the remaining steps and passes to the caller.
void run_database_startup();

}  // namespace quorvane::appdb
