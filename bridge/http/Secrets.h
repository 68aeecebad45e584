// The bridge's tokens: read from files only their owner may read (the one
// secret-file reader, core/SecretFile.h), compared in a time that does not
// tell where a guess went wrong.
#pragma once

#include <string>

#include "SecretFile.h"

// The token of an HTTP option's file (ReadSecretFile's rules).
inline std::string ReadTokenFile(const std::string& File, const std::string& Option = "--token-file") {
    return ReadSecretFile(File, Option);
}

// Equal, in a time that does not depend on where they differ.
bool SameSecret(const std::string& A, const std::string& B);
