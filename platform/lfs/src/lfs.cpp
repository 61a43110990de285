// Copy-on-write flash file system behind the littlefs API. The on-disk
// layout is described in ../README.md; the short version:
//  - blocks 0/1 are the anchor pair (superblock and where the tree lives),
//  - the tree pair holds one log of records for every file and directory,
//  - file contents are backward-linked skip lists of whole blocks.
// Nothing that is referenced by the last valid commit is ever written, so a
// power cut leaves the previous state intact.
#include "lfs.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr lfs_block_t kNull = 0xFFFFFFFFu;

// Record types of the metadata logs.
constexpr uint8_t kRecEntry = 1;  // a file or directory: parent, kind, name, contents
constexpr uint8_t kRecDelete = 2; // the entry with this id is gone
constexpr uint8_t kRecSuper = 3;  // anchor: format and geometry
constexpr uint8_t kRecTree = 4;   // anchor: blocks of the first tree pair
constexpr uint8_t kRecTail = 5;   // tree pair: the next pair of the chain and its first id
constexpr uint8_t kRecRepl = 6;   // an entry that replaces one kept in another pair
constexpr uint8_t kRecCrc = 0x7E; // ends a commit

constexpr uint16_t kIdSuper = 1;
constexpr uint16_t kIdTree = 2;
constexpr uint16_t kRootId = 0;
constexpr uint16_t kIdTail = 0; // the tail record's id in a tree pair (no entry has it)
constexpr uint32_t kMaxId = 0xFFFE;
constexpr uint32_t kIdEnd = 0x10000; // above every id: the end of the last pair's range

constexpr lfs_size_t kHdr = 8;         // type, 0, id (16), length (32)
constexpr lfs_size_t kCrcRec = 12;     // header + CRC-32
constexpr lfs_size_t kEntryFixed = 12; // parent (16), kind, name length, head, size
constexpr lfs_size_t kSuperLen = 28;
constexpr lfs_size_t kTailLen = 12;  // next pair's blocks, its first id (u32 each)
constexpr lfs_size_t kReplFixed = 4; // replaced id (16), 0 (16); then an entry's payload
constexpr uint8_t kMagic[8] = {'o', 'r', 'b', 'f', 's', '0', '0', '1'};

// Internal file flags, above the open flags.
constexpr uint32_t kFDirty = 0x010000;   // contents differ from the committed entry
constexpr uint32_t kFWriting = 0x020000; // a new block list is being built
constexpr uint32_t kFErred = 0x080000;   // a write failed; the handle only reports it
constexpr uint32_t kFOrphan = 0x100000;  // the entry was removed while open
constexpr uint32_t kFOwnBuf = 0x200000;  // the cache buffer came from malloc

constexpr uint8_t kOwnRead = 1, kOwnProg = 2, kOwnLook = 4;

struct Rec {
    uint8_t type;
    uint16_t id;
    uint32_t len;
};

struct Entry {
    uint16_t id;
    uint16_t parent;
    uint8_t kind;
    uint8_t namelen;
    lfs_block_t head;
    lfs_size_t size;
    lfs_off_t off;    // record offset in the pair's block; 0 for the root
    uint32_t pair;    // index of the tree pair holding the record
    lfs_off_t name;   // offset of the name in that block
    uint16_t victim;  // kRecRepl: the id it replaces; else 0
};

struct NewRec {
    uint8_t type;
    uint16_t id;
    const uint8_t *fixed;
    lfs_size_t fixedlen;
    const uint8_t *name; // null: the name is copied from flash at (nameBlock, nameOff)
    lfs_size_t namelen;
    lfs_block_t nameBlock = kNull;
    lfs_off_t nameOff = 0;
};

constexpr Entry rootEntry() { return Entry{kRootId, kRootId, LFS_TYPE_DIR, 0, kNull, 0, 0, 0, 0, 0}; }

template <typename T> constexpr T min(T a, T b) { return a < b ? a : b; }
constexpr uint32_t align4(uint32_t v) { return (v + 3u) & ~3u; }
constexpr uint32_t alignUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }
constexpr lfs_size_t recSize(uint32_t len) { return kHdr + align4(len); }

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// CRC-32 (IEEE, reflected), nibble table. Kept without the final inversion:
// both writer and reader compare the raw register.
uint32_t crc32(uint32_t crc, const void *buffer, size_t size) {
    static constexpr uint32_t t[16] = {0x00000000, 0x1db71064, 0x3b6e20c8, 0x26d930ac,
                                       0x76dc4190, 0x6b6b51f4, 0x4db26158, 0x5005713c,
                                       0xedb88320, 0xf00f9344, 0xd6d6a3e8, 0xcb61b38c,
                                       0x9b64c2b0, 0x86d3d2d4, 0xa00ae278, 0xbdbdf21c};
    const uint8_t *data = static_cast<const uint8_t *>(buffer);
    for (size_t i = 0; i < size; i++) {
        crc = (crc >> 4) ^ t[(crc ^ (data[i] >> 0)) & 0xf];
        crc = (crc >> 4) ^ t[(crc ^ (data[i] >> 4)) & 0xf];
    }
    return crc;
}

uint32_t ctz32(uint32_t v) { return static_cast<uint32_t>(__builtin_ctz(v)); }
uint32_t popc32(uint32_t v) { return static_cast<uint32_t>(__builtin_popcount(v)); }
uint32_t log2floor(uint32_t v) { return 31u - static_cast<uint32_t>(__builtin_clz(v)); }

// ---- block lists ----
// Block n of a file starts with ctz(n)+1 pointers: to blocks n-1, n-2,
// n-4, ... n-2^ctz(n); block 0 has none. Every block but the last is full,
// so the position of any byte follows from arithmetic alone.

lfs_size_t ctzPtrs(lfs_size_t n) { return n == 0 ? 0 : 4 * (ctz32(n) + 1); }

// File offset of the first data byte of block n. Kept in 64 bits: near
// 4 GiB the 32-bit value wraps and a search over it would never end.
uint64_t ctzStart64(lfs_size_t bs, uint64_t n) {
    if (n == 0) return 0;
    uint64_t ptrs = 4ull * (2ull * (n - 1) - popc32(static_cast<uint32_t>(n - 1)));
    return n * bs - ptrs;
}
lfs_size_t ctzStart(lfs_size_t bs, lfs_size_t n) { return static_cast<lfs_size_t>(ctzStart64(bs, n)); }

// Index of the block holding file offset pos.
lfs_size_t ctzIndex(lfs_size_t bs, lfs_off_t pos) {
    uint64_t n = pos / bs;
    while (ctzStart64(bs, n + 1) <= pos) n++;
    return static_cast<lfs_size_t>(n);
}

int devErr(int e) { return e < 0 ? e : (e > 0 ? LFS_ERR_IO : 0); }

// ---- block device access ----

int bdRead(lfs_t *lfs, lfs_block_t block, lfs_off_t off, void *buffer, lfs_size_t size) {
    const lfs_config *c = lfs->cfg;
    if (block >= c->block_count || off > c->block_size || size > c->block_size - off) {
        return LFS_ERR_CORRUPT;
    }
    uint8_t *data = static_cast<uint8_t *>(buffer);
    lfs_cache_t &rc = lfs->rcache;
    while (size > 0) {
        if (rc.block == block && off >= rc.off && off < rc.off + rc.size) {
            lfs_size_t n = min(size, rc.off + rc.size - off);
            memcpy(data, rc.buffer + (off - rc.off), n);
            data += n;
            off += n;
            size -= n;
            continue;
        }
        if (off % c->read_size == 0 && size >= c->cache_size) {
            lfs_size_t n = size - size % c->read_size;
            int err = devErr(c->read(c, block, off, data, n));
            if (err) return err;
            data += n;
            off += n;
            size -= n;
            continue;
        }
        lfs_off_t start = off - off % c->read_size;
        lfs_size_t n = min(c->cache_size, c->block_size - start);
        rc.block = kNull;
        int err = devErr(c->read(c, block, start, rc.buffer, n));
        if (err) return err;
        rc.block = block;
        rc.off = start;
        rc.size = n;
    }
    return 0;
}

int bdProg(lfs_t *lfs, lfs_block_t block, lfs_off_t off, const void *buffer, lfs_size_t size) {
    const lfs_config *c = lfs->cfg;
    if (block >= c->block_count || off + size > c->block_size) return LFS_ERR_CORRUPT;
    if (lfs->rcache.block == block) lfs->rcache.block = kNull;
    return devErr(c->prog(c, block, off, buffer, size));
}

int bdErase(lfs_t *lfs, lfs_block_t block) {
    const lfs_config *c = lfs->cfg;
    if (block >= c->block_count) return LFS_ERR_CORRUPT;
    if (lfs->rcache.block == block) lfs->rcache.block = kNull;
    return devErr(c->erase(c, block));
}

int bdSync(lfs_t *lfs) {
    const lfs_config *c = lfs->cfg;
    return c->sync ? devErr(c->sync(c)) : 0;
}

// Erases a metadata block and makes sure it reads erased. On a device whose
// erase leaves the old bytes (RAM, where erase does nothing) older commits
// would stay behind a new one, and the next mount would replay them.
// Uses the program cache as scratch: call it only between commits.
int eraseMeta(lfs_t *lfs, lfs_block_t block) {
    int err = bdErase(lfs, block);
    if (err) return err;
    const lfs_config *c = lfs->cfg;
    uint8_t *buf = lfs->pcache.buffer;
    bool clean = true;
    for (lfs_off_t off = 0; off < c->block_size && clean; off += c->cache_size) {
        err = bdRead(lfs, block, off, buf, c->cache_size);
        if (err) return err;
        for (lfs_size_t i = 0; i < c->cache_size && clean; i++) clean = buf[i] == 0xff;
    }
    if (clean) return 0;
    memset(buf, 0xff, c->cache_size);
    for (lfs_off_t off = 0; off < c->block_size; off += c->cache_size) {
        err = bdProg(lfs, block, off, buf, c->cache_size);
        if (err) return err;
    }
    return 0;
}

// ---- commit writer: records go through the program cache ----

struct Writer {
    lfs_block_t block;
    lfs_off_t off;
    uint32_t crc;
};

void wBegin(lfs_t *lfs, Writer &w, lfs_block_t block, lfs_off_t off) {
    w.block = block;
    w.off = off;
    w.crc = 0xffffffffu;
    lfs->pcache.block = block;
    lfs->pcache.off = off;
    lfs->pcache.size = 0;
}

int wFlush(lfs_t *lfs, bool pad) {
    lfs_cache_t &pc = lfs->pcache;
    if (pc.size == 0) return 0;
    lfs_size_t n = pc.size;
    if (pad) {
        n = alignUp(n, lfs->cfg->prog_size);
        memset(pc.buffer + pc.size, 0xff, n - pc.size);
    }
    int err = bdProg(lfs, pc.block, pc.off, pc.buffer, n);
    pc.off += n;
    pc.size = 0;
    return err;
}

// Appends bytes from memory (data) or, when data is null, from flash at
// (sblock, soff). crc says whether they count toward the commit's CRC.
int wPut(lfs_t *lfs, Writer &w, const void *data, lfs_block_t sblock, lfs_off_t soff,
         lfs_size_t size, bool crc = true) {
    if (size > lfs->cfg->block_size - w.off) return LFS_ERR_NOSPC;
    const uint8_t *src = static_cast<const uint8_t *>(data);
    lfs_cache_t &pc = lfs->pcache;
    while (size > 0) {
        lfs_size_t n = min(size, lfs->cfg->cache_size - pc.size);
        uint8_t *dst = pc.buffer + pc.size;
        if (src) {
            memcpy(dst, src, n);
            src += n;
        } else {
            int err = bdRead(lfs, sblock, soff, dst, n);
            if (err) return err;
            soff += n;
        }
        if (crc) w.crc = crc32(w.crc, dst, n);
        pc.size += n;
        w.off += n;
        size -= n;
        if (pc.size == lfs->cfg->cache_size) {
            int err = wFlush(lfs, false);
            if (err) return err;
        }
    }
    return 0;
}

