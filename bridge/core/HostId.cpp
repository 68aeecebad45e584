/*
 * Gives the host name lowercased, with every character but a-z, 0-9, '-' and '_' made '_', or
 * "localhost" when gethostname fails or gives none.
 */
#include <unistd.h>

#include <cctype>
#include <string>

#include "CardHub.h"

std::string ThisHostId() {
    char Name[256] = {};
    if (gethostname(Name, sizeof Name - 1) != 0 || !Name[0]) return "localhost";
    std::string Id;
    for (const char* C = Name; *C; ++C) {
        const char L = char(std::tolower(static_cast<unsigned char>(*C)));
        Id += (L >= 'a' && L <= 'z') || (L >= '0' && L <= '9') || L == '-' || L == '_' ? L : '_';
    }
    return Id;
}
