// Split raw images: a disk in numbered segment files (".000" or ".001" on),
// which the image library finds beside the one named. The set's only check
// is made on the names the library's glob found, before it opens them.
#pragma once

#include "libpal/basic/verr.h"

// Whether the set the glob found up to last (a name ending in digits) is
// whole: when the folder holds a later segment of the same numbering, the
// set has a gap after last, and the library would end the disk there. 0; or
// -1 with the refusal in err ("the split raw image cannot be read: its
// segment "disk.003" is missing", the name as the set's names are given).
int split_raw_check_set(const char* last, verr_info* err);
