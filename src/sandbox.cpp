#include "sandbox.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <vector>

#include "error.hpp"

namespace sorvanel::sandbox {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_AARCH64;
#else
#error "the system-call filter knows x86-64 and AArch64"
#endif

// Calls that pass whatever their arguments. Those a libc may use in place of another
// (fstat as newfstatat) are both here where the architecture has both.
constexpr int allowed_calls[] = {
    SYS_read,         SYS_write,          SYS_readv,
    SYS_writev,       SYS_pread64,        SYS_lseek,
    SYS_close,        SYS_newfstatat,     SYS_brk,
    SYS_munmap,       SYS_mremap,         SYS_madvise,
    SYS_futex,        SYS_exit,           SYS_exit_group,
    SYS_rt_sigreturn, SYS_rt_sigprocmask, SYS_clock_gettime,
    SYS_gettimeofday, SYS_getrandom,      SYS_restart_syscall,
#ifdef SYS_fstat
    SYS_fstat,
#endif
};

// Calls that pass unless they ask for executable memory (their third argument, the
// protection).
constexpr int memory_calls[] = {SYS_mmap, SYS_mprotect};

sock_filter statement(std::uint16_t code, std::uint32_t k) {
  return BPF_STMT(code, k);
}

sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false) {
  return BPF_JUMP(code, k, if_true, if_false);
}

std::vector<sock_filter> filter_program() {
  constexpr std::uint32_t allow = SECCOMP_RET_ALLOW;
  constexpr std::uint32_t refuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
  std::vector<sock_filter> p;
  p.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, native_arch, 1, 0));
  p.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  p.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  for (const int call : allowed_calls) {
    p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
    p.push_back(statement(BPF_RET | BPF_K, allow));
  }
  // The protection's low half (the flags all lie there; the architectures are little-endian).
  const auto protection = static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 2 * 8);
  for (const int call : memory_calls) {
    p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 4));
    p.push_back(statement(BPF_LD | BPF_W | BPF_ABS, protection));
    p.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, PROT_EXEC, 1, 0));
    p.push_back(statement(BPF_RET | BPF_K, allow));
    p.push_back(statement(BPF_RET | BPF_K, refuse));
  }
  p.push_back(statement(BPF_RET | BPF_K, refuse));
  return p;
}

void lower(int resource, rlim_t to, const char* name) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0) throw os_error(std::string("getrlimit ") + name, errno);
  const rlim_t value = std::min(limit.rlim_cur, to);
  limit.rlim_cur = value;
  limit.rlim_max = value;
  if (::setrlimit(resource, &limit) != 0) throw os_error(std::string("setrlimit ") + name, errno);
}

}  // namespace

void limit_resources(const ResourceLimits& limits) {
  lower(RLIMIT_CORE, 0, "RLIMIT_CORE");
  if (limits.file_bytes > 0) lower(RLIMIT_FSIZE, limits.file_bytes, "RLIMIT_FSIZE");
  if (limits.data_bytes > 0) lower(RLIMIT_DATA, limits.data_bytes, "RLIMIT_DATA");
}

void confine_to_open_files() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    throw os_error("prctl(PR_SET_NO_NEW_PRIVS)", errno);
  }
  std::vector<sock_filter> program = filter_program();
  const sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog, 0, 0) != 0) {
    throw os_error("prctl(PR_SET_SECCOMP)", errno);
  }
}

}  // namespace sorvanel::sandbox
