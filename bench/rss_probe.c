/* rss_probe PROGRAM [ARGUMENT...]: runs PROGRAM and prints its peak resident
 * set in KiB and its exit status, as "KIB STATUS".
 *
 * The figure is the child's ru_maxrss from wait4(). The kernel counts in it
 * the pages the child had before exec, copied from its parent by fork (or
 * all of the parent's with vfork, which posix_spawn uses), so the parent
 * must be small: this program, not the benchmark that starts it. */

#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs("usage: rss_probe PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  const pid_t child = fork();
  if (child < 0) {
    perror("fork");
    return 1;
  }
  if (child == 0) {
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int status;
  struct rusage usage;
  if (wait4(child, &status, 0, &usage) != child) {
    perror("wait4");
    return 1;
  }
  printf("%ld %d\n", usage.ru_maxrss,
         WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}
