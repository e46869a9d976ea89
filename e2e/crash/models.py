"""The disk models: which operations of a run a power cut leaves durable.

Each model yields, for each crash point k (0 <= k <= n: a crash after the
first k of the n operations), the sets of operations durable then. The
files start out durable. A crash after the first k operations leaves:
  P   the first k operations, in order.
  U   only what a sync orders. Of the operations before k, a file's writes,
      truncations and attribute changes are durable if an fsync of that
      file follows them before k; a create, mkdir, rename or unlink is
      durable if an fsync of its directory (of both, for a rename) follows
      it before k (the fsync of a file does not make its name durable, nor
      the fsync of a directory the data of the files in it). Any subset of
      the others may be durable too, applied in program order; a rename or
      unlink names the inode it moves or removes, so every subset is well
      defined. Bound: at most MOST_FREE such free operations at any crash
      point, else Unmodelled.
  O   ext4 data=ordered with delayed allocation, no heuristics. Metadata
      (create, mkdir, rename, unlink, truncate, mode, owner, ACL) is
      journaled in program order: for a commit point m, from just after the
      last fsync (of any file or directory) before k up to k, the metadata
      before m is durable and the rest lost (ext4's fsync commits the whole
      running transaction). A write's blocks are allocated at writeback, and
      the size on disk is set in the transaction of that allocation, so a
      write survives only if it comes before m; of a file's writes before m,
      any prefix in program order survives, at least those before the
      file's last fsync. A file created, written and renamed without an
      fsync may thus be found empty under its new name. Every write of
      these runs goes to newly allocated blocks (a new or just truncated
      file); overwrites of allocated blocks are not modelled.
  OR  O with ext4's auto_da_alloc: a rename over an existing name, if it
      comes before m, brings the renamed file's writes before the rename
      with it; a truncation to size zero of a file that held data brings the
      file's writes before its next close with it, if that close is before m.
In P, U, O and OR a write is durable whole or not at all. The models of
torn writes add what a disk and most file systems do to data no sync
covers:
  T   U, where each free write that is durable may be so whole, torn (only
      its first half on disk) or as zeros of its length (the file's size on
      disk grown before its data, as ext4 data=writeback, XFS and others
      leave it).
  W   ext4 data=writeback: O's metadata and sizes, but nothing orders a
      write's data before the commit: of the writes that survive in O, those
      after the file's last fsync may be whole, torn or zeros. With no data
      order, auto_da_alloc's early flush of a file renamed over another
      orders nothing either, so W has none of OR's exceptions: a tally
      renamed over the old one without its fsync may read as zeros.
  J   ext4 data=journal: data and metadata journaled together in program
      order, committed by any fsync: for a commit point m from just after
      the last fsync before k up to k, the first m operations. Its states
      are all P's; it is what the real ext4 mounted data=journal is held to.
"""

import itertools

from crash.ops import METADATA, NAMING, PARTS, SYNCS, Unmodelled, parent

MOST_FREE = 16

# The models: each yields (crash point k, the indices of operations durable).
def model_p(ops):
    for k in range(len(ops) + 1):
        yield k, range(k)


def directories(op):
    """The directories whose sync makes a naming operation durable."""
    return {parent(op.name)} | ({parent(op.dst)} if op.kind == "rename"
                                else set())


def model_u(ops, parts=False):
    for k in range(len(ops) + 1):
        forced, free = [], []
        for i in range(k):
            op = ops[i]
            if op.kind in NAMING:
                synced = all(any(o.kind == "dirsync" and o.name == d
                                 for o in ops[i + 1:k])
                             for d in directories(op))
            elif op.kind in METADATA or op.kind == "write":
                synced = any(o.kind == "fsync" and o.ino == op.ino
                             for o in ops[i + 1:k])
            else:
                continue
            (forced if synced else free).append(i)
        if len(free) > MOST_FREE:
            raise Unmodelled(f"{len(free)} free operations at {k}")
        for n in range(len(free) + 1):
            for chosen in itertools.combinations(free, n):
                if not parts:
                    yield k, forced + list(chosen)
                    continue
                for forms in itertools.product(*(
                        [i] + ([(i, p) for p in PARTS] if tearable(ops[i])
                               else []) for i in chosen)):
                    yield k, forced + list(forms)


def tearable(op):
    """Whether a write can reach the disk in part: two bytes or more."""
    return op.kind == "write" and len(op.data) > 1


def model_o(ops, heuristic=False, writeback=False):
    for k in range(len(ops) + 1):
        syncs = [j for j in range(k) if ops[j].kind in SYNCS]
        for m in range((syncs[-1] + 1) if syncs else 0, k + 1):
            meta = [i for i in range(m) if ops[i].kind in METADATA]
            writes = {}
            for i in range(m):
                if ops[i].kind == "write":
                    writes.setdefault(ops[i].ino, []).append(i)
            bound = {ino: max([j for j in syncs if ops[j].kind == "fsync"
                               and ops[j].ino == ino], default=-1)
                     for ino in writes}
            if heuristic:
                for j in range(m):
                    op = ops[j]
                    if op.kind == "rename" and op.other >= 0 \
                            and op.ino in bound:
                        bound[op.ino] = max(bound[op.ino], j)
                    if op.kind == "trunc" and op.arg == 0 and op.other:
                        close = next((c for c in range(j + 1, m)
                                      if ops[c].kind == "close"
                                      and ops[c].ino == op.ino), None)
                        if close is not None and op.ino in bound:
                            bound[op.ino] = max(bound[op.ino], close)
            inos = sorted(writes)
            synced = [sum(1 for i in writes[ino] if i < bound[ino])
                      for ino in inos]
            for counts in itertools.product(*(
                    range(s, len(writes[ino]) + 1)
                    for ino, s in zip(inos, synced))):
                durable = [i for ino, c in zip(inos, counts)
                           for i in writes[ino][:c]]
                if not writeback:
                    yield k, meta + durable
                    continue
                # The sizes are journaled, the data of the unsynced writes
                # may be on disk, in part, or not at all.
                late = {i for ino, s, c in zip(inos, synced, counts)
                        for i in writes[ino][s:c] if tearable(ops[i])}
                for forms in itertools.product(*(
                        [i] + ([(i, p) for p in PARTS] if i in late else [])
                        for i in durable)):
                    yield k, meta + list(forms)


def model_j(ops):
    """ext4 data=journal: data and metadata journaled together, in program
    order; a commit point m from just after the last sync before k."""
    for k in range(len(ops) + 1):
        syncs = [j for j in range(k) if ops[j].kind in SYNCS]
        for m in range((syncs[-1] + 1) if syncs else 0, k + 1):
            yield k, range(m)


EXPLORE = {"P": model_p, "U": model_u,
           "T": lambda ops: model_u(ops, parts=True),
           "O": model_o, "OR": lambda ops: model_o(ops, heuristic=True),
           "W": lambda ops: model_o(ops, writeback=True), "J": model_j}