int wRec(lfs_t *lfs, Writer &w, const NewRec &r) {
    lfs_size_t len = r.fixedlen + r.namelen;
    if (recSize(len) + kCrcRec > lfs->cfg->block_size - w.off) return LFS_ERR_NOSPC;
    uint8_t h[kHdr] = {r.type, 0};
    put16(h + 2, r.id);
    put32(h + 4, len);
    static const uint8_t zeros[4] = {0, 0, 0, 0};
    int err = wPut(lfs, w, h, 0, 0, kHdr);
    if (!err && r.fixedlen) err = wPut(lfs, w, r.fixed, 0, 0, r.fixedlen);
    if (!err && r.namelen) err = wPut(lfs, w, r.name, r.nameBlock, r.nameOff, r.namelen);
    if (!err && align4(len) != len) err = wPut(lfs, w, zeros, 0, 0, align4(len) - len);
    return err;
}

int wEnd(lfs_t *lfs, Writer &w) {
    uint8_t h[kCrcRec] = {kRecCrc, 0};
    put16(h + 2, 0);
    put32(h + 4, 4);
    int err = wPut(lfs, w, h, 0, 0, kHdr);
    if (err) return err;
    put32(h + kHdr, w.crc);
    err = wPut(lfs, w, h + kHdr, 0, 0, 4, false);
    if (err) return err;
    err = wFlush(lfs, true);
    w.off = lfs->pcache.off;
    return err;
}

// Copies [off, end) of a metadata block to its twin; both offsets are on
// page boundaries. Uses the program cache as scratch.
int mirror(lfs_t *lfs, lfs_block_t from, lfs_block_t to, lfs_off_t off, lfs_off_t end) {
    const lfs_size_t cs = lfs->cfg->cache_size;
    uint8_t *buf = lfs->pcache.buffer;
    lfs->pcache.size = 0;
    for (lfs_off_t o = off; o < end; o += cs) {
        const lfs_size_t n = min(cs, end - o);
        int err = bdRead(lfs, from, o, buf, n);
        if (!err) err = bdProg(lfs, to, o, buf, n);
        if (err) return err;
    }
    return bdSync(lfs);
}

// ---- reading metadata logs ----

int readRec(lfs_t *lfs, lfs_block_t block, lfs_off_t off, Rec &r) {
    uint8_t h[kHdr];
    int err = bdRead(lfs, block, off, h, kHdr);
    if (err) return err;
    r = Rec{h[0], get16(h + 2), get32(h + 4)};
    return 0;
}

// Calls fn(offset, record) for every record of the pair's log from off on,
// commit trailers excluded. fn returns 0 to go on; anything else stops the
// walk and is returned.
template <typename F> int walk(lfs_t *lfs, const lfs_mpair_t &p, lfs_off_t off, F &&fn) {
    while (off < p.end) {
        Rec r;
        int err = readRec(lfs, p.blocks[0], off, r);
        if (err) return err;
        if (r.type == kRecCrc) {
            off = alignUp(off + kCrcRec, lfs->cfg->prog_size);
            continue;
        }
        if (r.len > p.end || recSize(r.len) > p.end - off) return LFS_ERR_CORRUPT;
        int res = fn(off, r);
        if (res) return res;
        off += recSize(r.len);
    }
    return 0;
}

// 1 if a later record of the log carries the same id, 0 if not.
int superseded(lfs_t *lfs, const lfs_mpair_t &p, lfs_off_t off, const Rec &r) {
    return walk(lfs, p, off + recSize(r.len),
                [&](lfs_off_t, const Rec &later) { return later.id == r.id ? 1 : 0; });
}

bool isEntry(uint8_t type) { return type == kRecEntry || type == kRecRepl; }

// Each pair keeps in RAM a superset of the parents of its entries, one bit
// per parent id modulo 32, so that a look-up in one directory passes over
// the pairs that only hold other directories' entries.
uint32_t parentBit(uint16_t parent) { return 1u << (parent % 32); }
bool mayHold(const lfs_mpair_t &p, uint16_t parent) { return (p.parents & parentBit(parent)) != 0; }

// End of pair i's id range (its successor's first id).
uint32_t pairHi(const lfs_t *lfs, uint32_t i) {
    return i + 1 < lfs->npairs ? lfs->pairs[i + 1].lo : kIdEnd;
}

// Whether an entry id belongs to pair i. A record outside its pair's range
// (left over from a split, or damage) is not part of the tree.
bool inRange(const lfs_t *lfs, uint32_t i, uint16_t id) {
    return id != kIdTail && id >= lfs->pairs[i].lo && id < pairHi(lfs, i);
}

// The pair whose range holds id.
uint32_t pairOf(const lfs_t *lfs, uint32_t id) {
    uint32_t a = 0, b = lfs->npairs;
    while (b - a > 1) {
        const uint32_t m = (a + b) / 2;
        if (lfs->pairs[m].lo <= id) a = m; else b = m;
    }
    return a;
}

// Hidden: the victim of a replacing rename that a cut kept from being
// removed. The rename happened; the next change removes it for good.
bool hidden(const lfs_t *lfs, uint16_t id) { return lfs->move.pending && lfs->move.victim == id; }

int readEntry(lfs_t *lfs, uint32_t pair, lfs_off_t off, const Rec &r, Entry &e) {
    const lfs_off_t base = off + kHdr + (r.type == kRecRepl ? kReplFixed : 0);
    const lfs_size_t fixed = kEntryFixed + (r.type == kRecRepl ? kReplFixed : 0);
    if (r.len < fixed) return LFS_ERR_CORRUPT;
    uint8_t b[kEntryFixed];
    uint16_t victim = 0;
    if (r.type == kRecRepl) {
        int err = bdRead(lfs, lfs->pairs[pair].blocks[0], off + kHdr, b, 2);
        if (err) return err;
        victim = get16(b);
    }
    int err = bdRead(lfs, lfs->pairs[pair].blocks[0], base, b, kEntryFixed);
    if (err) return err;
    e = Entry{r.id, get16(b), b[2], b[3], get32(b + 4), get32(b + 8), off, pair, base + kEntryFixed,
              victim};
    if (r.len != fixed + e.namelen || (e.kind != LFS_TYPE_REG && e.kind != LFS_TYPE_DIR) ||
        e.id == kRootId) {
        return LFS_ERR_CORRUPT;
    }
    return 0;
}

int readName(lfs_t *lfs, const Entry &e, char *out) {
    int err = bdRead(lfs, lfs->pairs[e.pair].blocks[0], e.name, out, e.namelen);
    if (err) return err;
    out[e.namelen] = '\0';
    return 0;
}

// 1 if the entry's name equals name[0..len), 0 if not.
int nameEq(lfs_t *lfs, const Entry &e, const char *name, lfs_size_t len) {
    if (e.namelen != len) return 0;
    uint8_t buf[32];
    for (lfs_size_t i = 0; i < len; i += sizeof buf) {
        lfs_size_t n = min<lfs_size_t>(sizeof buf, len - i);
        int err = bdRead(lfs, lfs->pairs[e.pair].blocks[0], e.name + i, buf, n);
        if (err) return err;
        if (memcmp(buf, name + i, n) != 0) return 0;
    }
    return 1;
}

// One pass over pair i: the last record of each id decides, so a match
// stays only if no later record of its id follows.
int findName(lfs_t *lfs, uint16_t parent, const char *name, lfs_size_t len, Entry &out) {
    for (uint32_t i = 0; i < lfs->npairs; i++) {
        if (!mayHold(lfs->pairs[i], parent)) continue;
        bool have = false;
        int err = walk(lfs, lfs->pairs[i], 4, [&](lfs_off_t off, const Rec &r) {
            if (have && r.id == out.id) have = false;
            if (!isEntry(r.type) || !inRange(lfs, i, r.id)) return 0;
            Entry e;
            int err = readEntry(lfs, i, off, r, e);
            if (err) return err;
            if (e.parent != parent) return 0;
            int eq = nameEq(lfs, e, name, len);
            if (eq < 0) return eq;
            if (eq) {
                out = e;
                have = true;
            }
            return 0;
        });
        if (err) return err < 0 ? err : LFS_ERR_CORRUPT;
        if (have && !hidden(lfs, out.id)) return 0;
    }
    return LFS_ERR_NOENT;
}

// The entry with this id as the log holds it (a hidden victim included).
int getEntryRaw(lfs_t *lfs, uint16_t id, Entry &out) {
    if (id == kRootId) {
        out = rootEntry();
        return 0;
    }
    const uint32_t i = pairOf(lfs, id);
    bool have = false;
    int err = walk(lfs, lfs->pairs[i], 4, [&](lfs_off_t off, const Rec &r) {
        if (r.id != id) return 0;
        have = false;
        if (!isEntry(r.type)) return 0;
        int err = readEntry(lfs, i, off, r, out);
        if (err) return err;
        have = true;
        return 0;
    });
    if (err) return err < 0 ? err : LFS_ERR_CORRUPT;
    return have ? 0 : LFS_ERR_NOENT;
}

int getEntry(lfs_t *lfs, uint16_t id, Entry &out) {
    if (hidden(lfs, id)) return LFS_ERR_NOENT;
    return getEntryRaw(lfs, id, out);
}

// Calls fn(entry) for every live entry record of pair i (the last record of
// its id, in range, not hidden) that want(entry) accepts; want is asked
// first, so that only those records pay for the liveness check. fn returns
// 0 to go on.
template <typename W, typename F> int liveEntries(lfs_t *lfs, uint32_t i, W &&want, F &&fn) {
    const lfs_mpair_t &p = lfs->pairs[i];
    return walk(lfs, p, 4, [&](lfs_off_t off, const Rec &r) {
        if (!isEntry(r.type) || !inRange(lfs, i, r.id) || hidden(lfs, r.id)) return 0;
        Entry e;
        int err = readEntry(lfs, i, off, r, e);
        if (err) return err;
        if (!want(e)) return 0;
        int s = superseded(lfs, p, off, r);
        if (s) return s < 0 ? s : 0;
        return fn(e);
    });
}

// 1 if the directory has a live child.
int hasChildren(lfs_t *lfs, uint16_t id) {
    for (uint32_t i = 0; i < lfs->npairs; i++) {
        if (!mayHold(lfs->pairs[i], id)) continue;
        int res = liveEntries(
            lfs, i, [&](const Entry &e) { return e.parent == id; }, [](const Entry &) { return 1; });
        if (res) return res;
    }
    return 0;
}

// ---- fetching a pair at mount ----

int fetchBlock(lfs_t *lfs, lfs_block_t block, uint32_t &rev, lfs_off_t &end, bool &erased) {
    const lfs_size_t bs = lfs->cfg->block_size;
    uint8_t buf[32];
    int err = bdRead(lfs, block, 0, buf, 4);
    if (err) return err;
    rev = get32(buf);
    uint32_t crc = crc32(0xffffffffu, buf, 4);
    lfs_off_t off = 4;
    lfs_off_t valid = 0;
    while (off + kHdr <= bs) {
        err = bdRead(lfs, block, off, buf, kHdr);
        if (err) return err;
        const uint8_t type = buf[0];
        const uint32_t len = get32(buf + 4);
        if (type == kRecCrc) {
            if (len != 4 || buf[1] != 0 || off + kCrcRec > bs) break;
            crc = crc32(crc, buf, kHdr);
            err = bdRead(lfs, block, off + kHdr, buf, 4);
            if (err) return err;
            if (get32(buf) != crc) break;
            valid = alignUp(off + kCrcRec, lfs->cfg->prog_size);
            off = valid;
            crc = 0xffffffffu;
            continue;
        }
        if ((type < kRecEntry || type > kRecRepl) ||
            buf[1] != 0 || len > bs || off + recSize(len) + kCrcRec > bs) {
            break;
        }
        crc = crc32(crc, buf, kHdr);
        for (lfs_size_t i = 0; i < align4(len); i += sizeof buf) {
            lfs_size_t n = min<lfs_size_t>(sizeof buf, align4(len) - i);
            err = bdRead(lfs, block, off + kHdr + i, buf, n);
            if (err) return err;
            crc = crc32(crc, buf, n);
        }
        off += recSize(len);
    }
    if (valid == 0) return LFS_ERR_CORRUPT;
    end = valid;
    // A cut commit may have left programmed bytes after the last good one;
    // the next commit must not program over them.
    erased = true;
    for (lfs_off_t o = valid; o < bs && erased; o += sizeof buf) {
        lfs_size_t n = min<lfs_size_t>(sizeof buf, bs - o);
        err = bdRead(lfs, block, o, buf, n);
        if (err) return err;
        for (lfs_size_t i = 0; i < n; i++) {
            if (buf[i] != 0xff) erased = false;
        }
    }
    return 0;
}

