// What the bridge's benchmarks need of the processes they start: the context
// switches of all a process's threads, and a program started to say one
// line (its port, or that it is ready).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

extern char** environ;

// The given context-switch counts of all the process's threads, summed.
inline long ThreadSwitches(pid_t Pid, std::initializer_list<const char*> Fields) {
    long Sum = 0;
    std::error_code Error;
    for (const auto& Task : std::filesystem::directory_iterator("/proc/" + std::to_string(Pid) + "/task", Error)) {
        std::ifstream Status(Task.path() / "status");
        for (std::string Line; std::getline(Status, Line);)
            for (const char* Field : Fields)
                if (Line.rfind(Field, 0) == 0) Sum += std::atol(Line.c_str() + std::strlen(Field));
    }
    return Sum;
}

// Voluntary context switches only: each is a wait that ended, and a
// hand-over between threads counts on both sides.
inline long VoluntarySwitches(pid_t Pid) { return ThreadSwitches(Pid, {"voluntary_ctxt_switches:"}); }

// Starts Argv with its standard output on a pipe and gives its pid, with
// what it printed up to its first line end (10 s at most) in Line; -1 when
// it could not be started.
inline pid_t SpawnForFirstLine(std::vector<std::string> Argv, std::string& Line) {
    Line.clear();
    int Said[2];
    if (::pipe2(Said, O_CLOEXEC) != 0) return -1;
    std::vector<char*> Args;
    for (std::string& A : Argv) Args.push_back(A.data());
    Args.push_back(nullptr);
    posix_spawn_file_actions_t Files;
    posix_spawn_file_actions_init(&Files);
    posix_spawn_file_actions_adddup2(&Files, Said[1], STDOUT_FILENO);
    pid_t Pid = -1;
    const bool Spawned = ::posix_spawn(&Pid, Args[0], &Files, nullptr, Args.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&Files);
    ::close(Said[1]);
    pollfd P{Said[0], POLLIN, 0};
    char C = 0;
    while (Spawned && Line.find('\n') == std::string::npos && ::poll(&P, 1, 10000) == 1 && ::read(Said[0], &C, 1) == 1)
        Line += C;
    ::close(Said[0]);
    return Spawned ? Pid : -1;
}

// Ends a program started above and forgets it (-1); nothing for -1.
inline void EndProcess(pid_t& Pid) {
    if (Pid <= 0) return;
    ::kill(Pid, SIGTERM);
    ::waitpid(Pid, nullptr, 0);
    Pid = -1;
}

// What a benchmark started ends with it, also where it gives up early.
struct TEndOnExit {
    pid_t& Pid;
    ~TEndOnExit() { EndProcess(Pid); }
};
struct TRemoveOnExit {
    std::string Path;
    ~TRemoveOnExit() {
        std::error_code Ignored;
        std::filesystem::remove_all(Path, Ignored);
    }
};
