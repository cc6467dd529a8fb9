// Moments of a run that replaces a database.
//
// A restore or a migration over an existing database passes these moments:
// right before the DROP of a target that is filled again (MySQL, SQL
// Server), right before its import (the copy it writes is made, or the
// target made again), in its import (the first data are on their way), once
// its data are in (right before its last look for a stop, the swap's) and
// right after its point of no return (the swap). A target filled again
// takes its last look as its import returns: it passes both of the last two
// after it; a copy between engines that fills one again passes data_in
// as its last table's rows are in (its point of no return recorded, its row
// check still to come). A run into a new database passes the last two as
// well, on either side of its last look. A restore or a migration that
// completed passes one more right after its final message, before its
// job's row is closed; a migration passes before_end right before it. A test
// database passes before_import once the one of its name is dropped, before
// its CREATE, and the last three as a new database does. Tests hold
// a run at each of them through a hook; without one, passing a moment does
// nothing.
#pragma once

#include <functional>

namespace quorvane::pipelines {

enum class RunMoment { before_drop, before_import, in_import, data_in, before_swap, after_swap, before_end, after_end };

// ---- Functions ----

// Called by the run at `moment` (on the run's thread, or for in_import on
// the thread that feeds the import).
void at_run_moment(RunMoment moment);

namespace detail {
// Tests: `hook` is called at every moment a run passes (empty: none).
void set_run_moment_hook(std::function<void(RunMoment)> hook);
}  // namespace detail

}  // namespace quorvane::pipelines