int fetchPair(lfs_t *lfs, lfs_block_t a, lfs_block_t b, lfs_mpair_t &p) {
    const lfs_block_t blocks[2] = {a, b};
    uint32_t rev[2] = {0, 0};
    lfs_off_t end[2] = {0, 0};
    bool erased[2] = {false, false};
    bool ok[2];
    for (int i = 0; i < 2; i++) {
        int err = fetchBlock(lfs, blocks[i], rev[i], end[i], erased[i]);
        if (err && err != LFS_ERR_CORRUPT) return err;
        ok[i] = err == 0;
    }
    if (!ok[0] && !ok[1]) return LFS_ERR_CORRUPT;
    // Both blocks carry the same log. The newer revision wins; at the same
    // revision the longer log does (the other copy lost its tail to a cut
    // or to damage).
    int pick = 0;
    if (!ok[0]) {
        pick = 1;
    } else if (ok[1]) {
        const int32_t d = static_cast<int32_t>(rev[1] - rev[0]);
        if (d > 0 || (d == 0 && end[1] > end[0])) pick = 1;
    }
    p.blocks[0] = blocks[pick];
    p.blocks[1] = blocks[1 - pick];
    p.rev = rev[pick];
    p.end = end[pick];
    // Appending needs both copies whole and alike; anything else is mended
    // by compacting at the next commit.
    p.erased = ok[0] && ok[1] && rev[0] == rev[1] && end[0] == end[1] && erased[0] && erased[1];
    return 0;
}

// ---- traversal and block allocation ----

template <typename F> int ctzTraverse(lfs_t *lfs, lfs_block_t head, lfs_size_t index, F &&cb) {
    lfs_block_t cur = head;
    for (;;) {
        int err = cb(cur);
        if (err) return err;
        if (index == 0) return 0;
        uint8_t p[8];
        // Even blocks carry two pointers: follow the second, report both.
        bool two = (index & 1) == 0;
        err = bdRead(lfs, cur, 0, p, two ? 8 : 4);
        if (err) return err;
        lfs_block_t p0 = get32(p);
        if (p0 >= lfs->cfg->block_count) return LFS_ERR_CORRUPT;
        if (two) {
            err = cb(p0);
            if (err) return err;
            cur = get32(p + 4);
            index -= 2;
        } else {
            cur = p0;
            index -= 1;
        }
        if (cur >= lfs->cfg->block_count) return LFS_ERR_CORRUPT;
    }
}

// Whether a committed size and head can describe a list on this volume.
// An entry that passes its CRC can still hold nonsense (a damaged image);
// such a file reads as corrupt and its blocks are not followed.
bool listFits(const lfs_t *lfs, lfs_block_t head, lfs_size_t size) {
    if (size == 0) return true;
    const lfs_config *c = lfs->cfg;
    return head < c->block_count && size <= lfs->file_max &&
           ctzIndex(c->block_size, size - 1) < c->block_count;
}

template <typename F> int traverse(lfs_t *lfs, F &&cb) {
    for (lfs_block_t b : lfs->anchor.blocks) {
        int err = cb(b);
        if (err) return err;
    }
    const lfs_size_t bs = lfs->cfg->block_size;
    for (uint32_t i = 0; i < lfs->npairs; i++) {
        for (lfs_block_t b : lfs->pairs[i].blocks) {
            int err = cb(b);
            if (err) return err;
        }
        // A hidden victim's blocks count as in use until it is removed.
        const lfs_mpair_t &p = lfs->pairs[i];
        int err = walk(lfs, p, 4, [&](lfs_off_t off, const Rec &r) {
            if (!isEntry(r.type) || !inRange(lfs, i, r.id)) return 0;
            Entry e;
            int err = readEntry(lfs, i, off, r, e);
            if (err) return err;
            if (e.kind != LFS_TYPE_REG || e.size == 0) return 0;
            int s = superseded(lfs, p, off, r);
            if (s) return s < 0 ? s : 0;
            if (!listFits(lfs, e.head, e.size)) return 0;
            // A damaged list is walked as far as it is sound; one bad file
            // must not stop allocation for the whole volume.
            int cbErr = 0;
            int lerr = ctzTraverse(lfs, e.head, ctzIndex(bs, e.size - 1), [&](lfs_block_t b) {
                cbErr = cb(b);
                return cbErr;
            });
            return lerr == LFS_ERR_CORRUPT && cbErr == 0 ? 0 : lerr;
        });
        if (err) return err;
    }
    for (lfs_file_t *f = lfs->files; f; f = f->next) {
        if (f->flags & kFWriting) {
            int err = cb(f->wblock);
            if (!err && f->windex > 0) err = ctzTraverse(lfs, f->wprev, f->windex - 1, cb);
            if (err) return err;
        }
        if (f->ctz.size > 0) {
            int err = ctzTraverse(lfs, f->ctz.head, ctzIndex(bs, f->ctz.size - 1), cb);
            if (err) return err;
        }
    }
    return 0;
}

void allocAck(lfs_t *lfs) { lfs->free.ack = lfs->cfg->block_count; }

int alloc(lfs_t *lfs, lfs_block_t &out) {
    const lfs_config *c = lfs->cfg;
    for (;;) {
        while (lfs->free.i < lfs->free.size) {
            lfs_block_t i = lfs->free.i++;
            lfs->free.ack--;
            if (!(lfs->free.buffer[i / 8] & (1u << (i % 8)))) {
                out = (lfs->free.off + i) % c->block_count;
                return 0;
            }
        }
        if (lfs->free.ack == 0) return LFS_ERR_NOSPC;
        lfs->free.off = (lfs->free.off + lfs->free.size) % c->block_count;
        lfs->free.size = min<lfs_block_t>(8 * c->lookahead_size, lfs->free.ack);
        lfs->free.i = 0;
        memset(lfs->free.buffer, 0, c->lookahead_size);
        int err = traverse(lfs, [&](lfs_block_t b) {
            lfs_block_t rel = (b + c->block_count - lfs->free.off) % c->block_count;
            if (rel < lfs->free.size) lfs->free.buffer[rel / 8] |= static_cast<uint8_t>(1u << (rel % 8));
            return 0;
        });
        if (err) {
            lfs->free.size = 0;
            return err;
        }
    }
}

// ---- committing to a pair ----

// What a compaction carries over from the old log: the live records of ids
// in [lo, hi) (and the tail record if tail) that the new records do not
// replace. Deletions end there.
struct Scope {
    uint32_t lo, hi;
    bool tail;
};

bool inRecs(const NewRec *recs, int n, uint16_t id) {
    for (int i = 0; i < n; i++) {
        if (recs[i].id == id) return true;
    }
    return false;
}

bool carried(const Scope &sc, const Rec &r, const NewRec *recs, int n) {
    if (r.type == kRecDelete || inRecs(recs, n, r.id)) return false;
    if (r.type == kRecTail) return sc.tail;
    return r.id >= sc.lo && r.id < sc.hi;
}

lfs_size_t recsSize(const NewRec *recs, int n) {
    lfs_size_t total = 0;
    for (int i = 0; i < n; i++) {
        if (recs[i].type != kRecDelete) total += recSize(recs[i].fixedlen + recs[i].namelen);
    }
    return total;
}

// Bytes a compaction of p under sc with recs would program.
int compactSize(lfs_t *lfs, const lfs_mpair_t &p, const Scope &sc, const NewRec *recs, int n,
                lfs_size_t &out) {
    lfs_size_t total = 4 + recsSize(recs, n);
    int err = walk(lfs, p, 4, [&](lfs_off_t off, const Rec &r) {
        if (!carried(sc, r, recs, n)) return 0;
        int s = superseded(lfs, p, off, r);
        if (s) return s < 0 ? s : 0;
        total += recSize(r.len);
        return 0;
    });
    if (err) return err < 0 ? err : LFS_ERR_CORRUPT;
    out = alignUp(total + kCrcRec, lfs->cfg->prog_size);
    return 0;
}

// Writes one commit of revision rev to target with what sc carries of p,
// then recs, and copies it to spare only once its CRC is on flash: a cut
// leaves either the old log or a whole new one.
int compactInto(lfs_t *lfs, const lfs_mpair_t &p, const Scope &sc, lfs_block_t target,
                lfs_block_t spare, uint32_t rev, const NewRec *recs, int n, lfs_off_t &end) {
    const lfs_config *c = lfs->cfg;
    int err = eraseMeta(lfs, target);
    if (err) return err;
    Writer w;
    wBegin(lfs, w, target, 0);
    uint8_t rb[4];
    put32(rb, rev);
    err = wPut(lfs, w, rb, 0, 0, 4);
    if (err) return err;
    err = walk(lfs, p, 4, [&](lfs_off_t off, const Rec &r) {
        if (!carried(sc, r, recs, n)) return 0;
        int s = superseded(lfs, p, off, r);
        if (s) return s < 0 ? s : 0;
        if (recSize(r.len) + kCrcRec > c->block_size - w.off) return int(LFS_ERR_NOSPC);
        return wPut(lfs, w, nullptr, p.blocks[0], off, recSize(r.len));
    });
    if (err) return err < 0 ? err : LFS_ERR_CORRUPT;
    for (int i = 0; i < n && !err; i++) {
        if (recs[i].type != kRecDelete) err = wRec(lfs, w, recs[i]);
    }
    if (!err) err = wEnd(lfs, w);
    if (!err) err = bdSync(lfs);
    if (!err) err = eraseMeta(lfs, spare);
    if (!err) err = mirror(lfs, target, spare, 0, w.off);
    end = w.off;
    return err;
}

// Appends one commit to both copies. 1 if the pair cannot take it there
// (no room, or copies that differ): the caller compacts.
int appendCommit(lfs_t *lfs, lfs_mpair_t &p, const NewRec *recs, int n) {
    const lfs_config *c = lfs->cfg;
    lfs_size_t need = kCrcRec;
    for (int i = 0; i < n; i++) need += recSize(recs[i].fixedlen + recs[i].namelen);
    need = alignUp(need, c->prog_size);
    if (!p.erased || need > c->block_size - p.end) return 1;
    Writer w;
    wBegin(lfs, w, p.blocks[0], p.end);
    int err = 0;
    for (int i = 0; i < n && !err; i++) err = wRec(lfs, w, recs[i]);
    if (!err) err = wEnd(lfs, w);
    if (!err) err = bdSync(lfs);
    if (!err) err = mirror(lfs, p.blocks[0], p.blocks[1], p.end, w.off);
    if (err) {
        p.erased = false;
        return err;
    }
    p.end = w.off;
    return 0;
}

// A compaction that failed half way (no room, an I/O error) has left the
// other copy erased or cut: only another compaction may follow.
void compacted(lfs_mpair_t &p, lfs_block_t target, lfs_block_t spare, uint32_t rev, lfs_off_t end) {
    p.blocks[0] = target;
    p.blocks[1] = spare;
    p.rev = rev;
    p.end = end;
    p.erased = true;
}

int anchorCommit(lfs_t *lfs, const NewRec *recs, int n) {
    lfs_mpair_t &p = lfs->anchor;
    int r = appendCommit(lfs, p, recs, n);
    if (r <= 0) return r;
    lfs_off_t end;
    const lfs_block_t target = p.blocks[1], spare = p.blocks[0];
    int err = compactInto(lfs, p, Scope{0, kIdEnd, true}, target, spare, p.rev + 1, recs, n, end);
    if (err) {
        p.erased = false;
        return err;
    }
    compacted(p, target, spare, p.rev + 1, end);
    return 0;
}

