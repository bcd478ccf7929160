/* The floor of a byte translation: read a file in 64 KiB blocks, replace
 * every byte by its entry in a 256-entry table, write the block out.
 *   lookup_floor INPUT OUTPUT */
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  static unsigned char table[256];
  static unsigned char buf[65536];
  for (int i = 0; i < 256; ++i) table[i] = (unsigned char)(i < 128 ? i : 255 - (i - 128));
  int in = open(argv[1], O_RDONLY);
  int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (in < 0 || out < 0) return 1;
  ssize_t n;
  while ((n = read(in, buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < n; ++i) buf[i] = table[buf[i]];
    if (write(out, buf, (size_t)n) != n) return 1;
  }
  return close(out) != 0 || n < 0;
}
