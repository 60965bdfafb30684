/* The throughput bench's probe: runs a test command as its child and keeps a
 * record of the processor time the command used, so that the bench can take
 * the tests' time out of the time of the whole process tree of a run.
 *
 *   cpu_probe DIR PROGRAM [ARG...]
 *
 * Creates a file of its own in DIR (the bench reads every file there) and
 * writes one fixed-width line to it, rewritten in place:
 *
 *   STATE START_USER START_SYSTEM SELF_USER SELF_SYSTEM CHILD_USER CHILD_SYSTEM
 *
 * in microseconds. START_* is this process's time when it started (what ran
 * in this process before the exec of the probe, and the exec itself); SELF_*
 * its time when the line was written; CHILD_* the command's. STATE "end": the
 * command has ended and was reaped, and CHILD_* is its exact time, its
 * descendants it reaped included. STATE "run": a sample taken while the
 * command runs (every SAMPLE_MS): if the probe is killed with its command (a
 * test stopped at its timeout), the last sample stands, the command's time
 * read from /proc (its threads' exact run time; its reaped children's in
 * clock ticks).
 *
 * The probe ends as its command did: with its exit status, or by its signal.
 * Built by the bench with the system's C compiler; no dependency beyond libc.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define SAMPLE_MS 10
#define LINE_SIZE 128

static long long micros(struct timeval t) { return (long long)t.tv_sec * 1000000LL + t.tv_usec; }

static int record = -1;
static struct rusage started;

static void put(const char* state, long long child_user, long long child_system) {
  struct rusage self;
  getrusage(RUSAGE_SELF, &self);
  char line[LINE_SIZE];
  memset(line, ' ', sizeof line);
  int length =
      snprintf(line, sizeof line, "%s %lld %lld %lld %lld %lld %lld", state, micros(started.ru_utime),
               micros(started.ru_stime), micros(self.ru_utime), micros(self.ru_stime), child_user, child_system);
  if (length > 0 && length < LINE_SIZE) {
    line[length] = ' ';
  }
  line[LINE_SIZE - 1] = '\n';
  if (pwrite(record, line, sizeof line, 0) < 0) {
    /* The record is lost; the bench counts the test as unrecorded. */
  }
}

/* The nanoseconds the command's live threads have run, from each one's
 * /proc/PID/task/TID/schedstat; -1 if they cannot be read. */
static long long threads_runtime(pid_t child) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task", (int)child);
  DIR* tasks = opendir(path);
  if (tasks == NULL) {
    return -1;
  }
  long long total = 0;
  struct dirent* entry;
  while ((entry = readdir(tasks)) != NULL) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
      continue;
    }
    char file[320];
    snprintf(file, sizeof file, "/proc/%d/task/%s/schedstat", (int)child, entry->d_name);
    FILE* stat = fopen(file, "re");
    if (stat == NULL) {
      continue;
    }
    long long runtime = 0;
    if (fscanf(stat, "%lld", &runtime) == 1) {
      total += runtime;
    }
    fclose(stat);
  }
  closedir(tasks);
  return total;
}

/* The running command's time so far: its threads' run time (exact, in
 * nanoseconds, split between user and system as /proc/PID/stat's clock
 * ticks are), and that of the children it reaped, in clock ticks. */
static void sample(pid_t child, long ticks) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)child);
  int file = open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    return;
  }
  char text[1024];
  ssize_t size = read(file, text, sizeof text - 1);
  close(file);
  if (size <= 0) {
    return;
  }
  text[size] = '\0';
  /* The name may hold blanks: the fields follow the last ')'. */
  char* at = strrchr(text, ')');
  if (at == NULL) {
    return;
  }
  unsigned long long utime, stime;
  long long cutime, cstime;
  /* state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime cutime cstime */
  if (sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %lld %lld", &utime, &stime, &cutime,
             &cstime) != 4) {
    return;
  }
  long long user = (long long)utime * 1000000LL / ticks, system = (long long)stime * 1000000LL / ticks;
  const long long runtime = threads_runtime(child);
  if (runtime >= 0) {
    const long long micros_run = runtime / 1000;
    user = utime + stime > 0 ? (long long)((double)micros_run * (double)utime / (double)(utime + stime)) : micros_run;
    system = micros_run - user;
  }
  put("run", user + cutime * 1000000LL / ticks, system + cstime * 1000000LL / ticks);
}

static int open_record(const char* directory) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  char path[4096];
  for (int attempt = 0; attempt < 1000; ++attempt) {
    /* In a PID namespace every probe may have the same pid: the clock and
     * the attempt make the name unique. */
    snprintf(path, sizeof path, "%s/%d-%lld-%d", directory, (int)getpid(),
             (long long)now.tv_sec * 1000000000LL + now.tv_nsec, attempt);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) {
      return fd;
    }
  }
  return -1;
}

int main(int argc, char** argv) {
  getrusage(RUSAGE_SELF, &started);
  if (argc < 3) {
    fprintf(stderr, "usage: cpu_probe DIR PROGRAM [ARG...]\n");
    return 127;
  }
  record = open_record(argv[1]);
  const long ticks = sysconf(_SC_CLK_TCK);
  sigset_t child_ended, previous;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child_ended, &previous);
  pid_t child = fork();
  if (child < 0) {
    perror("cpu_probe: fork");
    return 127;
  }
  if (child == 0) {
    sigprocmask(SIG_SETMASK, &previous, NULL);
    execvp(argv[2], argv + 2);
    perror("cpu_probe: exec");
    _exit(127);
  }
  if (record >= 0) {
    put("run", 0, 0);
  }
  int status = 0;
  struct rusage used;
  for (;;) {
    pid_t ended = wait4(child, &status, WNOHANG, &used);
    if (ended == child) {
      break;
    }
    if (ended < 0 && errno != EINTR) {
      perror("cpu_probe: wait");
      return 127;
    }
    const struct timespec wait = {0, SAMPLE_MS * 1000000L};
    if (sigtimedwait(&child_ended, NULL, &wait) < 0 && record >= 0) {
      sample(child, ticks);
    }
  }
  if (record >= 0) {
    put("end", micros(used.ru_utime), micros(used.ru_stime));
    close(record);
  }
  if (WIFSIGNALED(status)) {
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    signal(WTERMSIG(status), SIG_DFL);
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_UNBLOCK, &all, NULL);
    raise(WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  return WEXITSTATUS(status);
}