void superRecord(const lfs_t *lfs, uint8_t *sb) {
    memcpy(sb, kMagic, 8);
    put32(sb + 8, LFS_DISK_VERSION);
    put32(sb + 12, lfs->cfg->block_size);
    put32(sb + 16, lfs->cfg->block_count);
    put32(sb + 20, lfs->name_max);
    put32(sb + 24, lfs->file_max);
}

// Records that an older reader would misread (tails, replacing entries)
// are written only to a volume whose superblock says it has them.
int upgradeDisk(lfs_t *lfs) {
    if (lfs->disk_minor >= LFS_DISK_VERSION_MINOR) return 0;
    uint8_t sb[kSuperLen];
    superRecord(lfs, sb);
    const NewRec r{kRecSuper, kIdSuper, sb, kSuperLen, nullptr, 0};
    int err = anchorCommit(lfs, &r, 1);
    if (!err) lfs->disk_minor = LFS_DISK_VERSION_MINOR;
    return err;
}

int allocPair(lfs_t *lfs, lfs_block_t &a, lfs_block_t &b) {
    int err = alloc(lfs, a);
    if (!err) {
        do {
            err = alloc(lfs, b);
        } while (!err && b == a);
    }
    return err;
}

void tailRecord(uint8_t *tb, lfs_block_t a, lfs_block_t b, uint32_t lo) {
    put32(tb, a);
    put32(tb + 4, b);
    put32(tb + 8, lo);
}

int treeCommit(lfs_t *lfs, uint32_t i, const NewRec *recs, int n, bool nested = false);

// Points the chain at pair i's new blocks: the anchor for the first pair,
// the predecessor's tail record for the others.
int pointTo(lfs_t *lfs, uint32_t i, lfs_block_t a, lfs_block_t b) {
    uint8_t tb[kTailLen];
    if (i == 0) {
        tailRecord(tb, a, b, 0);
        const NewRec tr{kRecTree, kIdTree, tb, 8, nullptr, 0};
        return anchorCommit(lfs, &tr, 1);
    }
    tailRecord(tb, a, b, lfs->pairs[i].lo);
    const NewRec tr{kRecTail, kIdTail, tb, kTailLen, nullptr, 0};
    return treeCommit(lfs, i - 1, &tr, 1, true);
}

constexpr int kNoSplit = 1;

// The first pairs live in lfs_t, so that a small volume mounts without the
// heap (and a mount dropped without an unmount, as at a power cut, leaks
// nothing); a longer chain moves the table to malloc.
int ensurePairs(lfs_t *lfs, uint32_t n) {
    if (n <= lfs->pairs_cap) return 0;
    uint32_t cap = lfs->pairs_cap * 2;
    while (cap < n) cap *= 2;
    const bool inline_ = lfs->pairs == lfs->pairs_inline;
    void *grown = realloc(inline_ ? nullptr : lfs->pairs, cap * sizeof(lfs_mpair_t));
    if (!grown) return LFS_ERR_NOMEM;
    if (inline_) memcpy(grown, lfs->pairs_inline, sizeof lfs->pairs_inline);
    lfs->pairs = static_cast<lfs_mpair_t *>(grown);
    lfs->pairs_cap = cap;
    return 0;
}

void resetPairs(lfs_t *lfs) {
    if (lfs->pairs != lfs->pairs_inline) free(lfs->pairs);
    lfs->pairs = lfs->pairs_inline;
    lfs->pairs_cap = sizeof lfs->pairs_inline / sizeof lfs->pairs_inline[0];
    lfs->npairs = 0;
}

// Splits pair i at id m: ids from m on, with the old tail, go to a new pair
// written first; the compaction of pair i that drops them and points its
// tail at the new pair is the one step that makes the split real.
int splitAt(lfs_t *lfs, uint32_t i, uint32_t m, const NewRec *recs, int n) {
    int err = ensurePairs(lfs, lfs->npairs + 1);
    if (!err) err = upgradeDisk(lfs);
    if (err) return err;
    lfs_block_t a, b;
    err = allocPair(lfs, a, b);
    if (err) return err == LFS_ERR_NOSPC ? kNoSplit : err;
    NewRec low[4], high[4];
    int nl = 0, nh = 0;
    for (int k = 0; k < n && k < 3; k++) {
        if (recs[k].id != kIdTail && recs[k].id >= m) high[nh++] = recs[k];
        else low[nl++] = recs[k];
    }
    lfs_mpair_t &p = lfs->pairs[i];
    const uint32_t hi = pairHi(lfs, i);
    const uint32_t rev = p.rev + 1;
    lfs_off_t endQ, endP;
    err = compactInto(lfs, p, Scope{m, hi, true}, a, b, rev, high, nh, endQ);
    if (err) return err;
    uint8_t tb[kTailLen];
    tailRecord(tb, a, b, m);
    low[nl++] = NewRec{kRecTail, kIdTail, tb, kTailLen, nullptr, 0};
    const lfs_block_t target = p.blocks[1], spare = p.blocks[0];
    err = compactInto(lfs, p, Scope{p.lo, m, false}, target, spare, rev, low, nl, endP);
    if (err) {
        p.erased = false;
        return err;
    }
    compacted(p, target, spare, rev, endP);
    memmove(&lfs->pairs[i + 2], &lfs->pairs[i + 1], (lfs->npairs - i - 1) * sizeof(lfs_mpair_t));
    lfs->npairs++;
    lfs_mpair_t &q = lfs->pairs[i + 1];
    compacted(q, a, b, rev, endQ);
    q.lo = m;
    q.parents = lfs->pairs[i].parents;
    return 0;
}

// Tries to split pair i so that both halves fit; kNoSplit if it cannot.
int split(lfs_t *lfs, uint32_t i, const NewRec *recs, int n) {
    const lfs_config *c = lfs->cfg;
    const lfs_mpair_t &p = lfs->pairs[i];
    const uint32_t hi = pairHi(lfs, i);
    const Scope sc{p.lo, hi, true};
    uint32_t oldMin = kIdEnd, oldMax = 0, newMin = kIdEnd, newMax = 0;
    int err = walk(lfs, p, 4, [&](lfs_off_t, const Rec &r) {
        if (r.type != kRecTail && carried(sc, r, recs, n)) {
            oldMin = min(oldMin, uint32_t(r.id));
            oldMax = r.id > oldMax ? r.id : oldMax;
        }
        return 0;
    });
    if (err) return err < 0 ? err : LFS_ERR_CORRUPT;
    for (int k = 0; k < n; k++) {
        if (recs[k].type == kRecDelete || recs[k].id == kIdTail) continue;
        newMin = min(newMin, uint32_t(recs[k].id));
        newMax = recs[k].id > newMax ? recs[k].id : newMax;
    }
    const uint32_t first = min(oldMin, newMin);
    const uint32_t last = oldMax > newMax ? oldMax : newMax;
    if (first >= last) return kNoSplit;
    // Bytes of records below m, dead ones included: good enough to aim at
    // the middle, the sizes are checked exactly below.
    auto below = [&](uint32_t m, lfs_size_t &out) {
        lfs_size_t total = 0;
        for (int k = 0; k < n; k++) {
            if (recs[k].type != kRecDelete && recs[k].id < m) total += recSize(recs[k].fixedlen + recs[k].namelen);
        }
        int err = walk(lfs, p, 4, [&](lfs_off_t, const Rec &r) {
            if (r.type != kRecTail && carried(sc, r, recs, n) && r.id < m) total += recSize(r.len);
            return 0;
        });
        out = total;
        return err;
    };
    lfs_size_t all;
    err = below(kIdEnd, all);
    if (err) return err < 0 ? err : LFS_ERR_CORRUPT;
    uint32_t a = first + 1, b = last;
    while (a < b) {
        const uint32_t m = (a + b) / 2;
        lfs_size_t s;
        err = below(m, s);
        if (err) return err < 0 ? err : LFS_ERR_CORRUPT;
        if (s * 2 < all) a = m + 1; else b = m;
    }
    // New ids above all old ones (files being added) start a pair of their
    // own, so that filling a directory leaves full pairs behind.
    uint32_t cands[2] = {oldMax && newMin > oldMax && newMin != kIdEnd ? newMin : a, a};
    for (uint32_t m : cands) {
        if (m <= first || m > last) continue;
        NewRec low[4], high[4];
        int nl = 0, nh = 0;
        for (int k = 0; k < n && k < 3; k++) {
            if (recs[k].id != kIdTail && recs[k].id >= m) high[nh++] = recs[k];
            else low[nl++] = recs[k];
        }
        uint8_t tb[kTailLen] = {};
        low[nl++] = NewRec{kRecTail, kIdTail, tb, kTailLen, nullptr, 0};
        lfs_size_t sl, sh;
        err = compactSize(lfs, p, Scope{p.lo, m, false}, low, nl, sl);
        if (!err) err = compactSize(lfs, p, Scope{m, hi, true}, high, nh, sh);
        if (err) return err;
        if (sl <= c->block_size && sh <= c->block_size) return splitAt(lfs, i, m, recs, n);
    }
    return kNoSplit;
}

// Commits recs (all of pair i's range) to pair i: appended when they fit
// after its log, else by a compaction, which splits a pair that would end
// up more than three quarters full and moves one that has worn its
// block_cycles to fresh blocks. nested: a commit made for another pair's
// move, which neither splits nor moves.
int treeCommit(lfs_t *lfs, uint32_t i, const NewRec *recs, int n, bool nested) {
    const lfs_config *c = lfs->cfg;
    // Before anything is written: a superset stays one whatever fails.
    for (int k = 0; k < n; k++) {
        if (isEntry(recs[k].type)) {
            lfs->pairs[i].parents |= parentBit(get16(recs[k].fixed + (recs[k].type == kRecRepl ? kReplFixed : 0)));
        }
    }
    if (!lfs->anchor.erased) {
        // An anchor with one damaged or missing copy (or from before the
        // copies were kept alike) is made whole before the tree changes.
        int err = anchorCommit(lfs, nullptr, 0);
        if (err) return err;
    }
    // So are other pairs with copies that differ (a damaged block, a cut):
    // a pair whose files never change would otherwise keep one copy.
    for (uint32_t j = 0; j < lfs->npairs && !nested; j++) {
        if (j == i || lfs->pairs[j].erased) continue;
        int err = treeCommit(lfs, j, nullptr, 0, true);
        if (err) return err;
    }
    int r = appendCommit(lfs, lfs->pairs[i], recs, n);
    if (r <= 0) return r;
    const Scope sc{lfs->pairs[i].lo, pairHi(lfs, i), true};
    lfs_size_t size;
    int err = compactSize(lfs, lfs->pairs[i], sc, recs, n, size);
    if (err) return err;
    if (!nested && size > c->block_size / 4 * 3) {
        err = split(lfs, i, recs, n);
        if (err != kNoSplit) return err;
    }
    if (size > c->block_size) return LFS_ERR_NOSPC;
    lfs_mpair_t &p = lfs->pairs[i];
    const uint32_t rev = p.rev + 1;
    lfs_block_t target = p.blocks[1], spare = p.blocks[0];
    // Wear levelling for metadata: after block_cycles compactions a pair
    // moves to fresh blocks and the chain is pointed at them.
    bool relocate = false;
    if (!nested && c->block_cycles > 0 && rev % static_cast<uint32_t>(c->block_cycles) == 0) {
        lfs_block_t a, b;
        err = allocPair(lfs, a, b);
        if (err && err != LFS_ERR_NOSPC) return err;
        if (!err) {
            relocate = true;
            target = a;
            spare = b;
        }
    }
    lfs_off_t end;
    err = compactInto(lfs, p, sc, target, spare, rev, recs, n, end);
    if (err) {
        if (!relocate) p.erased = false;
        return err;
    }
    if (relocate) {
        err = pointTo(lfs, i, target, spare);
        if (err) return err;
    }
    compacted(lfs->pairs[i], target, spare, rev, end);
    return 0;
}

