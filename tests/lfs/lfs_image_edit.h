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

// Sets the size field of every committed entry record named `name` in any
// metadata log of the image (both copies of a pair); returns how many.
inline int setEntrySize(uint8_t *img, const Geometry &g, const std::string &name, uint32_t size) {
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
            if (type < 1 || type > 4) break;
            if (type == 1 && len >= 12 && blk[off + 8 + 3] == name.size() &&
                std::memcmp(blk + off + 8 + 12, name.data(), name.size()) == 0) {
                wr32(blk + off + 8 + 8, size);
                touched = true;
                changed++;
            }
            off += 8 + ((len + 3) & ~3u);
        }
    }
    return changed;
}

} // namespace lfs_image
