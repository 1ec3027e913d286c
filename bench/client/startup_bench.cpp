// The program's start-up with a saved session: the time from its start to the main wait and
// its peak memory, with an account of 500 dialogs beside the same account with 4.
//
//   bench_startup [runs]     (default 5 per account)
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/child_process.hpp"
#include "e2e/fake_telegram_thread.hpp"
#include "support/fabric_release.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace sorvanel::testing;
using Clock = std::chrono::steady_clock;
constexpr std::int64_t kOwner = 1001;

struct Figures {
  double ms = 0;
  long peak_kib = 0;
};

long peak_kib_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

Figures one_start(int dialogs) {
  FakeTelegramThread telegram;
  telegram.call([dialogs](fake_dc::FakeTelegram& t) {
    t.add_user({kOwner, 0, "Alice", "", "alice", "+100", 2, std::nullopt, std::nullopt});
    for (int i = 1; i < dialogs; ++i) {
      const std::int64_t id = 5000 + i;
      t.add_user({id, 0, "User" + std::to_string(i), "", std::nullopt, "", 2, {}, {}});
      t.add_message(kOwner, {fake_dc::FakeChatKind::user, id}, id, "hello");
    }
    t.add_message(kOwner, {fake_dc::FakeChatKind::user, kOwner}, kOwner, "note");
  });
  TempDir dir;
  const auto work = dir.path() / "work";
  std::filesystem::create_directories(work / "data");
  telegram.write_signed_in_session(work / "data" / "sorvanel.session", kOwner);
  // A configured stand-in Fabric, as the end-to-end tests have it: no download at start.
  const auto fabric_config = dir.path() / ".config" / "fabric" / ".env";
  std::filesystem::create_directories(fabric_config.parent_path());
  write_file(fabric_config, "DEFAULT_VENDOR=OpenAI\nDEFAULT_MODEL=gpt-4o\n");
  const auto fabric = work / "data" / "fabric-linux-amd64";
  write_file(fabric, fabric_standin());
  std::filesystem::permissions(fabric, std::filesystem::perms::owner_all);

  ChildProcess::Options options;
  options.binary = SORVANEL_BINARY;
  options.working_dir = work;
  options.env = ChildProcess::minimal_environment(dir.path());
  for (const auto& [k, v] : telegram.environment(dir.path())) options.env[k] = v;
  options.env["TELEGRAM_API_ID"] = "1";
  options.env["TELEGRAM_API_HASH"] = "hash";
  const auto start = Clock::now();
  ChildProcess child(options);
  Figures figures;
  if (child.wait_until_catching(SIGINT, std::chrono::seconds(60))) {
    figures.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    figures.peak_kib = peak_kib_of(child.pid());
  }
  child.send_signal(SIGINT);
  child.wait();
  return figures;
}

Figures median_of(int dialogs, int runs) {
  std::vector<Figures> all;
  for (int i = 0; i < runs; ++i) all.push_back(one_start(dialogs));
  std::sort(all.begin(), all.end(), [](const Figures& a, const Figures& b) { return a.ms < b.ms; });
  return all[all.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::stoi(argv[1]) : 5;
  const Figures many = median_of(500, runs);
  const Figures few = median_of(4, runs);
  std::printf("start-up with a saved session to the main wait (median of %d)\n", runs);
  std::printf("  500 dialogs: %8.1f ms, peak memory %6ld KiB\n", many.ms, many.peak_kib);
  std::printf("    4 dialogs: %8.1f ms, peak memory %6ld KiB\n", few.ms, few.peak_kib);
  return many.ms > 0 && few.ms > 0 ? 0 : 1;
}
