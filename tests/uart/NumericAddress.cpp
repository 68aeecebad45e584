// The guest program is linked statically, and glibc's getaddrinfo would then
// need the shared libraries of the build machine at run time (the linker
// warns of it). GoogleTest refers to it only for --gtest_stream_result_to;
// this one takes numeric addresses and ports alone (the guest has no
// resolver anyway), so the libc one is never linked in.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

int getaddrinfo(const char* __restrict Name, const char* __restrict Service, const addrinfo* __restrict Hints,
                addrinfo** __restrict Result) {
    unsigned long Port = 0;
    if (Service) {
        char* End = nullptr;
        errno = 0;
        Port = std::strtoul(Service, &End, 10);
        if (!*Service || *End || errno || Port > 65535) return EAI_SERVICE;
    }
    const int Family = Hints ? Hints->ai_family : AF_UNSPEC;
    // One block: the entry and the largest address it may carry.
    struct Entry {
        addrinfo Info;
        sockaddr_in6 Address;
    };
    auto* E = static_cast<Entry*>(std::calloc(1, sizeof(Entry)));
    if (!E) return EAI_MEMORY;
    auto* In4 = reinterpret_cast<sockaddr_in*>(&E->Address);
    auto* In6 = &E->Address;
    if ((Family == AF_UNSPEC || Family == AF_INET) &&
        (Name ? inet_pton(AF_INET, Name, &In4->sin_addr) == 1 : true)) {
        // No name means loopback, also for a passive socket: nothing in a
        // test listens beyond it.
        if (!Name) In4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        In4->sin_family = AF_INET;
        In4->sin_port = htons(uint16_t(Port));
        E->Info.ai_family = AF_INET;
        E->Info.ai_addrlen = sizeof(sockaddr_in);
    } else if ((Family == AF_UNSPEC || Family == AF_INET6) && Name && inet_pton(AF_INET6, Name, &In6->sin6_addr) == 1) {
        In6->sin6_family = AF_INET6;
        In6->sin6_port = htons(uint16_t(Port));
        E->Info.ai_family = AF_INET6;
        E->Info.ai_addrlen = sizeof(sockaddr_in6);
    } else {
        std::free(E);
        return EAI_NONAME;
    }
    E->Info.ai_socktype = Hints ? Hints->ai_socktype : 0;
    E->Info.ai_protocol = Hints ? Hints->ai_protocol : 0;
    E->Info.ai_addr = reinterpret_cast<sockaddr*>(&E->Address);
    *Result = &E->Info;
    return 0;
}

// Each entry is the start of its own block (see above).
void freeaddrinfo(addrinfo* Info) noexcept {
    while (Info) {
        addrinfo* Next = Info->ai_next;
        std::free(Info);
        Info = Next;
    }
}
