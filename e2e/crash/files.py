"""A file as a crash state holds it, and the raw POSIX ACLs it may carry."""

import collections
import struct

# A file as the states hold it: data None for a directory, acl the raw
# system.posix_acl_access value (b"" for none).
File = collections.namedtuple("File", "data mode uid gid acl")

ACL = "system.posix_acl_access"
USER_OBJ, USER, GROUP_OBJ, MASK, OTHER = 0x01, 0x02, 0x04, 0x10, 0x20
NO_ID = 0xFFFFFFFF


def acl_value(entries):
    return struct.pack("<I", 2) + b"".join(
        struct.pack("<HHI", *entry) for entry in entries)


def acl_entries(value):
    return [struct.unpack_from("<HHI", value, at)
            for at in range(4, len(value), 8)]


def acl_chmod(value, mode):
    """The ACL `value` after a chmod to `mode`: the owner's, the mask's (or
    the group's, without a mask) and the others' entries follow the mode."""
    tags = {tag for tag, _, _ in acl_entries(value)}
    bits = {USER_OBJ: mode >> 6 & 7, MASK if MASK in tags else GROUP_OBJ:
            mode >> 3 & 7, OTHER: mode & 7}
    return acl_value([(tag, bits.get(tag, perm), who)
                      for tag, perm, who in acl_entries(value)])


def acl_mode(value):
    perm = {tag: p for tag, p, _ in acl_entries(value)}
    return perm[USER_OBJ] << 6 | perm.get(MASK, perm[GROUP_OBJ]) << 3 \
        | perm[OTHER]

