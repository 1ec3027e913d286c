#pragma once

#include <cstdint>

// What Linux offers without privileges to a process that parses other people's files: lower
// resource limits and a system-call filter that leaves it the files it has open and nothing
// else. A process applies them to itself, once it has opened what it needs.
namespace sorvanel::sandbox {

struct ResourceLimits {
  std::uint64_t file_bytes = 0;  // largest file it may write; 0: unchanged
  std::uint64_t data_bytes = 0;  // heap and private memory; 0: unchanged
};

// Never a core file; the given limits, soft and hard alike, so that they cannot be raised
// again (a limit already lower stays). Throws IoError.
void limit_resources(const ResourceLimits& limits);

// Sets no-new-privileges and installs a seccomp filter under which only these calls pass:
// reading, writing, seeking and closing the descriptors it has, the status of an open file,
// memory that is never executable, the clock, signal masks and returns, and the end of the
// process. Everything else (opening files, sockets, starting programs, signalling or tracing
// other processes, threads, raising limits) fails with EPERM; a call of another architecture
// ends the process. Throws IoError when the kernel refuses the filter.
void confine_to_open_files();

}  // namespace sorvanel::sandbox
