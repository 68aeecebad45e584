// The bridge's secrets (the HTTP tokens, the MQTT password) come from files
// only their owner may read, by one set of rules whichever option names
// them, so a file that one option takes is never refused by another.
#pragma once

#include <cstddef>
#include <string>

// A secret file is at most this large: a secret is one line.
inline constexpr std::size_t MostSecretBytes = 64 * 1024;

// The secret: the first line of File, without its line end (LF or CR LF) and
// without blanks around it. Throws std::runtime_error, its message beginning
// with "Option File: ", when the file cannot be opened, is not a regular
// file, belongs to another user (root aside), may be read or changed by
// group or others, is larger than MostSecretBytes, or its first line is
// empty.
std::string ReadSecretFile(const std::string& File, const std::string& Option);
