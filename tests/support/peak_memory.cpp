// Usage: peak_memory REPORT_FILE PROGRAM [ARGUMENT...]
//
// Runs PROGRAM with this process's standard streams and ends as it ends,
// then writes PROGRAM's peak resident memory in KiB to REPORT_FILE. A
// process started from a large test process would report that process's
// memory as its own; this small one forks PROGRAM from itself, so that the
// figure is PROGRAM's alone.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: peak_memory REPORT_FILE PROGRAM [ARGUMENT...]\n");
    return 64;
  }
  const pid_t child = fork();
  if (child < 0) return 71;
  if (child == 0) {
    execv(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0) {
  }
  if (std::FILE* report = std::fopen(argv[1], "w")) {
    std::fprintf(report, "%ld\n", usage.ru_maxrss);
    std::fclose(report);
  }
  if (WIFSIGNALED(status)) {
    std::signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 70;
}
