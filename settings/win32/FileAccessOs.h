// The Windows part of FileAccess.h: nothing beyond the common part. The
// folder owner's rule of the POSIX systems has no counterpart here: Windows
// decides access by the file's and folder's access lists for the user that
// runs the program.
#pragma once