// Drops pair i from the chain once it holds no entry: its predecessor takes
// over its tail (and so its range). A cut before that leaves an empty pair.
int dropIfEmpty(lfs_t *lfs, uint32_t i) {
    if (i == 0 || i >= lfs->npairs) return 0;
    int live = liveEntries(lfs, i, [](const Entry &) { return true; }, [](const Entry &) { return 1; });
    if (live) return live < 0 ? live : 0;
    uint8_t tb[kTailLen];
    if (i + 1 < lfs->npairs) {
        tailRecord(tb, lfs->pairs[i + 1].blocks[0], lfs->pairs[i + 1].blocks[1], lfs->pairs[i + 1].lo);
    } else {
        tailRecord(tb, kNull, kNull, 0);
    }
    const NewRec tr{kRecTail, kIdTail, tb, kTailLen, nullptr, 0};
    int err = treeCommit(lfs, i - 1, &tr, 1, true);
    if (err) return err;
    memmove(&lfs->pairs[i], &lfs->pairs[i + 1], (lfs->npairs - i - 1) * sizeof(lfs_mpair_t));
    lfs->npairs--;
    return 0;
}

void entryFixed(uint8_t *b, uint16_t parent, uint8_t kind, lfs_size_t namelen, lfs_block_t head,
                lfs_size_t size) {
    put16(b, parent);
    b[2] = kind;
    b[3] = static_cast<uint8_t>(namelen);
    put32(b + 4, head);
    put32(b + 8, size);
}

// Commits an entry record for id (to the pair of its range); with replaced,
// deletes that id (of the same pair) in the same commit. victim makes it a
// replacing entry: the victim, kept in another pair, is removed next.
int commitEntry(lfs_t *lfs, uint16_t id, uint16_t parent, uint8_t kind, const char *name,
                lfs_size_t namelen, lfs_block_t head, lfs_size_t size,
                const uint16_t *replaced = nullptr, lfs_block_t nameBlock = kNull,
                lfs_off_t nameOff = 0, uint16_t victim = 0) {
    uint8_t fixed[kReplFixed + kEntryFixed] = {};
    put16(fixed, victim);
    entryFixed(fixed + kReplFixed, parent, kind, namelen, head, size);
    NewRec recs[2];
    int n = 0;
    if (replaced) recs[n++] = NewRec{kRecDelete, *replaced, nullptr, 0, nullptr, 0};
    if (victim) {
        recs[n++] = NewRec{kRecRepl, id, fixed, kReplFixed + kEntryFixed,
                           reinterpret_cast<const uint8_t *>(name), namelen, nameBlock, nameOff};
    } else {
        recs[n++] = NewRec{kRecEntry, id, fixed + kReplFixed, kEntryFixed,
                           reinterpret_cast<const uint8_t *>(name), namelen, nameBlock, nameOff};
    }
    allocAck(lfs);
    if (victim) {
        int err = upgradeDisk(lfs);
        if (err) return err;
    }
    return treeCommit(lfs, pairOf(lfs, id), recs, n);
}

// Finishes a replacing rename that a cut interrupted (or that the call
// itself is completing): removes the victim, then turns the replacing entry
// into a plain one, so that no marker outlives its victim's id.
int settle(lfs_t *lfs) {
    if (!lfs->move.pending) return 0;
    const uint16_t victim = lfs->move.victim, holder = lfs->move.holder;
    Entry e;
    int err = getEntryRaw(lfs, victim, e);
    if (!err) {
        const NewRec del{kRecDelete, victim, nullptr, 0, nullptr, 0};
        allocAck(lfs);
        const uint32_t vi = pairOf(lfs, victim);
        err = treeCommit(lfs, vi, &del, 1);
        if (!err) err = dropIfEmpty(lfs, vi);
    }
    if (err && err != LFS_ERR_NOENT) return err;
    err = getEntryRaw(lfs, holder, e);
    if (!err && e.victim == victim) {
        err = commitEntry(lfs, holder, e.parent, e.kind, nullptr, e.namelen, e.head, e.size, nullptr,
                          lfs->pairs[e.pair].blocks[0], e.name);
    }
    if (err && err != LFS_ERR_NOENT) return err;
    lfs->move.pending = false;
    return 0;
}

// ---- paths ----

struct Lookup {
    Entry e;
    bool creatable;     // only the last component is missing, in an existing directory
    bool dotted;        // the last component is "." or ".."
    uint16_t parent;    // with creatable: the directory to create in
    const char *name;   // the last component, in the path
    lfs_size_t namelen;
};

int lookup(lfs_t *lfs, const char *path, Lookup &L) {
    if (!path) return LFS_ERR_INVAL;
    L.creatable = false;
    L.dotted = false;
    L.name = path;
    L.namelen = 0;
    Entry cur = rootEntry();
    const char *p = path;
    for (;;) {
        while (*p == '/') p++;
        if (*p == '\0') {
            L.e = cur;
            return 0;
        }
        const char *comp = p;
        lfs_size_t len = 0;
        while (comp[len] != '\0' && comp[len] != '/') len++;
        p = comp + len;
        L.name = comp;
        L.namelen = len;
        L.dotted = comp[0] == '.' && (len == 1 || (len == 2 && comp[1] == '.'));
        if (len == 1 && comp[0] == '.') continue;
        if (len == 2 && comp[0] == '.' && comp[1] == '.') {
            int err = getEntry(lfs, cur.parent, cur);
            if (err) return err == LFS_ERR_NOENT ? LFS_ERR_CORRUPT : err;
            continue;
        }
        if (cur.kind != LFS_TYPE_DIR) return LFS_ERR_NOTDIR;
        if (len > lfs->name_max) return LFS_ERR_NAMETOOLONG;
        Entry next;
        int err = findName(lfs, cur.id, comp, len, next);
        if (err == LFS_ERR_NOENT) {
            const char *q = p;
            while (*q == '/') q++;
            if (*q == '\0') {
                L.creatable = true;
                L.parent = cur.id;
                L.name = comp;
                L.namelen = len;
            }
            return err;
        }
        if (err) return err;
        cur = next;
    }
}

int newId(lfs_t *lfs, uint16_t &out) {
    if (lfs->next_id <= kMaxId) {
        out = static_cast<uint16_t>(lfs->next_id++);
        return 0;
    }
    // Ids ran out in this mount: reuse one that nothing holds.
    for (uint32_t id = 1; id <= kMaxId; id++) {
        bool held = false;
        for (lfs_file_t *f = lfs->files; f && !held; f = f->next) held = f->id == id;
        for (lfs_dir_t *d = lfs->dirs; d && !held; d = d->next) held = d->id == id;
        if (held) continue;
        Entry e;
        int err = getEntry(lfs, static_cast<uint16_t>(id), e);
        if (err == LFS_ERR_NOENT) {
            out = static_cast<uint16_t>(id);
            return 0;
        }
        if (err) return err;
    }
    return LFS_ERR_NOSPC;
}

void orphanFiles(lfs_t *lfs, uint16_t id) {
    for (lfs_file_t *f = lfs->files; f; f = f->next) {
        if (f->id == id) f->flags |= kFOrphan;
    }
}

// ---- files ----

bool isOpenFile(lfs_t *lfs, const lfs_file_t *file) {
    for (lfs_file_t *f = lfs->files; f; f = f->next) {
        if (f == file) return true;
    }
    return false;
}

bool readable(const lfs_file_t *f) { return (f->flags & LFS_O_RDONLY) == LFS_O_RDONLY; }
bool writable(const lfs_file_t *f) { return (f->flags & LFS_O_WRONLY) == LFS_O_WRONLY; }

int fileFail(lfs_file_t *f, int err) {
    f->flags = (f->flags & ~kFWriting) | kFErred;
    f->err = err;
    return err;
}

int fileProgCache(lfs_t *lfs, lfs_file_t *f, bool pad) {
    lfs_cache_t &fc = f->cache;
    if (fc.size == 0) return 0;
    lfs_size_t n = fc.size;
    if (pad) {
        n = alignUp(n, lfs->cfg->prog_size);
        memset(fc.buffer + fc.size, 0xff, n - fc.size);
    }
    int err = bdProg(lfs, f->wblock, fc.off, fc.buffer, n);
    fc.off += n;
    fc.size = 0;
    return err;
}

// Appends bytes to the block being filled: from memory, zeros when data is
// null and sblock is kNull, or from flash at (sblock, soff).
int filePut(lfs_t *lfs, lfs_file_t *f, const uint8_t *data, lfs_block_t sblock, lfs_off_t soff,
            lfs_size_t size) {
    lfs_cache_t &fc = f->cache;
    while (size > 0) {
        lfs_size_t n = min(size, lfs->cfg->cache_size - fc.size);
        uint8_t *dst = fc.buffer + fc.size;
        if (data) {
            memcpy(dst, data, n);
            data += n;
        } else if (sblock == kNull) {
            memset(dst, 0, n);
        } else {
            int err = bdRead(lfs, sblock, soff, dst, n);
            if (err) return err;
            soff += n;
        }
        fc.size += n;
        f->woff += n;
        size -= n;
        if (fc.size == lfs->cfg->cache_size) {
            int err = fileProgCache(lfs, f, false);
            if (err) return err;
        }
    }
    return 0;
}

// Starts block `index` of the new list; prev is block index-1 (already on
// flash). With ptrs the skip pointers are written, else the caller copies
// them from the block being replaced.
int fileNewBlock(lfs_t *lfs, lfs_file_t *f, lfs_size_t index, lfs_block_t prev, bool ptrs) {
    lfs_block_t nb;
    int err = alloc(lfs, nb);
    if (!err) err = bdErase(lfs, nb);
    if (err) return err;
    f->wblock = nb;
    f->windex = index;
    f->wprev = prev;
    f->woff = 0;
    f->cache.block = nb;
    f->cache.off = 0;
    f->cache.size = 0;
    f->flags |= kFWriting;
    if (index == 0 || !ptrs) return 0;
    lfs_block_t b = prev;
    const uint32_t skips = ctz32(index) + 1;
    for (uint32_t k = 0; k < skips; k++) {
        uint8_t pb[4];
        put32(pb, b);
        err = filePut(lfs, f, pb, kNull, 0, 4);
        if (err) return err;
        if (k + 1 < skips) {
            err = bdRead(lfs, b, 4 * k, pb, 4);
            if (err) return err;
            b = get32(pb);
            if (b >= lfs->cfg->block_count) return LFS_ERR_CORRUPT;
        }
    }
    return 0;
}

// Block and in-block offset of file offset pos in list ctz.
int ctzFind(lfs_t *lfs, const lfs_ctz_t &ctz, lfs_off_t pos, lfs_block_t &block, lfs_off_t &phys) {
    const lfs_size_t bs = lfs->cfg->block_size;
    if (pos >= ctz.size) return LFS_ERR_CORRUPT;
    lfs_size_t target = ctzIndex(bs, pos);
    lfs_size_t cur = ctzIndex(bs, ctz.size - 1);
    lfs_block_t b = ctz.head;
    while (cur > target) {
        uint32_t skip = min(ctz32(cur), log2floor(cur - target));
        uint8_t pb[4];
        int err = bdRead(lfs, b, 4 * skip, pb, 4);
        if (err) return err;
        b = get32(pb);
        if (b >= lfs->cfg->block_count) return LFS_ERR_CORRUPT;
        cur -= 1u << skip;
    }
    block = b;
    phys = ctzPtrs(target) + (pos - ctzStart(bs, target));
    return 0;
}

// Begins a new block list for writes at f->pos (<= size): the blocks before
// the one holding pos are shared, the head of that block is copied.
int fileBegin(lfs_t *lfs, lfs_file_t *f) {
    const lfs_size_t bs = lfs->cfg->block_size;
    const lfs_off_t p = f->pos;
    const lfs_size_t n = ctzIndex(bs, p);
    const lfs_size_t base = ctzStart(bs, n);
    lfs_block_t src = kNull;
    lfs_block_t prev = kNull;
    int err = 0;
    if (p > base) {
        lfs_off_t phys;
        err = ctzFind(lfs, f->ctz, p - 1, src, phys);
        if (!err && n > 0) {
            uint8_t pb[4];
            err = bdRead(lfs, src, 0, pb, 4);
            prev = get32(pb);
        }
    } else if (n > 0) {
        lfs_off_t phys;
        err = ctzFind(lfs, f->ctz, p - 1, prev, phys);
    }
    if (!err) err = fileNewBlock(lfs, f, n, prev, src == kNull);
    if (!err && src != kNull) err = filePut(lfs, f, nullptr, src, 0, ctzPtrs(n) + (p - base));
    f->wstart = p;
    return err;
}

