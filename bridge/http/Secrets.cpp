/*
 * Compares two tokens over the longer length without stopping at the first difference.
 */
#include "Secrets.h"

#include <algorithm>

bool SameSecret(const std::string& A, const std::string& B) {
    // A length mismatch alone marks them unequal; the shorter side is padded with zeros.
    unsigned char Diff = A.size() == B.size() ? 0 : 1;
    const size_t N = std::max(A.size(), B.size());
    for (size_t I = 0; I < N; ++I) {
        const unsigned char X = I < A.size() ? static_cast<unsigned char>(A[I]) : 0;
        const unsigned char Y = I < B.size() ? static_cast<unsigned char>(B[I]) : 0;
        Diff |= static_cast<unsigned char>(X ^ Y);
    }
    return Diff == 0;
}
