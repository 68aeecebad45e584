#include "Secrets.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

bool SameSecret(const std::string& A, const std::string& B) {
    unsigned char Diff = A.size() == B.size() ? 0 : 1;
    const size_t N = std::max(A.size(), B.size());
    for (size_t I = 0; I < N; ++I) {
        const unsigned char X = I < A.size() ? static_cast<unsigned char>(A[I]) : 0;
        const unsigned char Y = I < B.size() ? static_cast<unsigned char>(B[I]) : 0;
        Diff |= static_cast<unsigned char>(X ^ Y);
    }
    return Diff == 0;
}

std::string ReadTokenFile(const std::string& File, const std::string& Option) {
    const std::string Name = Option + " " + File;
    struct stat S {};
    if (::stat(File.c_str(), &S) != 0) throw std::runtime_error(Name + ": " + std::strerror(errno));
    if (!S_ISREG(S.st_mode)) throw std::runtime_error(Name + ": not a regular file");
    if (S.st_mode & (S_IRWXG | S_IRWXO))
        throw std::runtime_error(Name + ": others than its owner may read or change it; chmod 600 " + File);
    std::ifstream In(File);
    std::string Line;
    if (!In || !std::getline(In, Line)) throw std::runtime_error(Name + ": cannot be read or is empty");
    const size_t First = Line.find_first_not_of(" \t\r");
    const size_t Last = Line.find_last_not_of(" \t\r");
    if (First == std::string::npos) throw std::runtime_error(Name + ": the first line is empty");
    return Line.substr(First, Last - First + 1);
}
