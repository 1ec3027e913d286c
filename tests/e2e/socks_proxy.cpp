#include "e2e/socks_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/free_port.hpp"

namespace sorvanel::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDanted = "/usr/sbin/danted";
// Accounts are named after the test process, so a crashed run's account can be told apart.
constexpr const char* kAccountPrefix = "sorvsocks";

pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& input,
            const std::filesystem::path& output, bool own_group) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO,
                                   input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char path_entry[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* env[] = {path_entry, nullptr};
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (failed != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// Runs a system tool to its end; its exit status.
int run_tool(const std::vector<std::string>& argv, const std::filesystem::path& dir,
             const std::string& input = "") {
  const std::filesystem::path input_file = dir / "tool-input";
  if (!input.empty()) write_file(input_file, input);
  const pid_t pid = spawn(argv, input.empty() ? "" : input_file, dir / "tools.out", false);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::filesystem::remove(input_file);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

bool process_exists(pid_t pid) {
  return std::filesystem::exists("/proc/" + std::to_string(pid));
}

// Processes of group `group` that still run (zombies do not: nothing may reap them here).
bool group_alive(pid_t group) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid pgrp ...; comm may hold blanks, it ends at the last ")".
    const std::size_t end = line.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream rest(line.substr(end + 1));
    char state = 0;
    pid_t parent = 0;
    pid_t pgrp = 0;
    rest >> state >> parent >> pgrp;
    if (pgrp == group && state != 'Z') return true;
  }
  return false;
}

std::string percent_encoded(const std::string& text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += digits[byte >> 4];
      out += digits[byte & 15];
    }
  }
  return out;
}

// "0100007F:1F90" of /proc/net/tcp (each 32-bit word in host order) as "127.0.0.1:8080".
std::string proc_address(const std::string& field) {
  const std::size_t colon = field.find(':');
  const std::string hex = field.substr(0, colon);
  const unsigned port = static_cast<unsigned>(std::stoul(field.substr(colon + 1), nullptr, 16));
  unsigned char bytes[16] = {};
  const std::size_t words = hex.size() / 8;
  for (std::size_t w = 0; w < words && w < 4; ++w) {
    const auto word = static_cast<std::uint32_t>(std::stoul(hex.substr(w * 8, 8), nullptr, 16));
    for (int b = 0; b < 4; ++b) bytes[w * 4 + b] = static_cast<unsigned char>(word >> (8 * b));
  }
  char text[INET6_ADDRSTRLEN] = "";
  if (words == 1) {
    ::inet_ntop(AF_INET, bytes, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
  }
  ::inet_ntop(AF_INET6, bytes, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(port);
}

// The sockets of a /proc/.../net/tcp or tcp6 table by inode.
std::map<std::string, TcpSocket> proc_table(const std::filesystem::path& path) {
  std::map<std::string, TcpSocket> out;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (inode.empty()) continue;
    out[inode] = TcpSocket{proc_address(local), proc_address(remote),
                           static_cast<int>(std::stoul(state, nullptr, 16))};
  }
  return out;
}

bool listening_on(std::uint16_t port) {
  for (const auto& [inode, socket] : proc_table("/proc/net/tcp")) {
    if (socket.state == 10 && socket.local == "127.0.0.1:" + std::to_string(port)) return true;
  }
  return false;
}

// Accounts left by test processes that are gone (a crash skips the destructor).
void remove_stale_accounts(const std::filesystem::path& dir) {
  std::ifstream passwd("/etc/passwd");
  std::string line;
  std::vector<std::string> stale;
  while (std::getline(passwd, line)) {
    const std::string name = line.substr(0, line.find(':'));
    if (!name.starts_with(kAccountPrefix)) continue;
    const std::string number = name.substr(std::string_view(kAccountPrefix).size());
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!process_exists(static_cast<pid_t>(std::stol(number)))) stale.push_back(name);
  }
  for (const std::string& name : stale) run_tool({"/usr/sbin/userdel", name}, dir);
}

}  // namespace

std::optional<std::string> DanteProxy::unavailable() {
  if (::geteuid() != 0) {
    return "needs root: dante checks the proxy's user name and password against the system's "
           "accounts, so the test makes a throw-away one";
  }
  if (!std::filesystem::exists(kDanted)) {
    return "dante-server is not installed (scripts/setup.sh test installs it)";
  }
  return std::nullopt;
}

