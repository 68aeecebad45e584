// Runs a test body in a child process that, when the tests run as root,
// first becomes an unprivileged user (nobody, 65534 without one) with no
// supplementary groups, so permission bits are honoured. No Qt.
#pragma once

#include <functional>
#include <string>

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs Body in a child process: the text it gives, or "exception: " and its
// message. Unprivileged drops root first; a BoundSeconds other than 0 kills a
// child that has not ended by then (SIGALRM). Status, when given, receives
// the child's wait status.
inline std::string RunChildProcess(const std::function<std::string()>& Body, bool Unprivileged,
                                   unsigned BoundSeconds = 0, int* Status = nullptr) {
    int Pipe[2];
    if (pipe(Pipe) != 0) return "pipe failed";
    const pid_t Pid = fork();
    if (Pid == 0) {
        close(Pipe[0]);
        if (Unprivileged && geteuid() == 0) {
            const passwd* Nobody = getpwnam("nobody");
            const uid_t Uid = Nobody ? Nobody->pw_uid : 65534;
            const gid_t Gid = Nobody ? Nobody->pw_gid : 65534;
            // Root's own groups would otherwise stay with the child.
            if (setgroups(0, nullptr) != 0 || setgid(Gid) != 0 || setuid(Uid) != 0) _exit(3);
        }
        if (BoundSeconds != 0) alarm(BoundSeconds);
        std::string Result;
        try {
            Result = Body();
        } catch (const std::exception& E) {
            Result = std::string("exception: ") + E.what();
        }
        if (write(Pipe[1], Result.data(), Result.size()) < 0) _exit(4);
        _exit(0);
    }
    close(Pipe[1]);
    std::string Out;
    char Buf[256];
    ssize_t N;
    while ((N = read(Pipe[0], Buf, sizeof Buf)) > 0) Out.append(Buf, size_t(N));
    close(Pipe[0]);
    int Ended = 0;
    waitpid(Pid, &Ended, 0);
    if (Status) *Status = Ended;
    return Out;
}

// The text Body gives, or "exception: " and its message.
inline std::string RunUnprivileged(const std::function<std::string()>& Body) { return RunChildProcess(Body, true); }
