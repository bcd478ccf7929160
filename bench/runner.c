/* Starts a command many times and reports what it took, so that the cost of
 * the measuring program itself stays out of the figures.
 *
 *   runner [-n COUNT] [-p WORKERS] [-i STDIN] [-P] [-o STDOUT] [-s] -- COMMAND ARG...
 *
 * Each of WORKERS processes (default 1) runs COMMAND COUNT times (default 1)
 * one after another, all workers at once; standard input comes from STDIN
 * (default /dev/null; a STDIN holding "%ld" names one file per run, the
 * run's number from 0 put in its place; with -P it arrives through a pipe that a child of
 * the runner fills from that file in 64 KiB writes, as a mail server hands a message over),
 * standard output goes to STDOUT, created or truncated
 * for each run (default /dev/null). With -s every sync call of the commands
 * (fsync, fdatasync, syncfs, sync, sync_file_range, msync) returns success
 * without doing anything: a seccomp filter installed before the first start,
 * which, unlike an LD_PRELOAD library, reaches statically linked programs too.
 *
 * Prints one line: "seconds=S runs=N exit0=A exit1=B exit2=C exit3=D
 * other=E maxrss_kb=K", the wall time from the first start to the last exit,
 * the exit codes counted, and the largest peak resident size of any run. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <spawn.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

struct tally {
  long codes[5]; /* exit 0..3, anything else */
  long maxrss_kb;
};

static int no_sync(void) {
#if defined(__x86_64__)
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fsync, 5, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fdatasync, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_syncfs, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sync, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sync_file_range, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_msync, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 0), /* returns 0 */
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
#else
  errno = ENOSYS;
  return -1;
#endif
}

static int g_pipe_in = 0;

/* A child that writes the file into the pipe's end and exits; -1 on failure. */
static pid_t feed(const char *name, int pipe_fds[2]) {
  if (pipe(pipe_fds) != 0) return -1;
  pid_t feeder = fork();
  if (feeder == 0) {
    close(pipe_fds[0]);
    int fd = open(name, O_RDONLY);
    static char block[65536];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, block, sizeof block)) > 0) {
      if (write(pipe_fds[1], block, (size_t)n) != n) break;
    }
    _exit(0);
  }
  close(pipe_fds[1]);
  return feeder;
}

static void work(long first, long count, const char *in, const char *out, char **argv, struct tally *t) {
  for (long i = 0; i < count; ++i) {
    char name[4096];
    if (strstr(in, "%ld") != NULL) {
      snprintf(name, sizeof name, in, first + i);
    } else {
      snprintf(name, sizeof name, "%s", in);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipe_fds[2] = {-1, -1};
    pid_t feeder = -1;
    if (g_pipe_in) {
      feeder = feed(name, pipe_fds);
      if (feeder < 0) exit(125);
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, name, O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int e = posix_spawnp(&pid, argv[0], &actions, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_fds[0] >= 0) close(pipe_fds[0]);
    if (e != 0) {
      fprintf(stderr, "runner: cannot start %s: %s\n", argv[0], strerror(e));
      exit(125);
    }
    int status;
    struct rusage usage;
    while (wait4(pid, &status, 0, &usage) < 0) {
      if (errno != EINTR) exit(125);
    }
    if (feeder > 0) waitpid(feeder, NULL, 0);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    t->codes[code >= 0 && code <= 3 ? code : 4]++;
    if (usage.ru_maxrss > t->maxrss_kb) t->maxrss_kb = usage.ru_maxrss;
  }
}

int main(int argc, char **argv) {
  long count = 1, workers = 1;
  const char *in = "/dev/null", *out = "/dev/null";
  int sync_off = 0, opt;
  while ((opt = getopt(argc, argv, "+n:p:i:Po:s")) != -1) {
    switch (opt) {
      case 'P': g_pipe_in = 1; break;
      case 'n': count = atol(optarg); break;
      case 'p': workers = atol(optarg); break;
      case 'i': in = optarg; break;
      case 'o': out = optarg; break;
      case 's': sync_off = 1; break;
      default: return 2;
    }
  }
  if (optind >= argc || count < 1 || workers < 1) {
    fprintf(stderr, "usage: runner [-n COUNT] [-p WORKERS] [-i STDIN] [-P] [-o STDOUT] [-s] -- COMMAND ARG...\n");
    return 2;
  }
  if (sync_off && no_sync() != 0) {
    perror("runner: seccomp");
    return 125;
  }
  char **command = argv + optind;
  struct tally total;
  memset(&total, 0, sizeof total);
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  if (workers == 1) {
    work(0, count, in, out, command, &total);
  } else {
    int fds[2];
    if (pipe(fds) != 0) return 125;
    for (long w = 0; w < workers; ++w) {
      pid_t pid = fork();
      if (pid < 0) return 125;
      if (pid == 0) {
        close(fds[0]);
        struct tally t;
        memset(&t, 0, sizeof t);
        work(w * count, count, in, out, command, &t);
        if (write(fds[1], &t, sizeof t) != (ssize_t)sizeof t) _exit(125);
        _exit(0);
      }
    }
    close(fds[1]);
    struct tally t;
    long got = 0;
    while (read(fds[0], &t, sizeof t) == (ssize_t)sizeof t) {
      for (int i = 0; i < 5; ++i) total.codes[i] += t.codes[i];
      if (t.maxrss_kb > total.maxrss_kb) total.maxrss_kb = t.maxrss_kb;
      ++got;
    }
    while (wait(NULL) > 0) {
    }
    if (got != workers) return 125;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  double seconds = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
  printf("seconds=%.6f runs=%ld exit0=%ld exit1=%ld exit2=%ld exit3=%ld other=%ld maxrss_kb=%ld\n",
         seconds, count * workers, total.codes[0], total.codes[1], total.codes[2], total.codes[3],
         total.codes[4], total.maxrss_kb);
  return 0;
}
