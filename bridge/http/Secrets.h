// The bridge's tokens: read from files only their owner may read, compared
// in a time that does not tell where a guess went wrong.
#pragma once

#include <string>

// The token: the first line of File, without blanks around it. Throws
// std::runtime_error naming Option when the file is missing, empty, or may
// be read or written by others than its owner.
std::string ReadTokenFile(const std::string& File, const std::string& Option = "--token-file");

// Equal, in a time that does not depend on where they differ.
bool SameSecret(const std::string& A, const std::string& B);
