// The bridge's tokens (read by the one secret-file reader, core/SecretFile.h)
// compared in a time that does not tell where a guess went wrong.
#pragma once

#include <string>

// Equal, in a time that does not depend on where they differ.
bool SameSecret(const std::string& A, const std::string& B);
