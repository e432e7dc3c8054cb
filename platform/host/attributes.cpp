// What the host attached to a file beyond its bytes (owner and group, mode,
// access ACL, extended attributes), given to the copy that takes its place.
#include "platform/host/attributes.h"

#include "platform/osdep.h"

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
// gives both, a user only a group it belongs to. The failure that is not a
// refusal, if any.
static Failure owner_carry(int copy_fd, const struct stat* old)
{
    if (fchown(copy_fd, old->st_uid, old->st_gid) == 0)
        return SUCCEEDED;
    if (osdep_attribute_refused(errno) &&
        (fchown(copy_fd, static_cast<uid_t>(-1), old->st_gid) == 0 || osdep_attribute_refused(errno)))
        return SUCCEEDED;
    return failed_call("fchown", errno);
}

// Gives the copy `mode`. A host that keeps no modes (FAT) refuses it; what
// the copy then has is judged by permissions_within. The failure, if any.
static Failure mode_give(int copy_fd, mode_t mode)
{
    if (fchmod(copy_fd, mode) == 0 || osdep_attribute_refused(errno))
        return SUCCEEDED;
    return failed_call("fchmod", errno);
}

// Whether the copy grants no more than the permission bits `allowed`: no
// failure, or the failure (EPERM when it grants more).
static Failure permissions_within(int copy_fd, mode_t allowed)
{
    struct stat copy;
    if (fstat(copy_fd, &copy) != 0)
        return failed_call("fstat", errno);
    if ((copy.st_mode & PERMISSION_BITS & ~allowed) != 0)
        return {EPERM, nullptr,
                "the host cannot give the copy the old file's permissions, and its own are wider"};
    return SUCCEEDED;
}

// The copy was made by the directory's rules (its default ACL, the setgid
// group) and is private to its writer. The steps go in this order because
// each undoes part of the one before: a change of owner may clear the
// setuid and setgid bits, which the mode then sets; and where a file has an
// access ACL its mode's group bits are the ACL's mask, so the ACL comes
// after the mode, and a copy that cannot take the ACL is given, as its
// group bits, what the ACL granted the group rather than the mask.
Failure attributes_carry(int old_fd, int copy_fd, NotKept* not_kept)
{
    not_kept->count = 0;
    if (old_fd < 0)
        return SUCCEEDED;  // A new file keeps what the directory gave it.
    struct stat old;
    struct stat copy;
    if (fstat(old_fd, &old) != 0)
        return failed_call("fstat", errno);
    if (int error = osdep_acl_read(old_fd, &carried_acl))
        return failed_call("fgetxattr", error);
    if (Failure failed = owner_carry(copy_fd, &old); failed.error != 0)
        return failed;
    if (fstat(copy_fd, &copy) != 0)
        return failed_call("fstat", errno);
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
        return failed_call("fremovexattr", error);
    if (Failure failed = mode_give(copy_fd, mode); failed.error != 0)
        return failed;
    int refused = carried_acl.length > 0 ? osdep_acl_write(copy_fd, &carried_acl) : 0;
    if (refused != 0) {
        if (!osdep_attribute_refused(refused))
            return failed_call("fsetxattr", refused);
        mode = (mode & ~GROUP_BITS) | osdep_acl_group_bits(&carried_acl);
        if (Failure failed = mode_give(copy_fd, mode); failed.error != 0)
            return failed;
    }
    if (int error = osdep_attributes_copy(old_fd, copy_fd, not_kept))
        return failed_call("xattr", error);
    return permissions_within(copy_fd, mode);
}
