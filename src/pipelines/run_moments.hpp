// Moments of a run that replaces a database.
//
// A restore or a migration over an existing database passes four moments:
// right before its import (the copy it writes is made), in its import (the
// first data are on their way), once its data are in (right before its
// point of no return) and right after its swap. Tests hold a run at each of
// them through a hook; without one, passing a moment does nothing.
#pragma once

#include <functional>

namespace quorvane::pipelines {

enum class RunMoment { before_import, in_import, before_swap, after_swap };

// ---- Functions ----

// Called by the run at `moment` (on the run's thread, or for in_import on
// the thread that feeds the import).
void at_run_moment(RunMoment moment);

namespace detail {
// Tests: `hook` is called at every moment a run passes (empty: none).
void set_run_moment_hook(std::function<void(RunMoment)> hook);
}  // namespace detail

}  // namespace quorvane::pipelines
