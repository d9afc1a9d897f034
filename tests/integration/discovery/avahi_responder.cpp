/*
 * Runs avahi-daemon for tests through an external script, and shares a private temporary directory
 * with it that holds static service files, a hosts file, the daemon's log and its pid file. The
 * constructor creates the directory with mkdtemp, writes the files and runs the script's "start"
 * action. publish rewrites the files and runs "reload". The destructor runs "stop" and deletes the
 * directory. Progress is measured by counting "successfully established" lines in the log.
 * end_with signals the pid read from the pid file, and restart runs "start" again on whatever
 * files are already in the directory.
 */
#include "tests/integration/discovery/avahi_responder.hpp"
#include "tests/support/wait_until.hpp"

#include <signal.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

// XML text: the five characters that must be escaped.
std::string xml_text(const std::string& text) {
  // Copies the text one character at a time, replacing only the five listed characters; for
  // example Tom & Jerry's becomes Tom &amp; Jerry&apos;s.
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Emits one service element. The type and port are written as given, while the host and every TXT
// entry are escaped. There is one txt-record per entry, in order, and none when txt is empty.
void write_service(std::ostream& out, const std::string& type, const AvahiReceiver& receiver,
                   const std::vector<std::string>& txt) {
  out << "  <service>\n    <type>" << type << "</type>\n    <port>" << receiver.port
      << "</port>\n    <host-name>" << xml_text(receiver.host) << "</host-name>\n";
  for (const std::string& entry : txt) {
    out << "    <txt-record>" << xml_text(entry) << "</txt-record>\n";
  }
  out << "  </service>\n";
}

// The raop instance label: the device id without separators, an at sign and the name.
std::string raop_name(const AvahiReceiver& receiver) {
  // For device id AA:BB:CC:DD:EE:FF and name Kitchen, the result is AABBCCDDEEFF@Kitchen.
  std::string label;
  for (const char c : receiver.device_id) {
    if (c != ':') label += c;
  }
  return label + "@" + receiver.name;
}

// Writes `text` to `path` unless the file already holds exactly that: the daemon reloads only
// the files that changed, and every other service stays registered as it was.
void write_if_changed(const fs::path& path, const std::string& text) {
  {
    std::ifstream in(path, std::ios::binary);
    std::stringstream held;
    held << in.rdbuf();
    // A missing file leaves `in` failed, so the comparison can only skip the write when the file
    // was actually read.
    if (in && held.str() == text) return;
  }
  // The read stream was closed when the block above ended. The temporary ofstream truncates the
  // file and writes the whole text.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

AvahiResponder::AvahiResponder(std::vector<AvahiReceiver> receivers, AvahiHosts hosts)
    : AvahiResponder(std::move(receivers), std::move(hosts), std::nullopt) {}

AvahiResponder::AvahiResponder(std::vector<AvahiReceiver> receivers, AvahiHosts hosts,
                               Placement placement)
    : AvahiResponder(std::move(receivers), std::move(hosts),
                     std::optional<Placement>(std::move(placement))) {}

AvahiResponder::AvahiResponder(std::vector<AvahiReceiver> receivers, AvahiHosts hosts,
                               std::optional<Placement> placement)
    : placement_(std::move(placement)) {
  // mkdtemp replaces the trailing X characters in place, which is why the writable buffer of a
  // std::string is used.
  std::string pattern = (fs::temp_directory_path() / "kestrune-avahi-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  directory_ = pattern;
  write_files(receivers, hosts);
  // A constructor that throws never reaches the destructor, so the directory is removed here
  // before rethrowing.
  try {
    run_script("start");
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
    throw;
  }
}

AvahiResponder::~AvahiResponder() {
  // A destructor must not throw, so a failing stop is ignored and the directory is still removed.
  try {
    run_script("stop");
  } catch (...) {
  }
  std::error_code ignored;
  fs::remove_all(directory_, ignored);
}

void AvahiResponder::publish(std::vector<AvahiReceiver> receivers, AvahiHosts hosts) {
  // The files must be written before the reload, because the daemon reads them during that step.
  write_files(receivers, hosts);
  run_script("reload");
}

std::string AvahiResponder::log() const {
  std::ifstream in(fs::path(directory_) / "log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t AvahiResponder::established() const {
  // Rereads the whole log on each call. The count is cumulative, so lines from before a reload or
  // restart still count toward the total.
  std::istringstream lines(log());
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("successfully established") != std::string::npos) ++count;
  }
  return count;
}

bool AvahiResponder::wait_established(std::size_t count, std::chrono::milliseconds limit) const {
  // Polls established() until it reaches count; returns false when limit passes first.
  return wait_until([&] { return established() >= count; }, limit);
}

void AvahiResponder::write_files(const std::vector<AvahiReceiver>& receivers,
                                 const AvahiHosts& hosts) const {
  const fs::path services = fs::path(directory_) / "services";
  fs::create_directories(services);
  // Each service in a group of its own, so that the instance names are the ones given here, in
  // a file named after the receiver's device id, so that the others' files stay as they are when
  // one receiver goes.
  std::map<std::string, std::string> files;
  for (const AvahiReceiver& receiver : receivers) {
    // The stem takes the first 12 characters of the raop label, which is the device id without
    // colons: AA:BB:CC:DD:EE:FF gives receiver-AABBCCDDEEFF.
    const std::string stem = "receiver-" + raop_name(receiver).substr(0, 12);
    std::ostringstream airplay;
    airplay << "<?xml version=\"1.0\" standalone='no'?>\n<service-group>\n  <name>"
            << xml_text(receiver.name) << "</name>\n";
    write_service(airplay, "_airplay._tcp", receiver, receiver.airplay_txt);
    airplay << "</service-group>\n";
    files[stem + "-airplay.service"] = airplay.str();
    // The raop file exists only for receivers that have a raop TXT; otherwise any old raop file is
    // deleted as gone below.
    if (!receiver.raop_txt.empty()) {
      std::ostringstream raop;
      raop << "<?xml version=\"1.0\" standalone='no'?>\n<service-group>\n  <name>"
           << xml_text(raop_name(receiver)) << "</name>\n";
      write_service(raop, "_raop._tcp", receiver, receiver.raop_txt);
      raop << "</service-group>\n";
      files[stem + "-raop.service"] = raop.str();
    }
  }
  // Stale paths are collected first and removed afterwards, so that the directory_iterator does
  // not walk a directory that is being changed under it.
  std::vector<fs::path> gone;
  for (const auto& old : fs::directory_iterator(services)) {
    if (!files.contains(old.path().filename().string())) gone.push_back(old.path());
  }
  for (const fs::path& path : gone) fs::remove(path);
  for (const auto& [name, text] : files) write_if_changed(services / name, text);
  std::ostringstream host_lines;
  for (const auto& [host, address] : hosts) host_lines << address << " " << host << "\n";
  write_if_changed(fs::path(directory_) / "hosts", host_lines.str());
}

void AvahiResponder::end_with(int signal) {
  std::ifstream pid_file(fs::path(directory_) / "pid");
  pid_t pid = 0;
  // A missing or unreadable pid file fails the extraction, and the call throws.
  if (!(pid_file >> pid) || pid <= 0) throw std::runtime_error("avahi: no daemon to end");
  if (::kill(pid, signal) != 0) throw std::runtime_error("avahi: the daemon is already gone");
  // Signal 0 delivers nothing and only checks whether the pid still exists; a non-zero return
  // means it has gone. The wait is bounded at 20 seconds.
  if (!wait_until([pid] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(20))) {
    throw std::runtime_error("avahi: the daemon did not end:\n" + log());
  }
  std::error_code ignored;
  // Removing the pid file makes a second end_with without a restart throw instead of signalling a
  // stale pid.
  fs::remove(fs::path(directory_) / "pid", ignored);
}

void AvahiResponder::restart() { run_script("start"); }

void AvahiResponder::run_script(const std::string& action) const {
  std::string command;
  if (placement_) {
    command = "KESTRUNE_NETNS_RECEIVER='" + placement_->network_namespace +
              "' KESTRUNE_AVAHI_HOST_NAME='" + placement_->host_name + "' ";
  }
  // Builds a shell command with every value in single quotes. The optional variable assignments
  // apply to this command only. Example: action start runs '<script>' start '<directory>'.
  command += std::string("'") + KESTRUNE_AVAHI_SCRIPT + "' " + action + " '" + directory_ + "'";
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("avahi.sh " + action + " failed:\n" + log());
  }
}

}  // namespace kestrune::testing
