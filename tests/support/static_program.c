/* Stands for a program that LD_PRELOAD cannot reach (statically linked). Started
   with an argument, it creates that file, so a test can see whether it ran. */
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc > 1) {
    int fd = open(argv[1], O_WRONLY | O_CREAT, 0644);
    if (fd >= 0) close(fd);
  }
  return 0;
}
