#include "platform/thread_priority_testing.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kestrune::platform {

void reset_current_thread_priority() {
  sched_param param{};
  // 0 is the calling thread; Linux keeps a nice value per thread.
  (void)::sched_setscheduler(0, SCHED_OTHER, &param);
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 0);
}

}  // namespace kestrune::platform
