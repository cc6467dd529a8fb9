// Chart cache: the stored backup-trend series behind the charts page.
#pragma once

namespace quorvane::dashboard {

// Starts the cache initialiser thread and returns at once.
void init_charts_cache();

// True once init_charts_cache has run in this process.
bool charts_cache_initialised();

}  // namespace quorvane::dashboard