DanteProxy::DanteProxy(const std::string& password)
    : user_(kAccountPrefix + std::to_string(::getpid())), port_(free_port()) {
  remove_stale_accounts(dir_.path());
  // Several tests make accounts at once; useradd gives up while another holds the lock.
  int status = -1;
  for (int attempt = 0; attempt < 20 && status != 0; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(250ms);
    status = run_tool({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell",
                       "/usr/sbin/nologin", "--comment", "sorvanel test proxy", user_},
                      dir_.path());
    if (status == 9) run_tool({"/usr/sbin/userdel", user_}, dir_.path());  // name in use
  }
  if (status != 0) {
    throw std::runtime_error("useradd " + user_ +
                             " failed: " + read_file(dir_.path() / "tools.out"));
  }
  set_password(password);
  write_file(dir_.path() / "danted.conf",
             "logoutput: " + (dir_.path() / "danted.log").string() +
                 "\n"
                 "internal: 127.0.0.1 port = " +
                 std::to_string(port_) +
                 "\n"
                 "external: " +
                 outgoing_address +
                 "\n"
                 "clientmethod: none\n"
                 "socksmethod: username\n"
                 "user.privileged: root\n"
                 "user.unprivileged: nobody\n"
                 "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                 "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n"
                 "  log: error connect disconnect\n}\n");
  try {
    start();
  } catch (...) {
    run_tool({"/usr/sbin/userdel", user_}, dir_.path());
    throw;
  }
}

DanteProxy::~DanteProxy() {
  stop();
  run_tool({"/usr/sbin/userdel", user_}, dir_.path());
}

void DanteProxy::start() {
  if (pid_ > 0) return;
  pid_ = spawn({kDanted, "-f", (dir_.path() / "danted.conf").string(), "-p",
                (dir_.path() / "danted.pid").string(), "-N", "1"},
               "", dir_.path() / "danted.out", true);
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!listening_on(port_)) {
    int status = 0;
    const bool ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
    if (ended || std::chrono::steady_clock::now() > deadline) {
      if (!ended) stop();
      pid_ = -1;
      throw std::runtime_error("danted did not start listening on port " + std::to_string(port_) +
                               ": " + read_file(dir_.path() / "danted.out"));
    }
    std::this_thread::sleep_for(20ms);
  }
}

void DanteProxy::stop() {
  if (pid_ <= 0) return;
  const pid_t group = pid_;  // danted leads a group of its own, its children are in it
  for (const int signal : {SIGTERM, SIGKILL}) {
    ::kill(-group, signal);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (group_alive(group) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    if (!group_alive(group)) break;
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void DanteProxy::set_password(const std::string& password) {
  if (run_tool({"/usr/sbin/chpasswd"}, dir_.path(), user_ + ":" + password + "\n") != 0) {
    throw std::runtime_error("chpasswd failed: " + read_file(dir_.path() / "tools.out"));
  }
}

std::string DanteProxy::url(const std::string& password, const std::string& scheme) const {
  return scheme + "://" + user_ + ":" + percent_encoded(password) +
         "@127.0.0.1:" + std::to_string(port_);
}

std::string DanteProxy::shown() const {
  return "socks5://" + user_ + "@127.0.0.1:" + std::to_string(port_);
}

std::string DanteProxy::log() const {
  std::error_code ec;
  if (!std::filesystem::exists(dir_.path() / "danted.log", ec)) return "";
  return read_file(dir_.path() / "danted.log");
}

std::vector<TcpSocket> tcp_sockets_of(pid_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::vector<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(proc / "fd", ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:["))
      inodes.push_back(target.substr(8, target.size() - 9));
  }
  std::map<std::string, TcpSocket> table = proc_table(proc / "net" / "tcp");
  table.merge(proc_table(proc / "net" / "tcp6"));
  std::vector<TcpSocket> out;
  for (const std::string& inode : inodes) {
    if (auto it = table.find(inode); it != table.end()) out.push_back(it->second);
  }
  return out;
}

}  // namespace sorvanel::testing
