// Text of 8-bit bytes as the window shows it: the captions in "Init.txt" and
// what the card sends, as QString over the text library (text/).
#pragma once

#include <QString>
#include <optional>
#include <string>

// A setting's bytes for display: UTF-8 when they are valid UTF-8, otherwise
// Windows-1252 (files written by older installations).
QString SettingTextToDisplay(const std::string& Bytes);

// Text entered by the user as bytes for the settings file. PreferUtf8=false
// gives Windows-1252, falling back to UTF-8 for the whole text when a
// character has no Windows-1252 byte.
std::string DisplayToSettingText(const QString& Text, bool PreferUtf8);

// Received bytes for the receive list: Windows-1252, one character per byte.
// CR LF, a lone CR and a lone LF become one line break ("\n"); NUL, the other
// C0 controls and DEL become the Unicode control pictures (U+2400 ...); the
// five bytes Windows-1252 leaves undefined show as U+FFFD.
QString ReceivedBytesToDisplay(const std::string& Bytes);

// One reception as its entry in the receive list: ReceivedBytesToDisplay of
// the bytes without the line ends (CR, LF) at its start and end, since every
// entry is a line of its own already; line ends inside still break the line.
// Nothing (no entry) when the reception held only line ends: at 1200 baud an
// answer's CR and LF come as receptions of one byte each and would otherwise
// push what arrived out of view with empty lines. A reception of no bytes at
// all is an empty entry.
std::optional<QString> ReceptionEntry(const std::string& Bytes);
