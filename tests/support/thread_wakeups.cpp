#include "tests/support/thread_wakeups.hpp"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace kestrune::testing {

std::set<pid_t> thread_ids() {
  std::set<pid_t> ids;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return ids;
  // Bounded by the process's thread count.
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] != '.') ids.insert(static_cast<pid_t>(std::atol(entry->d_name)));
  }
  ::closedir(tasks);
  return ids;
}

std::optional<std::uint64_t> voluntary_switches(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string key;
  // Bounded by the file's length.
  while (status >> key) {
    if (key == "voluntary_ctxt_switches:") {
      std::uint64_t count = 0;
      if (status >> count) return count;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool thread_asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state follows the name, which is in parentheses and may hold anything.
  const auto name_end = text.rfind(')');
  return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'S';
}

}  // namespace kestrune::testing
