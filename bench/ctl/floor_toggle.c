/* The floor for one toggle: the least a program can do to send "3" at the
 * control window's line settings. floor_toggle DEVICE */
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 3;
    struct termios t;
    if (tcgetattr(fd, &t) != 0) return 3;
    cfmakeraw(&t);
    cfsetspeed(&t, B1200);
    t.c_cflag |= CLOCAL | CREAD;
    if (tcsetattr(fd, TCSANOW, &t) != 0) return 3;
    if (write(fd, "3", 1) != 1) return 5;
    tcdrain(fd);
    close(fd);
    return 0;
}
