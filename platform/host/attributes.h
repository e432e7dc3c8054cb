// What a file carries besides its bytes: its owner, group, mode, ACL and
// extended attributes, given to the copy that takes its place.
#pragma once

#include "platform/host/failure.h"
#include "platform/osdep.h"

// Gives the copy open at `copy_fd`, just before it takes the place of the
// file open at `old_fd`, that file's owner and group where the host lets
// them be given, its mode, its access ACL and its extended attributes of
// the user, security and trusted namespaces. What the host cannot keep (FAT
// has no owners and modes) is left out, as long as the copy grants no more
// than the old file did; the extended attributes left out (a security
// label that an ordinary user may not give) are named in `not_kept`. With
// `old_fd` -1 the copy is a new file and keeps what its directory gave it.
// The failure, if any: the host call that failed, or why the copy would
// grant more.
Failure attributes_carry(int old_fd, int copy_fd, NotKept* not_kept);
