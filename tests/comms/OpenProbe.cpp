// Another process that tries to open a port: prints "opened" or the
// failure's message. Used by the exclusive-use test.
#include <cstdio>

#include "comms/Comms.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    TComPort Port(nullptr);
    Port.SetDeviceName(argv[1]);
    try {
        Port.Open();
        std::puts("opened");
        return 0;
    } catch (const Exception& E) {
        std::puts(E.Message().c_str());
        return 1;
    }
}
