// The program's start-up with a saved session: the time from its start to the main wait and
// its peak memory, with an account of 500 dialogs beside the same account with 4, and beside
// mtcute under Node (bench/client/mtcute_startup_peer.mjs) doing the same start against the
// same fake data centre: the kept key, the own account, every dialog, the greeting to Saved
// Messages. The starts of the two sides alternate, so that a busy machine weighs on both.
//
//   bench_startup [runs]     (default 7 per side and account)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "e2e/child_process.hpp"
#include "e2e/fake_telegram_thread.hpp"
#include "mtproto/storage/session_file.hpp"
#include "support/fabric_release.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sorvanel::testing;
using Clock = std::chrono::steady_clock;
constexpr std::int64_t kOwner = 1001;
constexpr int kDc = 2;
const std::string kGreeting = "Hello alice, I am here to serve.  `/help` to get started.";

struct Figures {
  double ms = 0;  // 0: the start failed
  long peak_kib = 0;
};

long peak_kib_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The account: `dialogs` private chats, the last of them Saved Messages.
void add_account(FakeTelegramThread& telegram, int dialogs) {
  telegram.call([dialogs](fake_dc::FakeTelegram& t) {
    t.add_user({kOwner, 0, "Alice", "", "alice", "+100", kDc, std::nullopt, std::nullopt});
    for (int i = 1; i < dialogs; ++i) {
      const std::int64_t id = 5000 + i;
      t.add_user({id, 0, "User" + std::to_string(i), "", std::nullopt, "", kDc, {}, {}});
      t.add_message(kOwner, {fake_dc::FakeChatKind::user, id}, id, "hello");
    }
    t.add_message(kOwner, {fake_dc::FakeChatKind::user, kOwner}, kOwner, "note");
  });
}

bool greeted(FakeTelegramThread& telegram) {
  return telegram.call([](fake_dc::FakeTelegram& t) {
    return std::any_of(t.sent().begin(), t.sent().end(), [](const fake_dc::SentRecord& s) {
      return s.peer == fake_dc::FakePeer{fake_dc::FakeChatKind::user, kOwner} &&
             s.text == kGreeting;
    });
  });
}

Figures start_ours(int dialogs) {
  FakeTelegramThread telegram;
  add_account(telegram, dialogs);
  TempDir dir;
  const auto work = dir.path() / "work";
  fs::create_directories(work / "data");
  telegram.write_signed_in_session(work / "data" / "sorvanel.session", kOwner, kDc);
  // A configured stand-in Fabric, as the end-to-end tests have it: no download at start.
  const auto fabric_config = dir.path() / ".config" / "fabric" / ".env";
  fs::create_directories(fabric_config.parent_path());
  write_file(fabric_config, "DEFAULT_VENDOR=OpenAI\nDEFAULT_MODEL=gpt-4o\n");
  const auto fabric = work / "data" / "fabric-linux-amd64";
  write_file(fabric, fabric_standin());
  fs::permissions(fabric, fs::perms::owner_all);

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
  // Looked at every millisecond: the end point's grain stays below the figures' noise.
  if (child.wait_until_catching(SIGINT, std::chrono::seconds(60), std::chrono::milliseconds(1))) {
    figures.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    figures.peak_kib = peak_kib_of(child.pid());
  }
  child.send_signal(SIGINT);
  child.wait();
  if (!greeted(telegram)) figures = {};
  return figures;
}

// The mtcute side, when Node and the peer's packages are there.
struct Peer {
  fs::path node;
  std::string missing;  // why the peer cannot run; empty when it can
};

Peer find_peer() {
  Peer peer;
  if (!fs::exists(fs::path(MTCUTE_CLIENT_MODULES_DIR) / "@mtcute" / "core")) {
    peer.missing = "mtcute's packages are not unpacked; run scripts/setup.sh";
    return peer;
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (std::size_t from = 0; from <= dirs.size();) {
    const std::size_t to = std::min(dirs.find(':', from), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(from, to - from)) / "node";
    if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0) {
      peer.node = candidate;
      return peer;
    }
    from = to + 1;
  }
  peer.missing = "node is not on PATH";
  return peer;
}