// Writes at f->pos into the list being built; data null writes zeros.
int fileWriteData(lfs_t *lfs, lfs_file_t *f, const uint8_t *data, lfs_size_t size) {
    const lfs_size_t bs = lfs->cfg->block_size;
    while (size > 0) {
        if (f->woff == bs) {
            int err = fileNewBlock(lfs, f, f->windex + 1, f->wblock, true);
            if (err) return err;
        }
        lfs_size_t n = min(size, bs - f->woff);
        int err = filePut(lfs, f, data, kNull, 0, n);
        if (err) return err;
        if (data) data += n;
        f->pos += n;
        size -= n;
    }
    return 0;
}

// Ends the writing state: carries over the old contents after the written
// range and programs the last partial page. The new list is then the
// file's (uncommitted) contents.
int fileFlush(lfs_t *lfs, lfs_file_t *f) {
    if (!(f->flags & kFWriting)) return 0;
    const lfs_size_t bs = lfs->cfg->block_size;
    lfs_size_t newsize = f->pos;
    for (lfs_off_t q = f->pos; q < f->ctz.size;) {
        if (f->woff == bs) {
            int err = fileNewBlock(lfs, f, f->windex + 1, f->wblock, true);
            if (err) return err;
        }
        lfs_block_t sb;
        lfs_off_t sp;
        int err = ctzFind(lfs, f->ctz, q, sb, sp);
        if (err) return err;
        lfs_size_t n = min(min(f->ctz.size - q, bs - sp), bs - f->woff);
        err = filePut(lfs, f, nullptr, sb, sp, n);
        if (err) return err;
        q += n;
        newsize = f->ctz.size;
    }
    int err = fileProgCache(lfs, f, true);
    if (err) return err;
    f->ctz.head = f->wblock;
    f->ctz.size = newsize;
    f->rindex = kNull;
    f->flags = (f->flags & ~kFWriting) | kFDirty;
    return 0;
}

int fileSync(lfs_t *lfs, lfs_file_t *f) {
    if (f->flags & kFErred) return f->err;
    allocAck(lfs);
    int err = fileFlush(lfs, f);
    if (err) return fileFail(f, err);
    if ((f->flags & kFDirty) && !(f->flags & kFOrphan)) {
        Entry e;
        err = getEntry(lfs, f->id, e);
        if (err == LFS_ERR_NOENT) {
            f->flags |= kFOrphan;
        } else if (err) {
            return fileFail(f, err);
        } else {
            // The name is copied flash to flash, so no name buffer is needed.
            err = commitEntry(lfs, f->id, e.parent, LFS_TYPE_REG, nullptr, e.namelen, f->ctz.head,
                              f->ctz.size, nullptr, lfs->pairs[e.pair].blocks[0], e.name);
            if (err) return fileFail(f, err);
            for (lfs_file_t *g = lfs->files; g; g = g->next) {
                if (g != f && g->id == f->id && !(g->flags & (kFWriting | kFDirty | kFOrphan))) {
                    g->ctz = f->ctz;
                    g->rindex = kNull;
                }
            }
        }
    }
    f->flags &= ~kFDirty;
    return 0;
}

lfs_soff_t fileSize(const lfs_file_t *f) {
    if ((f->flags & kFWriting) && f->pos > f->ctz.size) return static_cast<lfs_soff_t>(f->pos);
    return static_cast<lfs_soff_t>(f->ctz.size);
}

lfs_ssize_t fileWrite(lfs_t *lfs, lfs_file_t *f, const uint8_t *data, lfs_size_t size) {
    if (!writable(f)) return LFS_ERR_BADF;
    if (f->flags & kFErred) return f->err;
    if ((f->flags & LFS_O_APPEND) && !(f->flags & kFWriting)) f->pos = f->ctz.size;
    if (size == 0) return 0;
    if (static_cast<uint64_t>(f->pos) + size > lfs->file_max) return LFS_ERR_FBIG;
    allocAck(lfs);
    int err = 0;
    if (!(f->flags & kFWriting)) {
        if (f->pos > f->ctz.size) {
            const lfs_off_t target = f->pos;
            f->pos = f->ctz.size;
            err = fileBegin(lfs, f);
            if (!err) err = fileWriteData(lfs, f, nullptr, target - f->ctz.size);
        } else {
            err = fileBegin(lfs, f);
        }
    }
    if (!err) err = fileWriteData(lfs, f, data, size);
    if (err) return fileFail(f, err);
    return static_cast<lfs_ssize_t>(size);
}

lfs_ssize_t fileRead(lfs_t *lfs, lfs_file_t *f, uint8_t *data, lfs_size_t size) {
    if (!readable(f)) return LFS_ERR_BADF;
    if (f->flags & kFWriting) {
        allocAck(lfs);
        int err = fileFlush(lfs, f);
        if (err) return fileFail(f, err);
    }
    if (f->pos >= f->ctz.size) return 0;
    const lfs_size_t bs = lfs->cfg->block_size;
    lfs_size_t total = min(size, f->ctz.size - f->pos);
    for (lfs_size_t left = total; left > 0;) {
        lfs_size_t idx = ctzIndex(bs, f->pos);
        if (idx != f->rindex) {
            lfs_off_t phys;
            int err = ctzFind(lfs, f->ctz, f->pos, f->rblock, phys);
            if (err) return err;
            f->rindex = idx;
        }
        lfs_off_t phys = ctzPtrs(idx) + (f->pos - ctzStart(bs, idx));
        lfs_size_t n = min(left, bs - phys);
        int err = bdRead(lfs, f->rblock, phys, data, n);
        if (err) return err;
        data += n;
        f->pos += n;
        left -= n;
    }
    return static_cast<lfs_ssize_t>(total);
}

lfs_soff_t fileSeek(lfs_t *lfs, lfs_file_t *f, lfs_soff_t off, int whence) {
    int64_t base;
    switch (whence) {
    case LFS_SEEK_SET: base = 0; break;
    case LFS_SEEK_CUR: base = f->pos; break;
    case LFS_SEEK_END: base = fileSize(f); break;
    default: return LFS_ERR_INVAL;
    }
    int64_t np = base + off;
    if (np < 0 || np > static_cast<int64_t>(lfs->file_max)) return LFS_ERR_INVAL;
    if (static_cast<lfs_off_t>(np) != f->pos && (f->flags & kFWriting)) {
        allocAck(lfs);
        int err = fileFlush(lfs, f);
        if (err) return fileFail(f, err);
    }
    f->pos = static_cast<lfs_off_t>(np);
    return static_cast<lfs_soff_t>(np);
}

int fileTruncate(lfs_t *lfs, lfs_file_t *f, lfs_off_t size) {
    if (!writable(f)) return LFS_ERR_BADF;
    if (f->flags & kFErred) return f->err;
    if (size > lfs->file_max) return LFS_ERR_INVAL;
    const lfs_off_t oldpos = f->pos;
    const lfs_off_t cur = static_cast<lfs_off_t>(fileSize(f));
    if (size < cur) {
        allocAck(lfs);
        int err = fileFlush(lfs, f);
        if (err) return fileFail(f, err);
        if (size == 0) {
            f->ctz = lfs_ctz_t{kNull, 0};
        } else {
            lfs_off_t phys;
            lfs_block_t b;
            err = ctzFind(lfs, f->ctz, size - 1, b, phys);
            if (err) return fileFail(f, err);
            f->ctz = lfs_ctz_t{b, size};
        }
        f->rindex = kNull;
        f->flags |= kFDirty;
    } else if (size > cur) {
        lfs_soff_t r = fileSeek(lfs, f, 0, LFS_SEEK_END);
        if (r < 0) return r;
        const uint32_t saved = f->flags & LFS_O_APPEND;
        f->flags &= ~LFS_O_APPEND;
        // A gap written as zeros by seeking past the end and writing nothing
        // but zeros through the ordinary path.
        lfs_ssize_t w = 0;
        if (!(f->flags & kFWriting)) {
            allocAck(lfs);
            int err = fileBegin(lfs, f);
            if (err) w = fileFail(f, err);
        }
        if (w == 0) {
            int err = fileWriteData(lfs, f, nullptr, size - cur);
            if (err) w = fileFail(f, err);
        }
        f->flags |= saved;
        if (w < 0) return w;
    }
    lfs_soff_t r = fileSeek(lfs, f, static_cast<lfs_soff_t>(oldpos), LFS_SEEK_SET);
    return r < 0 ? r : 0;
}

int fileOpen(lfs_t *lfs, lfs_file_t *f, const char *path, int flags,
             const lfs_file_config *fcfg) {
    if (!f) return LFS_ERR_INVAL;
    if ((flags & LFS_O_RDWR) == 0) return LFS_ERR_INVAL;
    if (isOpenFile(lfs, f)) return LFS_ERR_INVAL;
    Lookup L;
    int err = lookup(lfs, path, L);
    if (err && !(err == LFS_ERR_NOENT && L.creatable && (flags & LFS_O_CREAT))) return err;
    if (!err) {
        if (L.e.kind == LFS_TYPE_DIR) return LFS_ERR_ISDIR;
        if ((flags & LFS_O_CREAT) && (flags & LFS_O_EXCL)) return LFS_ERR_EXIST;
        // A damaged list can still be replaced whole.
        const bool replacing = (flags & LFS_O_TRUNC) && (flags & LFS_O_WRONLY) == LFS_O_WRONLY;
        if (!replacing && !listFits(lfs, L.e.head, L.e.size)) return LFS_ERR_CORRUPT;
    }

    memset(f, 0, sizeof *f);
    f->flags = static_cast<uint32_t>(flags) & 0xffff;
    f->rindex = kNull;
    f->wblock = kNull;
    f->cfg = fcfg;
    if (fcfg && fcfg->buffer) {
        f->cache.buffer = static_cast<uint8_t *>(fcfg->buffer);
    } else {
        f->cache.buffer = static_cast<uint8_t *>(malloc(lfs->cfg->cache_size));
        if (!f->cache.buffer) return LFS_ERR_NOMEM;
        f->flags |= kFOwnBuf;
    }
    if (err) {
        uint16_t id;
        err = newId(lfs, id);
        if (!err) err = commitEntry(lfs, id, L.parent, LFS_TYPE_REG, L.name, L.namelen, kNull, 0);
        if (err) {
            if (f->flags & kFOwnBuf) free(f->cache.buffer);
            return err;
        }
        f->id = id;
        f->ctz = lfs_ctz_t{kNull, 0};
    } else {
        f->id = L.e.id;
        f->ctz = lfs_ctz_t{L.e.size ? L.e.head : kNull, L.e.size};
        if ((flags & LFS_O_TRUNC) && writable(f) && f->ctz.size > 0) {
            f->ctz = lfs_ctz_t{kNull, 0};
            f->flags |= kFDirty;
        }
    }
    f->next = lfs->files;
    lfs->files = f;
    return 0;
}

int fileClose(lfs_t *lfs, lfs_file_t *f) {
    int err = fileSync(lfs, f);
    for (lfs_file_t **p = &lfs->files; *p; p = &(*p)->next) {
        if (*p == f) {
            *p = f->next;
            break;
        }
    }
    if (f->flags & kFOwnBuf) free(f->cache.buffer);
    f->cache.buffer = nullptr;
    return err;
}

// ---- directories and names ----

bool dirOpen(lfs_t *lfs, const lfs_dir_t *dir) {
    for (lfs_dir_t *d = lfs->dirs; d; d = d->next) {
        if (d == dir) return true;
    }
    return false;
}

int fillInfo(lfs_t *lfs, const Entry &e, lfs_info *info) {
    memset(info, 0, sizeof *info);
    info->type = e.kind;
    info->size = e.kind == LFS_TYPE_REG ? e.size : 0;
    if (e.id == kRootId) {
        strcpy(info->name, "/");
        return 0;
    }
    return readName(lfs, e, info->name);
}

