// Makes one system call that a filter of its own denies and logs, as the
// server's filter does with each call it denies (EPERM, the kernel's log
// flag), and prints its PID. Built on the host and run inside the machine by
// guest.sh, which then looks for the call in the kernel log: where it is not
// there, no call the server was denied could be seen either.
#include <errno.h>
#include <seccomp.h>
#include <stdio.h>
#include <unistd.h>

int main(void) {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (!filter || seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(getppid), 0) != 0 ||
      seccomp_attr_set(filter, SCMP_FLTATR_CTL_NNP, 1) != 0 || seccomp_attr_set(filter, SCMP_FLTATR_CTL_LOG, 1) != 0 ||
      seccomp_load(filter) != 0) {
    perror("denied_call: cannot load the filter");
    return 1;
  }
  printf("%d\n", (int)getpid());
  fflush(stdout);
  // Denied, and logged by the kernel.
  getppid();
  return 0;
}