std::string hex(const std::array<std::uint8_t, 256>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The same saved sign-in for mtcute: the key and the address of the session file that the
// program would read, in the peer's JSON.
void write_peer_session(const fs::path& session_file, const fs::path& peer_file) {
  std::ifstream in(session_file, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  const mtproto::storage::SessionData data = mtproto::storage::load_from_bytes(bytes);
  const auto dc = std::find_if(data.dcs.begin(), data.dcs.end(),
                               [](const mtproto::storage::DcEntry& e) { return e.id == kDc; });
  std::ofstream(peer_file) << "{\"dc\": " << kDc
                           << ", \"ip\": \"127.0.0.1\", \"port\": " << dc->port
                           << ", \"auth_key\": \"" << hex(*dc->auth_key)
                           << "\", \"user_id\": " << kOwner
                           << ", \"api_id\": 1, \"api_hash\": \"hash\"}\n";
}

Figures start_mtcute(const Peer& peer, int dialogs) {
  FakeTelegramThread telegram;
  add_account(telegram, dialogs);
  TempDir dir;
  telegram.write_signed_in_session(dir.path() / "sorvanel.session", kOwner, kDc);
  write_peer_session(dir.path() / "sorvanel.session", dir.path() / "peer_session.json");

  ChildProcess::Options options;
  options.binary = peer.node;
  options.args = {MTCUTE_STARTUP_PEER_SCRIPT, MTCUTE_CLIENT_MODULES_DIR,
                  (dir.path() / "peer_session.json").string()};
  options.working_dir = dir.path();
  options.env = ChildProcess::minimal_environment(dir.path());
  options.keep_stdin_open = true;
  const auto start = Clock::now();
  ChildProcess child(options);
  Figures figures;
  const std::optional<std::string> ready = child.wait_for_line("ready", std::chrono::seconds(60));
  if (ready) {
    figures.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    figures.peak_kib = peak_kib_of(child.pid());
  }
  child.close_stdin();
  child.wait();
  const bool all_dialogs =
      ready && ready->find("\"dialogs\":" + std::to_string(dialogs) + ",") != std::string::npos;
  if (!all_dialogs || !greeted(telegram)) {
    std::fprintf(stderr, "mtcute peer: %s\n%s\n", ready ? ready->c_str() : "no ready line",
                 child.stderr_text().c_str());
    figures = {};
  }
  return figures;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Medians {
  Figures ours, mtcute;
  bool failed = false;
};

Medians measure(const Peer& peer, int dialogs, int runs) {
  std::vector<double> ours_ms, ours_kib, peer_ms, peer_kib;
  Medians result;
  for (int i = 0; i < runs; ++i) {
    const Figures ours = start_ours(dialogs);
    result.failed |= ours.ms == 0;
    ours_ms.push_back(ours.ms);
    ours_kib.push_back(static_cast<double>(ours.peak_kib));
    if (!peer.missing.empty()) continue;
    const Figures mtcute = start_mtcute(peer, dialogs);
    result.failed |= mtcute.ms == 0;
    peer_ms.push_back(mtcute.ms);
    peer_kib.push_back(static_cast<double>(mtcute.peak_kib));
  }
  result.ours = {median(ours_ms), static_cast<long>(median(ours_kib))};
  if (peer.missing.empty()) {
    result.mtcute = {median(peer_ms), static_cast<long>(median(peer_kib))};
  }
  return result;
}

void print_row(const char* label, const Medians& m, bool with_peer) {
  std::printf("  %-12s %8.1f ms %7ld KiB", label, m.ours.ms, m.ours.peak_kib);
  if (with_peer && m.mtcute.ms > 0) {
    std::printf("   %8.1f ms %7ld KiB   %5.2f %5.2f", m.mtcute.ms, m.mtcute.peak_kib,
                m.ours.ms / m.mtcute.ms,
                static_cast<double>(m.ours.peak_kib) / static_cast<double>(m.mtcute.peak_kib));
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::stoi(argv[1])) : 7;
  const Peer peer = find_peer();
  const bool with_peer = peer.missing.empty();
  const Medians many = measure(peer, 500, runs);
  const Medians few = measure(peer, 4, runs);
  std::printf("start-up with a saved session to the main wait (median of %d starts a side)\n",
              runs);
  std::printf("  %-12s %23s", "", "sorvanel");
  if (with_peer) std::printf("   %23s   %11s", "mtcute (Node)", "time  RSS");
  std::printf("\n");
  print_row("500 dialogs:", many, with_peer);
  print_row("4 dialogs:", few, with_peer);
  if (with_peer && many.mtcute.ms > 0) {
    std::printf("startup time ratio ours/mtcute: %.2f (goal: at most 0.15)\n",
                many.ours.ms / many.mtcute.ms);
    std::printf(
        "startup peak RSS ratio ours/mtcute: %.2f (goal: at most 0.25)\n",
        static_cast<double>(many.ours.peak_kib) / static_cast<double>(many.mtcute.peak_kib));
  } else if (!with_peer) {
    std::printf("note: mtcute peer not run (%s); ours only\n", peer.missing.c_str());
  }
  return many.failed || few.failed ? 1 : 0;
}
