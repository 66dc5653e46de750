// EWF images of the format's first version (segment files that begin "EVF"
// or "LVF"): kxdd walks the sections of every segment file and reads the
// first segment's volume section itself, so that a damaged section list is
// refused rather than read as a shorter disk. Files of the second version
// are left to the library.
#pragma once

#include "libimgcheck/img_check.h"
#include "libimgcheck/img_file.h"
#include "libpal/basic/verr.h"

// Walks the sections of every segment file of the set the library's glob
// found (names[0] the first segment), before the library opens them: 0; or
// -1 with the refusal in err ("the EWF image cannot be read: its section
// descriptor at byte 652 of "d.E01" fails its checksum"), or a failed read's
// error.
int ewf_check_set(char* const* names, int count, verr_info* err);
// After the library opened the set whose first segment is f: 0 when the
// disk's size is the one the volume section gives; else -1 with the refusal
// in err.
int ewf_after(img_file* f, const img_disk& disk, void** reader, verr_info* err);
// The refusal of the EWF image at path whose set the library's glob cannot
// name from path: err filled ("the EWF image cannot be read: " and the
// reason, such as a first version's file named .Ex01), or with the failed
// read's error.
void ewf_glob_refused(const char* path, verr_info* err);
