// Start-up of the real program: time from starting rs232-relais to the first
// "0" at the card (a pseudo-terminal on COM1), and the program's peak memory.
// usage: bench_app_startup [runs]   (QT_QPA_PLATFORM defaults to offscreen)
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    // Runs defaults to 9, so the medians below are the fifth of nine sorted values.
    const int Runs = argc > 1 ? std::atoi(argv[1]) : 9;
    // Offscreen is chosen only when no platform is set; the forked program inherits it through the
    // environment.
    setenv("QT_QPA_PLATFORM", getenv("QT_QPA_PLATFORM") ? getenv("QT_QPA_PLATFORM") : "offscreen", 1);
    const fs::path Dir = fs::temp_directory_path() / ("bench-startup-" + std::to_string(getpid()));
    fs::create_directories(Dir);
    // Each run starts the program in Dir, so it finds these copies of the settings file and the
    // two pictures there.
    for (const char* File : {"Init.txt", "ledon.bmp", "ledoff.bmp"})
        fs::copy_file(fs::path(RELAIS_EXAMPLE_DIR) / File, Dir / File, fs::copy_options::overwrite_existing);

    std::vector<double> Millis;
    std::vector<long> PeakKb;
    for (int Run = 0; Run < Runs; ++Run) {
        int Master, Slave;
        char Name[128];
        // A fresh pseudo-terminal for each run, so no byte from an earlier run is left on the
        // line.
        if (openpty(&Master, &Slave, Name, nullptr, nullptr) != 0) return perror("openpty"), 1;
        termios Raw{};
        tcgetattr(Slave, &Raw);
        // Raw mode on the slave: the program's bytes reach the master unchanged, without echo or
        // line-end translation.
        cfmakeraw(&Raw);
        tcsetattr(Slave, TCSANOW, &Raw);
        setenv("COM1", Name, 1);
        // The other ports lead nowhere: no run reaches a system device.
        for (const char* Com : {"COM2", "COM3", "COM4"}) setenv(Com, "/nonexistent/relais-bench", 1);

        // Start is taken before fork, so the time includes fork, exec and the program's whole
        // start-up.
        const auto Start = Clock::now();
        const pid_t Child = fork();
        if (Child == 0) {
            close(Master);
            close(Slave);
            if (chdir(Dir.c_str()) != 0) _exit(126);
            const int Null = open("/dev/null", O_WRONLY);  // Qt's start-up notes
            if (Null >= 0) dup2(Null, 2);
            execl(RELAIS_PROGRAM, "rs232-relais", nullptr);
            // Reached only when exec fails; the parent then sees no "0" and gives up after 20 s.
            _exit(127);
        }
        bool Got = false;
        // Polls in 100 ms steps for at most 20 s; any byte other than "0" is read and dropped.
        while (!Got && Clock::now() - Start < std::chrono::seconds(20)) {
            pollfd P{Master, POLLIN, 0};
            if (poll(&P, 1, 100) <= 0) continue;
            char C;
            if (read(Master, &C, 1) == 1 && C == '0') Got = true;
        }
        const double Ms = std::chrono::duration<double, std::milli>(Clock::now() - Start).count();
        kill(Child, SIGTERM);
        int Status;
        rusage Usage{};
        // wait4 reaps the terminated child and fills Usage, whose ru_maxrss is its peak resident
        // memory in kB.
        wait4(Child, &Status, 0, &Usage);
        close(Master);
        close(Slave);
        // One run without a "0" ends the whole benchmark with 1.
        if (!Got) return std::fprintf(stderr, "run %d: no \"0\" within 20 s\n", Run), 1;
        Millis.push_back(Ms);
        PeakKb.push_back(Usage.ru_maxrss);
        std::printf("run %d: first \"0\" after %.1f ms, peak memory %.1f MB\n", Run + 1, Ms, Usage.ru_maxrss / 1024.0);
    }
    fs::remove_all(Dir);
    // Both are sorted on their own, so the median time and the median memory may come from
    // different runs.
    std::sort(Millis.begin(), Millis.end());
    std::sort(PeakKb.begin(), PeakKb.end());
    std::printf("start-up to first \"0\": median %.1f ms (min %.1f, max %.1f) over %d runs\n",
                Millis[Millis.size() / 2], Millis.front(), Millis.back(), Runs);
    std::printf("peak memory (max RSS): median %.1f MB, max %.1f MB\n", PeakKb[PeakKb.size() / 2] / 1024.0,
                PeakKb.back() / 1024.0);
    return 0;
}