// Entries come in id order, which neither updates, compactions nor splits
// change (pairs hold increasing id ranges), so a listing that removes or
// rewrites entries as it goes sees each live entry once. Each call reads
// the pairs from the last reported id on until it finds the next one.
int dirRead(lfs_t *lfs, lfs_dir_t *dir, lfs_info *info) {
    if (dir->dots > 0) {
        memset(info, 0, sizeof *info);
        info->type = LFS_TYPE_DIR;
        strcpy(info->name, dir->dots == 2 ? "." : "..");
        dir->dots--;
        return 1;
    }
    if (dir->pos >= kMaxId) return 0;
    for (uint32_t i = pairOf(lfs, dir->pos + 1); i < lfs->npairs; i++) {
        const lfs_mpair_t &p = lfs->pairs[i];
        if (!mayHold(p, dir->id)) continue;
        uint32_t floor = dir->pos;
        for (;;) {
            // The smallest id above floor with an entry in this directory,
            // at its last such record; then whether a later record of the
            // id (a removal, a move elsewhere) ends it.
            Entry found{};
            Rec foundRec{};
            bool have = false;
            int err = walk(lfs, p, 4, [&](lfs_off_t off, const Rec &r) {
                if (!isEntry(r.type) || r.id <= floor || (have && r.id > found.id)) return 0;
                if (!inRange(lfs, i, r.id) || hidden(lfs, r.id)) return 0;
                Entry e;
                int err = readEntry(lfs, i, off, r, e);
                if (err) return err;
                if (e.parent != dir->id) return 0;
                found = e;
                foundRec = r;
                have = true;
                return 0;
            });
            if (err) return err < 0 ? err : LFS_ERR_CORRUPT;
            if (!have) break;
            int s = superseded(lfs, p, found.off, foundRec);
            if (s < 0) return s;
            if (s) {
                floor = found.id;
                continue;
            }
            dir->pos = found.id;
            err = fillInfo(lfs, found, info);
            return err ? err : 1;
        }
    }
    return 0;
}

int doMkdir(lfs_t *lfs, const char *path) {
    Lookup L;
    int err = lookup(lfs, path, L);
    if (!err) return LFS_ERR_EXIST;
    if (err != LFS_ERR_NOENT || !L.creatable) return err;
    uint16_t id;
    err = newId(lfs, id);
    if (err) return err;
    return commitEntry(lfs, id, L.parent, LFS_TYPE_DIR, L.name, L.namelen, kNull, 0);
}

int removeId(lfs_t *lfs, uint16_t id) {
    const NewRec del{kRecDelete, id, nullptr, 0, nullptr, 0};
    allocAck(lfs);
    const uint32_t i = pairOf(lfs, id);
    int err = treeCommit(lfs, i, &del, 1);
    if (err) return err;
    orphanFiles(lfs, id);
    // The removal stands; an empty pair left behind only costs a read.
    (void)dropIfEmpty(lfs, i);
    return 0;
}

int doRemove(lfs_t *lfs, const char *path) {
    Lookup L;
    int err = lookup(lfs, path, L);
    if (err) return err;
    if (L.e.id == kRootId) return LFS_ERR_INVAL;
    if (L.e.kind == LFS_TYPE_DIR) {
        int c = hasChildren(lfs, L.e.id);
        if (c < 0) return c;
        if (c) return LFS_ERR_NOTEMPTY;
    }
    return removeId(lfs, L.e.id);
}

int doRename(lfs_t *lfs, const char *oldpath, const char *newpath) {
    Lookup from;
    int err = lookup(lfs, oldpath, from);
    if (err) return err;
    if (from.e.id == kRootId) return LFS_ERR_INVAL;
    Lookup to;
    err = lookup(lfs, newpath, to);
    bool replace = false;
    uint16_t parent;
    const char *name;
    lfs_size_t namelen;
    if (!err) {
        if (to.e.id == from.e.id) return 0;
        if (to.e.id == kRootId) return LFS_ERR_INVAL;
        if (from.e.kind == LFS_TYPE_DIR && to.e.kind != LFS_TYPE_DIR) return LFS_ERR_NOTDIR;
        if (from.e.kind != LFS_TYPE_DIR && to.e.kind == LFS_TYPE_DIR) return LFS_ERR_ISDIR;
        if (to.e.kind == LFS_TYPE_DIR) {
            int c = hasChildren(lfs, to.e.id);
            if (c < 0) return c;
            if (c) return LFS_ERR_NOTEMPTY;
        }
        if (to.dotted) return LFS_ERR_INVAL;
        replace = true;
        parent = to.e.parent;
        name = to.name;
        namelen = to.namelen;
    } else if (err == LFS_ERR_NOENT && to.creatable) {
        parent = to.parent;
        name = to.name;
        namelen = to.namelen;
    } else {
        return err;
    }
    if (from.e.kind == LFS_TYPE_DIR) {
        // A directory cannot move below itself.
        uint16_t a = parent;
        for (uint32_t steps = 0; a != kRootId; steps++) {
            if (a == from.e.id) return LFS_ERR_INVAL;
            if (steps > kMaxId) return LFS_ERR_CORRUPT;
            Entry pe;
            err = getEntry(lfs, a, pe);
            if (err) return err == LFS_ERR_NOENT ? LFS_ERR_CORRUPT : err;
            a = pe.parent;
        }
    }
    const uint16_t victim = to.e.id;
    if (replace && pairOf(lfs, victim) != pairOf(lfs, from.e.id)) {
        // The victim lives in another pair. The renamed entry is committed
        // first, marked as replacing it: from then on the victim is hidden
        // (also after a cut, see settle), and its removal follows.
        err = commitEntry(lfs, from.e.id, parent, from.e.kind, name, namelen, from.e.head,
                          from.e.size, nullptr, kNull, 0, victim);
        if (err) return err;
        lfs->move = {true, from.e.id, victim};
        orphanFiles(lfs, victim);
        return settle(lfs);
    }
    err = commitEntry(lfs, from.e.id, parent, from.e.kind, name, namelen, from.e.head, from.e.size,
                      replace ? &victim : nullptr);
    if (err) return err;
    if (replace) orphanFiles(lfs, victim);
    return 0;
}

// ---- mount and format ----

int checkConfig(const lfs_config *c) {
    if (!c || !c->read || !c->prog || !c->erase) return LFS_ERR_INVAL;
    if (!c->read_size || !c->prog_size || !c->block_size || !c->cache_size || !c->lookahead_size) {
        return LFS_ERR_INVAL;
    }
    if (c->block_size % c->read_size || c->block_size % c->prog_size ||
        c->cache_size % c->read_size || c->cache_size % c->prog_size ||
        c->block_size % c->cache_size) {
        return LFS_ERR_INVAL;
    }
    if (c->block_size < 128 || c->block_count < 4) return LFS_ERR_INVAL;
    if (c->name_max > LFS_NAME_MAX || c->file_max > LFS_FILE_MAX) return LFS_ERR_INVAL;
    return 0;
}

void teardown(lfs_t *lfs) {
    if (lfs->owned & kOwnRead) free(lfs->rcache.buffer);
    if (lfs->owned & kOwnProg) free(lfs->pcache.buffer);
    if (lfs->owned & kOwnLook) free(lfs->free.buffer);
    resetPairs(lfs);
    lfs->owned = 0;
    lfs->mounted = false;
}

int setup(lfs_t *lfs, const lfs_config *c) {
    int err = checkConfig(c);
    if (err) return err;
    memset(lfs, 0, sizeof *lfs);
    resetPairs(lfs);
    lfs->cfg = c;
    lfs->rcache.block = kNull;
    lfs->pcache.block = kNull;
    lfs->rcache.buffer = static_cast<uint8_t *>(c->read_buffer);
    lfs->pcache.buffer = static_cast<uint8_t *>(c->prog_buffer);
    lfs->free.buffer = static_cast<uint8_t *>(c->lookahead_buffer);
    if (!lfs->rcache.buffer) {
        lfs->rcache.buffer = static_cast<uint8_t *>(malloc(c->cache_size));
        lfs->owned |= kOwnRead;
    }
    if (!lfs->pcache.buffer) {
        lfs->pcache.buffer = static_cast<uint8_t *>(malloc(c->cache_size));
        lfs->owned |= kOwnProg;
    }
    if (!lfs->free.buffer) {
        lfs->free.buffer = static_cast<uint8_t *>(malloc(c->lookahead_size));
        lfs->owned |= kOwnLook;
    }
    if (!lfs->rcache.buffer || !lfs->pcache.buffer || !lfs->free.buffer) {
        teardown(lfs);
        return LFS_ERR_NOMEM;
    }
    lfs->name_max = c->name_max ? c->name_max : LFS_NAME_MAX;
    lfs->file_max = c->file_max ? c->file_max : LFS_FILE_MAX;
    return 0;
}

int doFormat(lfs_t *lfs) {
    for (lfs_block_t b = 0; b < 4; b++) {
        int err = eraseMeta(lfs, b);
        if (err) return err;
    }
    uint8_t rb[4];
    put32(rb, 1);
    Writer w;
    wBegin(lfs, w, 2, 0);
    int err = wPut(lfs, w, rb, 0, 0, 4);
    if (!err) err = wEnd(lfs, w);
    if (!err) err = mirror(lfs, 2, 3, 0, w.off);
    if (err) return err;

    uint8_t sb[kSuperLen];
    superRecord(lfs, sb);
    uint8_t tb[8];
    put32(tb, 2);
    put32(tb + 4, 3);
    wBegin(lfs, w, 0, 0);
    err = wPut(lfs, w, rb, 0, 0, 4);
    if (!err) err = wRec(lfs, w, NewRec{kRecSuper, kIdSuper, sb, kSuperLen, nullptr, 0});
    if (!err) err = wRec(lfs, w, NewRec{kRecTree, kIdTree, tb, 8, nullptr, 0});
    if (!err) err = wEnd(lfs, w);
    if (!err) err = bdSync(lfs);
    if (!err) err = mirror(lfs, 0, 1, 0, w.off);
    return err;
}

// Reads the tree's chain of pairs into the table. Every pointer is checked
// against the geometry and every pair's first id must be above the one
// before, so a damaged chain ends instead of looping.
int fetchChain(lfs_t *lfs, lfs_block_t b0, lfs_block_t b1) {
    const lfs_config *c = lfs->cfg;
    uint32_t lo = 0;
    uint32_t maxId = kIdTree;
    uint32_t movePair = 0;
    for (;;) {
        if (b0 < 2 || b1 < 2 || b0 == b1 || b0 >= c->block_count || b1 >= c->block_count ||
            lfs->npairs >= c->block_count / 2) {
            return LFS_ERR_CORRUPT;
        }
        int err = ensurePairs(lfs, lfs->npairs + 1);
        if (err) return err;
        const uint32_t i = lfs->npairs;
        lfs_mpair_t &p = lfs->pairs[i];
        err = fetchPair(lfs, b0, b1, p);
        if (err) return err;
        p.lo = lo;
        p.parents = 0;
        lfs->npairs++;
        lfs_off_t tailOff = 0;
        err = walk(lfs, p, 4, [&](lfs_off_t off, const Rec &r) {
            if (r.type == kRecTail) {
                if (r.len != kTailLen || r.id != kIdTail) return int(LFS_ERR_CORRUPT);
                tailOff = off;
                return 0;
            }
            if (!isEntry(r.type) && r.type != kRecDelete) return int(LFS_ERR_CORRUPT);
            if (r.id > maxId) maxId = r.id;
            if (isEntry(r.type)) {
                uint8_t pb[2];
                const lfs_off_t at = off + kHdr + (r.type == kRecRepl ? kReplFixed : 0);
                int err = r.len >= kEntryFixed ? bdRead(lfs, p.blocks[0], at, pb, 2) : 0;
                if (err) return err;
                if (r.len >= kEntryFixed) p.parents |= parentBit(get16(pb));
            }
            if (r.type == kRecRepl && !lfs->move.pending) {
                Entry e;
                int err = readEntry(lfs, i, off, r, e);
                if (err) return err;
                int s = superseded(lfs, p, off, r);
                if (s < 0) return s;
                if (!s && e.victim != kRootId && e.victim != e.id) {
                    lfs->move = {true, e.id, e.victim};
                    movePair = i;
                }
            }
            return 0;
        });
        if (err) return err < 0 ? err : LFS_ERR_CORRUPT;
        if (!tailOff) break;
        uint8_t tb[kTailLen];
        err = bdRead(lfs, p.blocks[0], tailOff + kHdr, tb, kTailLen);
        if (err) return err;
        b0 = get32(tb);
        b1 = get32(tb + 4);
        if (b0 == kNull && b1 == kNull) break;
        const uint32_t next = get32(tb + 8);
        if (next <= lo || next > kMaxId) return LFS_ERR_CORRUPT;
        lo = next;
    }
    // Only a marker where its entry belongs counts (a stray one, from a
    // crafted image, must not remove anything).
    if (lfs->move.pending && !inRange(lfs, movePair, lfs->move.holder)) lfs->move.pending = false;
    lfs->next_id = maxId + 1;
    return 0;
}

