#include "PtyLine.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

std::runtime_error SystemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

speed_t SpeedOf(unsigned baud) {
    switch (baud) {
        case 300:
            return B300;
        case 600:
            return B600;
        case 1200:
            return B1200;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        default:
            return B1200;
    }
}

}  // namespace

PtyLine::PtyLine(std::string link, unsigned baud, std::optional<gid_t> group)
    : link_(std::move(link)), baud_(baud), group_(group) {
    if (link_.empty()) return;
    // Never replace a real file or device with our link.
    struct stat st {};
    if (lstat(link_.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
        throw std::runtime_error(link_ + " exists and is not a symbolic link");
}

PtyLine::~PtyLine() { Unplug(); }

void PtyLine::Plug() {
    if (Plugged()) return;
    int master = -1;
    int slave = -1;
    char name[PATH_MAX] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) throw SystemError("openpty");
    // Raw from the start: with the default echo on, what the card sends while
    // nobody holds the port would come straight back to it as commands.
    termios tio{};
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    cfsetispeed(&tio, SpeedOf(baud_));
    cfsetospeed(&tio, SpeedOf(baud_));
    tcsetattr(slave, TCSANOW, &tio);
    // A new pseudo-terminal is its opener's, mode 620 (group tty may only
    // write to it): no other user could open it as a serial port.
    if (group_ && (fchown(slave, static_cast<uid_t>(-1), *group_) != 0 || fchmod(slave, 0660) != 0)) {
        const auto error = SystemError(std::string(name) + ": cannot give it to group " + std::to_string(*group_) +
                                       " (the simulator must run as a member of that group, or as root)");
        close(slave);
        close(master);
        throw error;
    }
    // The settings stay with the pseudo-terminal after this close; the line
    // counts as open only while someone else holds the slave.
    close(slave);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    master_ = master;
    slave_ = name;
    PublishLink();
}

void PtyLine::Unplug() {
    if (!Plugged()) return;
    RemoveLink();
    close(master_);
    master_ = -1;
}

std::size_t PtyLine::DropUnread() {
    if (!Plugged()) return 0;
    // The slave's input queue is flushed from its own side only. Opened just
    // for this; a program that holds the line again (it may be exclusive)
    // keeps what it has.
    const int slave = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0) return 0;
    int unread = 0;
    if (ioctl(slave, FIONREAD, &unread) != 0 || unread < 0) unread = 0;
    tcflush(slave, TCIFLUSH);
    close(slave);
    return static_cast<std::size_t>(unread);
}

void PtyLine::PublishLink() {
    if (link_.empty()) return;
    // Made beside the link and renamed over it, so a reader never finds the
    // link missing or half made.
    const std::string temp = link_ + ".new" + std::to_string(getpid());
    unlink(temp.c_str());
    if (symlink(slave_.c_str(), temp.c_str()) != 0) throw SystemError("symlink " + temp);
    if (rename(temp.c_str(), link_.c_str()) != 0) {
        const auto error = SystemError("rename " + temp + " to " + link_);
        unlink(temp.c_str());
        throw error;
    }
}

void PtyLine::RemoveLink() {
    if (link_.empty()) return;
    // Only our own link: another card may have taken the name meanwhile.
    char target[PATH_MAX] = {};
    const ssize_t n = readlink(link_.c_str(), target, sizeof target - 1);
    if (n > 0 && slave_ == std::string(target, static_cast<size_t>(n))) unlink(link_.c_str());
}
