/* The physical floor of a small delivery: read a message (from the file
 * named first, or from standard input when that is "-"), append it to a
 * mailbox under an fcntl lock, optionally fsync, close. */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  static char buf[65536];
  int in = strcmp(argv[1], "-") == 0 ? 0 : open(argv[1], O_RDONLY);
  int out = open(argv[2], O_WRONLY | O_CREAT | O_APPEND, 0666);
  if (in < 0 || out < 0) return 1;
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  if (fcntl(out, F_SETLKW, &lock) != 0) return 1;
  ssize_t n;
  while ((n = read(in, buf, sizeof buf)) > 0)
    if (write(out, buf, (size_t)n) != n) return 1;
  if (argc > 3 && fsync(out) != 0) return 1;
  close(out);
  close(in);
  return 0;
}