int doMount(lfs_t *lfs) {
    const lfs_config *c = lfs->cfg;
    int err = fetchPair(lfs, 0, 1, lfs->anchor);
    if (err) return err;
    uint8_t sb[kSuperLen];
    uint8_t tb[8];
    bool haveSuper = false, haveTree = false;
    err = walk(lfs, lfs->anchor, 4, [&](lfs_off_t off, const Rec &r) {
        int err = 0;
        if (r.type == kRecSuper && r.len == kSuperLen) {
            err = bdRead(lfs, lfs->anchor.blocks[0], off + kHdr, sb, kSuperLen);
            haveSuper = true;
        } else if (r.type == kRecTree && r.len == 8) {
            err = bdRead(lfs, lfs->anchor.blocks[0], off + kHdr, tb, 8);
            haveTree = true;
        }
        return err;
    });
    if (err) return err < 0 ? err : LFS_ERR_CORRUPT;
    if (!haveSuper || !haveTree || memcmp(sb, kMagic, 8) != 0) return LFS_ERR_CORRUPT;
    const uint32_t version = get32(sb + 8);
    if ((version >> 16) != LFS_DISK_VERSION_MAJOR ||
        (version & 0xffff) > LFS_DISK_VERSION_MINOR) {
        return LFS_ERR_INVAL;
    }
    if (get32(sb + 12) != c->block_size || get32(sb + 16) != c->block_count) return LFS_ERR_INVAL;
    const uint32_t nameMax = get32(sb + 20), fileMax = get32(sb + 24);
    if (nameMax == 0 || nameMax > lfs->name_max || fileMax == 0 || fileMax > lfs->file_max) {
        return LFS_ERR_INVAL;
    }
    lfs->name_max = nameMax;
    lfs->file_max = fileMax;
    lfs->disk_minor = version & 0xffff;
    err = fetchChain(lfs, get32(tb), get32(tb + 4));
    if (err) return err;
    // Start the allocator somewhere different at every mount so that a
    // terminal that reboots often still spreads its writes.
    uint8_t seed[12];
    put32(seed, lfs->pairs[lfs->npairs - 1].rev);
    put32(seed + 4, lfs->pairs[lfs->npairs - 1].end);
    put32(seed + 8, lfs->anchor.rev);
    lfs->free.off = crc32(0xffffffffu, seed, sizeof seed) % c->block_count;
    lfs->free.size = 0;
    lfs->free.i = 0;
    allocAck(lfs);
    lfs->mounted = true;
    return 0;
}

// ---- locking around every call ----

int lockCfg(const lfs_config *c) { return c && c->lock ? devErr(c->lock(c)) : 0; }
void unlockCfg(const lfs_config *c) {
    if (c && c->unlock) (void)c->unlock(c);
}

template <typename F> auto locked(lfs_t *lfs, F &&fn) -> decltype(fn()) {
    if (!lfs || !lfs->mounted) return LFS_ERR_IO;
    const lfs_config *c = lfs->cfg;
    int err = lockCfg(c);
    if (err) return err;
    auto res = fn();
    unlockCfg(c);
    return res;
}

} // namespace

extern "C" {

int lfs_format(lfs_t *lfs, const struct lfs_config *config) {
    if (!lfs) return LFS_ERR_INVAL;
    int err = checkConfig(config);
    if (err) return err;
    err = lockCfg(config);
    if (err) return err;
    err = setup(lfs, config);
    if (!err) {
        err = doFormat(lfs);
        teardown(lfs);
    }
    unlockCfg(config);
    return err;
}

int lfs_mount(lfs_t *lfs, const struct lfs_config *config) {
    if (!lfs) return LFS_ERR_INVAL;
    int err = checkConfig(config);
    if (err) return err;
    err = lockCfg(config);
    if (err) return err;
    err = setup(lfs, config);
    if (!err) {
        err = doMount(lfs);
        if (err) teardown(lfs);
    }
    unlockCfg(config);
    return err;
}

int lfs_unmount(lfs_t *lfs) {
    return locked(lfs, [&] {
        teardown(lfs);
        lfs->files = nullptr;
        lfs->dirs = nullptr;
        return 0;
    });
}

int lfs_remove(lfs_t *lfs, const char *path) {
    return locked(lfs, [&] {
        int err = settle(lfs);
        return err ? err : doRemove(lfs, path);
    });
}

int lfs_rename(lfs_t *lfs, const char *oldpath, const char *newpath) {
    return locked(lfs, [&] {
        if (!oldpath || !newpath) return int(LFS_ERR_INVAL);
        int err = settle(lfs);
        return err ? err : doRename(lfs, oldpath, newpath);
    });
}

int lfs_stat(lfs_t *lfs, const char *path, struct lfs_info *info) {
    return locked(lfs, [&] {
        if (!info) return int(LFS_ERR_INVAL);
        Lookup L;
        int err = lookup(lfs, path, L);
        return err ? err : fillInfo(lfs, L.e, info);
    });
}

// Opening to write may commit (a create): a half-done rename is finished
// first. Reading never writes.
int openSettled(lfs_t *lfs, lfs_file_t *file, const char *path, int flags,
                const struct lfs_file_config *cfg) {
    if ((flags & LFS_O_WRONLY) == LFS_O_WRONLY) {
        int err = settle(lfs);
        if (err) return err;
    }
    return fileOpen(lfs, file, path, flags, cfg);
}

int lfs_file_open(lfs_t *lfs, lfs_file_t *file, const char *path, int flags) {
    return locked(lfs, [&] { return openSettled(lfs, file, path, flags, nullptr); });
}

int lfs_file_opencfg(lfs_t *lfs, lfs_file_t *file, const char *path, int flags,
                     const struct lfs_file_config *cfg) {
    return locked(lfs, [&] { return openSettled(lfs, file, path, flags, cfg); });
}

int lfs_file_close(lfs_t *lfs, lfs_file_t *file) {
    return locked(lfs, [&] {
        if (!isOpenFile(lfs, file)) return int(LFS_ERR_BADF);
        int err = writable(file) ? settle(lfs) : 0;
        if (err) {
            // The handle is released even on error.
            file->flags |= kFErred;
            file->err = err;
        }
        return fileClose(lfs, file);
    });
}

int lfs_file_sync(lfs_t *lfs, lfs_file_t *file) {
    return locked(lfs, [&] {
        if (!isOpenFile(lfs, file)) return int(LFS_ERR_BADF);
        int err = writable(file) ? settle(lfs) : 0;
        return err ? err : fileSync(lfs, file);
    });
}

lfs_ssize_t lfs_file_read(lfs_t *lfs, lfs_file_t *file, void *buffer, lfs_size_t size) {
    return locked(lfs, [&]() -> lfs_ssize_t {
        if (!isOpenFile(lfs, file)) return LFS_ERR_BADF;
        if (!buffer && size) return LFS_ERR_INVAL;
        return fileRead(lfs, file, static_cast<uint8_t *>(buffer), size);
    });
}

lfs_ssize_t lfs_file_write(lfs_t *lfs, lfs_file_t *file, const void *buffer, lfs_size_t size) {
    return locked(lfs, [&]() -> lfs_ssize_t {
        if (!isOpenFile(lfs, file)) return LFS_ERR_BADF;
        if (!buffer && size) return LFS_ERR_INVAL;
        return fileWrite(lfs, file, static_cast<const uint8_t *>(buffer), size);
    });
}

lfs_soff_t lfs_file_seek(lfs_t *lfs, lfs_file_t *file, lfs_soff_t off, int whence) {
    return locked(lfs, [&]() -> lfs_soff_t {
        if (!isOpenFile(lfs, file)) return LFS_ERR_BADF;
        return fileSeek(lfs, file, off, whence);
    });
}

int lfs_file_truncate(lfs_t *lfs, lfs_file_t *file, lfs_off_t size) {
    return locked(lfs, [&] {
        if (!isOpenFile(lfs, file)) return int(LFS_ERR_BADF);
        return fileTruncate(lfs, file, size);
    });
}

lfs_soff_t lfs_file_tell(lfs_t *lfs, lfs_file_t *file) {
    return locked(lfs, [&]() -> lfs_soff_t {
        if (!isOpenFile(lfs, file)) return LFS_ERR_BADF;
        return static_cast<lfs_soff_t>(file->pos);
    });
}

int lfs_file_rewind(lfs_t *lfs, lfs_file_t *file) {
    return locked(lfs, [&] {
        if (!isOpenFile(lfs, file)) return int(LFS_ERR_BADF);
        lfs_soff_t r = fileSeek(lfs, file, 0, LFS_SEEK_SET);
        return r < 0 ? int(r) : 0;
    });
}

lfs_soff_t lfs_file_size(lfs_t *lfs, lfs_file_t *file) {
    return locked(lfs, [&]() -> lfs_soff_t {
        if (!isOpenFile(lfs, file)) return LFS_ERR_BADF;
        return fileSize(file);
    });
}

int lfs_mkdir(lfs_t *lfs, const char *path) {
    return locked(lfs, [&] {
        int err = settle(lfs);
        return err ? err : doMkdir(lfs, path);
    });
}

int lfs_dir_open(lfs_t *lfs, lfs_dir_t *dir, const char *path) {
    return locked(lfs, [&] {
        if (!dir) return int(LFS_ERR_INVAL);
        if (dirOpen(lfs, dir)) return int(LFS_ERR_INVAL);
        Lookup L;
        int err = lookup(lfs, path, L);
        if (err) return err;
        if (L.e.kind != LFS_TYPE_DIR) return int(LFS_ERR_NOTDIR);
        dir->id = L.e.id;
        dir->dots = 2;
        dir->pos = 0;
        dir->next = lfs->dirs;
        lfs->dirs = dir;
        return 0;
    });
}

int lfs_dir_close(lfs_t *lfs, lfs_dir_t *dir) {
    return locked(lfs, [&] {
        for (lfs_dir_t **p = &lfs->dirs; *p; p = &(*p)->next) {
            if (*p == dir) {
                *p = dir->next;
                return 0;
            }
        }
        return int(LFS_ERR_BADF);
    });
}

int lfs_dir_read(lfs_t *lfs, lfs_dir_t *dir, struct lfs_info *info) {
    return locked(lfs, [&] {
        if (!dirOpen(lfs, dir)) return int(LFS_ERR_BADF);
        if (!info) return int(LFS_ERR_INVAL);
        return dirRead(lfs, dir, info);
    });
}

int lfs_dir_rewind(lfs_t *lfs, lfs_dir_t *dir) {
    return locked(lfs, [&] {
        if (!dirOpen(lfs, dir)) return int(LFS_ERR_BADF);
        dir->dots = 2;
        dir->pos = 0;
        return 0;
    });
}

lfs_ssize_t lfs_fs_size(lfs_t *lfs) {
    return locked(lfs, [&]() -> lfs_ssize_t {
        lfs_ssize_t count = 0;
        int err = traverse(lfs, [&](lfs_block_t) {
            count++;
            return 0;
        });
        return err ? err : count;
    });
}

int lfs_fs_traverse(lfs_t *lfs, int (*cb)(void *data, lfs_block_t block), void *data) {
    return locked(lfs, [&] {
        if (!cb) return int(LFS_ERR_INVAL);
        return traverse(lfs, [&](lfs_block_t b) { return cb(data, b); });
    });
}

} // extern "C"
