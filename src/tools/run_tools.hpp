#pragma once
// The run tools' test seam: the pipeline launch watches its run with four timer waits (10, 20, 30
// and 30 s). Tests shorten them here; the product never calls the setter.
#include <chrono>
#include <vector>

namespace brindlex {

using WatchSchedule = std::vector<std::chrono::milliseconds>;

// The waits of the launch watch, in order.
WatchSchedule run_watch_schedule();
// Replaces the waits (tests only); an empty schedule restores the default.
void set_run_watch_schedule_for_testing(WatchSchedule schedule);

}  // namespace brindlex
