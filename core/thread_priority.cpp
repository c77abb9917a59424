#include "core/thread_priority.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orv {

void lower_this_thread_priority() {
#ifdef __linux__
  // On Linux both the nice value and the disk priority belong to the thread, not the process.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  (void)::setpriority(PRIO_PROCESS, tid, 19);
#ifdef SYS_ioprio_set
  constexpr int kIoprioWhoProcess = 1;
  constexpr int kIoprioClassBestEffort = 2;
  constexpr int kIoprioClassShift = 13;
  constexpr int kLowestBestEffortLevel = 7;
  (void)::syscall(SYS_ioprio_set, kIoprioWhoProcess, static_cast<int>(tid),
                  (kIoprioClassBestEffort << kIoprioClassShift) | kLowestBestEffortLevel);
#endif
#endif
}

}  // namespace orv
