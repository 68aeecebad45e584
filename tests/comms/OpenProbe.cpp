// Another process that tries to open a port and, given a text, sends it:
// prints "opened" or the failure's message. Used by the exclusive-use and
// the trace tests.
#include <cstdio>

#include "comms/Comms.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) return 2;
    TComPort Port(nullptr);
    Port.SetDeviceName(argv[1]);
    Port.SetBaudRate(br1200);
    try {
        Port.Open();
        std::puts("opened");
        if (argc == 3) Port.SendText(argv[2]);
        return 0;
    } catch (const Exception& E) {
        std::puts(E.Message().c_str());
        return 1;
    }
}
