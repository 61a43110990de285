// Edits a raw volume image behind the file system's back, as a failing
// flash or a hostile user would: finds the entry records of a name in the
// metadata logs and rewrites fields with a fresh commit CRC, so that the
// damage passes the checks a flipped bit would not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace lfs_image {

inline uint32_t rd32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void wr32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
inline uint32_t crc32(uint32_t crc, const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc;
}

struct Geometry {
    size_t blockSize;
    size_t blockCount;
    size_t progSize;
};

// Calls edit(record payload, length) for every record of the given type in
// the committed logs of every block of the image (so both copies of each
// pair) and, where edit returns true, seals the commit with a fresh CRC.
// Returns how many records were edited.
template <typename F> int editRecords(uint8_t *img, const Geometry &g, uint8_t want, F &&edit) {
    int changed = 0;
    for (size_t b = 0; b < g.blockCount; b++) {
        uint8_t *blk = img + b * g.blockSize;
        size_t commit = 0, off = 4;
        bool touched = false;
        while (off + 8 <= g.blockSize) {
            const uint8_t type = blk[off];
            const uint32_t len = rd32(blk + off + 4);
            if (blk[off + 1] != 0 || len > g.blockSize || off + 8 + ((len + 3) & ~3u) > g.blockSize) break;
            if (type == 0x7E) {
                if (len != 4) break;
                const uint32_t crc = crc32(0xFFFFFFFFu, blk + commit, off + 8 - commit);
                if (touched) {
                    wr32(blk + off + 8, crc);
                    touched = false;
                } else if (rd32(blk + off + 8) != crc) {
                    break;
                }
                off = (off + 12 + g.progSize - 1) / g.progSize * g.progSize;
                commit = off;
                continue;
            }
            if (type < 1 || type > 6) break;
            if (type == want && edit(blk + off + 8, len)) {
                touched = true;
                changed++;
            }
            off += 8 + ((len + 3) & ~3u);
        }
    }
    return changed;
}

// Sets the size field of every committed entry record named `name` in any
// metadata log of the image (both copies of a pair); returns how many.
inline int setEntrySize(uint8_t *img, const Geometry &g, const std::string &name, uint32_t size) {
    auto edit = [&](uint8_t *p, uint32_t len, size_t skip) {
        if (len < skip + 12 || p[skip + 3] != name.size() ||
            std::memcmp(p + skip + 12, name.data(), name.size()) != 0) {
            return false;
        }
        wr32(p + skip + 8, size);
        return true;
    };
    // Plain entries, and entries that replace another (4 bytes more in front).
    return editRecords(img, g, 1, [&](uint8_t *p, uint32_t len) { return edit(p, len, 0); }) +
           editRecords(img, g, 6, [&](uint8_t *p, uint32_t len) { return edit(p, len, 4); });
}

// Sets the format version in the superblock records; returns how many.
inline int setDiskVersion(uint8_t *img, const Geometry &g, uint32_t version) {
    return editRecords(img, g, 3, [&](uint8_t *p, uint32_t len) {
        if (len != 28) return false;
        wr32(p + 8, version);
        return true;
    });
}

// The format version of the newest superblock record (0 if none).
inline uint32_t diskVersion(uint8_t *img, const Geometry &g) {
    uint32_t version = 0;
    editRecords(img, g, 3, [&](uint8_t *p, uint32_t len) {
        if (len == 28) version = rd32(p + 8) > version ? rd32(p + 8) : version;
        return false;
    });
    return version;
}

} // namespace lfs_image
