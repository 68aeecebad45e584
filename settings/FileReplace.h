// Replacing a settings file so that its old bytes stay whole until the new
// ones are on disk.
#pragma once

#include <string>

// Writes Bytes as the new contents of the regular file FileName. What
// follows is the POSIX save; on Windows (FileReplace_win32.cpp) the same
// promise stands on ReplaceFileW, without the folder owner's rule.
//
// Symbolic links are followed to the file they finally name; a file that
// exists keeps its mode, owner and group. The bytes go to an unnamed
// temporary file in the target's folder, reach the disk, get the fixed name
// ".<name>.tmp" and replace the file by rename; a crash leaves at most that
// one name, which the next save removes. Where no temporary file can be
// made (a read-only directory holding a writable file) the file is
// rewritten in place, and its old bytes are put back when the write fails;
// a file over 16 MiB is not rewritten in place.
//
// Nothing is written that the owner of the folder holding FileName could
// not write themselves, whoever runs the program (see FileAccess.h): with a
// link planted there, root writes no more than that user could.
//
// Refused with "Datei <FileName> kann nicht erstellt werden", writing
// nothing anywhere: an empty name; a name whose final target exists but is
// no regular file (FIFO, device, directory, socket); a link loop; a dangling
// link (its target is not created, since it may name a device that is only
// unplugged); a file or directory without write permission, for the caller
// or for the folder's owner; a file on /proc, /sys or a like kernel file
// system.
//
// A short write (full disk, file size limit) or a failed flush to disk
// raises EWriteError "Stream-Write-Fehler". SIGXFSZ is held back in the
// calling thread for the write and discarded, so a file size limit cannot
// kill the program.
//
// On every failure the old file stays as it was and no temporary file is
// left behind.
void ReplaceFileContents(const std::string& FileName, const std::string& Bytes);
