// What the host attached to a file beyond its bytes (owner and group, mode,
// access ACL, extended attributes), given to the copy that takes its place.
#include "platform/host/attributes.h"

#include "platform/osdep.h"
#include "platform/host/trace.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const mode_t PERMISSION_BITS = 07777;
const mode_t GROUP_BITS = 0070;

// The old file's access ACL, as the copy is to have it.
AccessAcl carried_acl;

}  // namespace

// The old file's owner and group, where the host lets them be given: root
// gives both, a user only a group it belongs to. 0, or the error number of a
// failure that is not a refusal.
static int owner_carry(int copy_fd, const struct stat* old)
{
    if (fchown(copy_fd, old->st_uid, old->st_gid) == 0)
        return 0;
    if (osdep_attribute_refused(errno) &&
        (fchown(copy_fd, static_cast<uid_t>(-1), old->st_gid) == 0 || osdep_attribute_refused(errno)))
        return 0;
    return trace_failed("fchown", errno);
}

// Gives the copy `mode`. A host that keeps no modes (FAT) refuses it; what
// the copy then has is judged by permissions_within. 0, or the error number.
static int mode_give(int copy_fd, mode_t mode)
{
    if (fchmod(copy_fd, mode) == 0 || osdep_attribute_refused(errno))
        return 0;
    return trace_failed("fchmod", errno);
}

// 0 when the copy grants no more than the permission bits `allowed`; else
// the error number (EPERM when it grants more).
static int permissions_within(int copy_fd, mode_t allowed)
{
    struct stat copy;
    if (fstat(copy_fd, &copy) != 0)
        return trace_failed("fstat", errno);
    if ((copy.st_mode & PERMISSION_BITS & ~allowed) != 0) {
        trace_why("the host cannot give the copy the old file's permissions, and its own are wider");
        return EPERM;
    }
    return 0;
}

// The copy was made by the directory's rules (its default ACL, the setgid
// group) and is private to its writer. The steps go in this order because
// each undoes part of the one before: a change of owner may clear the
// setuid and setgid bits, which the mode then sets; and where a file has an
// access ACL its mode's group bits are the ACL's mask, so the ACL comes
// after the mode, and a copy that cannot take the ACL is given, as its
// group bits, what the ACL granted the group rather than the mask.
int attributes_carry(int old_fd, int copy_fd, NotKept* not_kept)
{
    not_kept->count = 0;
    if (old_fd < 0)
        return 0;  // A new file keeps what the directory gave it.
    struct stat old;
    struct stat copy;
    if (fstat(old_fd, &old) != 0)
        return trace_failed("fstat", errno);
    if (int error = osdep_acl_read(old_fd, &carried_acl))
        return trace_failed("fgetxattr", error);
    if (int error = owner_carry(copy_fd, &old))
        return error;
    if (fstat(copy_fd, &copy) != 0)
        return trace_failed("fstat", errno);
    mode_t mode = old.st_mode & PERMISSION_BITS;
    if (copy.st_gid != old.st_gid) {
        // The copy's group is not the old file's: it gets no more than
        // anybody had.
        mode_t others = (old.st_mode & 07) << 3;
        if (carried_acl.length > 0)
            osdep_acl_limit_group(&carried_acl, others);
        else
            mode = (mode & ~GROUP_BITS) | (mode & others);
    }
    if (int error = osdep_acl_remove(copy_fd))
        return trace_failed("fremovexattr", error);
    if (int error = mode_give(copy_fd, mode))
        return error;
    int refused = carried_acl.length > 0 ? osdep_acl_write(copy_fd, &carried_acl) : 0;
    if (refused != 0) {
        if (!osdep_attribute_refused(refused))
            return trace_failed("fsetxattr", refused);
        mode = (mode & ~GROUP_BITS) | osdep_acl_group_bits(&carried_acl);
        if (int error = mode_give(copy_fd, mode))
            return error;
    }
    if (int error = osdep_attributes_copy(old_fd, copy_fd, not_kept))
        return trace_failed("xattr", error);
    return permissions_within(copy_fd, mode);
}
