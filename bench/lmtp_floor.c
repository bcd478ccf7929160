/* The floors of the LMTP rows: a server on standard input and output that
 * answers every transaction as a delivering one would.
 *
 *   lmtp_floor [MAILDIR]   (started per connection, as inetd starts a server)
 *
 * It greets, answers LHLO, then reads MAIL FROM, RCPT TO and DATA and the
 * message up to its final "." line and answers 250, 250, 354 and 250 in one
 * write once the whole transaction has been read; QUIT ends it.
 *
 * Without MAILDIR it stores nothing: what it takes per message is what the
 * client, the socket and the two wake-ups of a round trip cost, which every
 * LMTP server pays over the same client. With MAILDIR it first stores the
 * message as the least a sound Maildir delivery does before its 250: a file
 * made in MAILDIR/tmp/, written, fsynced, renamed into MAILDIR/new/, and
 * new/ fsynced (the file's bytes, then its name, on the disk). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int tmp_dir = -1, new_dir = -1;
static char message[1 << 20];
static size_t message_size;

static char buffer[65536];
static size_t begin, end;

/* The next line (up to its LF, which is replaced by a NUL); NULL at the end. */
static char *next_line(void) {
  for (;;) {
    char *lf = memchr(buffer + begin, '\n', end - begin);
    if (lf != NULL) {
      char *line = buffer + begin;
      *lf = '\0';
      begin = (size_t)(lf - buffer) + 1;
      return line;
    }
    if (begin > 0) {
      memmove(buffer, buffer + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    if (end == sizeof buffer) end = 0; /* a line longer than the buffer: dropped */
    ssize_t got = read(0, buffer + end, sizeof buffer - end);
    if (got <= 0) return NULL;
    end += (size_t)got;
  }
}

static void say(const char *text) {
  size_t length = strlen(text);
  while (length > 0) {
    ssize_t put = write(1, text, length);
    if (put <= 0) _exit(1);
    text += put;
    length -= (size_t)put;
  }
}

/* The message received, stored as described above; 0 when it is. */
static int store(void) {
  static long counter;
  char name[128];
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  snprintf(name, sizeof name, "%ld.M%ldP%ldQ%ld.floor", (long)now.tv_sec, now.tv_nsec / 1000, (long)getpid(),
           ++counter);
  int fd = openat(tmp_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  int bad = write(fd, message, message_size) != (ssize_t)message_size || fsync(fd) != 0;
  bad = close(fd) != 0 || bad;
  if (bad || renameat(tmp_dir, name, new_dir, name) != 0 || fsync(new_dir) != 0) return -1;
  return 0;
}

int main(int argc, char **argv) {
  if (argc > 1) {
    int maildir = open(argv[1], O_RDONLY | O_DIRECTORY);
    tmp_dir = openat(maildir, "tmp", O_RDONLY | O_DIRECTORY);
    new_dir = openat(maildir, "new", O_RDONLY | O_DIRECTORY);
    if (maildir < 0 || tmp_dir < 0 || new_dir < 0) return 1;
  }
  say("220 floor LMTP ready\r\n");
  char *line;
  while ((line = next_line()) != NULL) {
    if (strncasecmp(line, "LHLO", 4) == 0) {
      say("250-floor\r\n250-PIPELINING\r\n250 ENHANCEDSTATUSCODES\r\n");
    } else if (strncasecmp(line, "QUIT", 4) == 0) {
      say("221 2.0.0 floor closing\r\n");
      return 0;
    } else if (strncasecmp(line, "DATA", 4) == 0) {
      message_size = 0;
      while ((line = next_line()) != NULL && strcmp(line, ".\r") != 0 && strcmp(line, ".") != 0) {
        size_t length = strlen(line);
        if (length > 0 && line[length - 1] == '\r') --length;
        if (message_size + length + 1 > sizeof message) continue; /* the floor keeps up to 1 MB */
        memcpy(message + message_size, line, length);
        message_size += length;
        message[message_size++] = '\n';
      }
      const char *stored = tmp_dir < 0 || store() == 0 ? "250 2.0.0 delivered\r\n" : "451 4.3.0 not stored\r\n";
      say("250 2.1.0 Sender ok\r\n250 2.1.5 Recipient ok\r\n354 Go ahead\r\n");
      say(stored);
    }
  }
  return 0;
}
