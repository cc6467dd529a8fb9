// Chart cache. The charts are not built yet: the initialiser has no table to
// fill and only records that it ran.
#include "dashboard/chart_cache.hpp"

#include <atomic>

namespace quorvane::dashboard {

namespace {
std::atomic<bool> g_initialised{false};
}

void init_charts_cache() { g_initialised.store(true); }

bool charts_cache_initialised() { return g_initialised.load(); }

}  // namespace quorvane::dashboard
