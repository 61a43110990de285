/*
 * Emulates NOR flash in a byte vector and plugs it into the file system through static callbacks,
 * which find their device again through the context pointer. Reads, programs and erases are
 * bounds-checked before they touch memory. Programs and erases also pass through cutNow(), which
 * can stop one midway and set dead_; from then on all callbacks return LFS_ERR_IO until restore()
 * or cutAfter() clears it.
 */
#include "lfs_rambd.h"

#include <algorithm>
#include <cstring>

RamBd::RamBd(const Geometry &g)
    : geo_(g), mem_(size_t(g.block_size) * g.block_count, 0xff), rbuf_(g.cache_size),
      pbuf_(g.cache_size), lbuf_(g.lookahead_size), wear_(g.block_count, 0) {
    // cfg_ keeps this and pointers into the vectors below, so the object must stay in place and
    // the buffers must not be resized.
    cfg_.context = this;
    cfg_.read = &RamBd::read;
    cfg_.prog = &RamBd::prog;
    cfg_.erase = &RamBd::erase;
    cfg_.sync = &RamBd::sync;
    cfg_.read_size = g.read_size;
    cfg_.prog_size = g.prog_size;
    cfg_.block_size = g.block_size;
    cfg_.block_count = g.block_count;
    cfg_.block_cycles = g.block_cycles;
    cfg_.cache_size = g.cache_size;
    cfg_.lookahead_size = g.lookahead_size;
    cfg_.read_buffer = rbuf_.data();
    cfg_.prog_buffer = pbuf_.data();
    cfg_.lookahead_buffer = lbuf_.data();
}

// Called once per accepted program or erase, before memory changes. After cutAfter(1) the next one
// is cut; cutAt_ 0 disables cuts.
bool RamBd::cutNow() {
    ops_++;
    if (cutAt_ != 0 && ops_ == cutAt_) {
        dead_ = true;
        return true;
    }
    return false;
}

int RamBd::read(const lfs_config *c, lfs_block_t b, lfs_off_t off, void *buf, lfs_size_t size) {
    auto *d = static_cast<RamBd *>(c->context);
    if (d->dead_) return LFS_ERR_IO;
    if (b >= d->geo_.block_count || off % d->geo_.read_size || size % d->geo_.read_size ||
        off + size > d->geo_.block_size) {
        d->violations_++;
        return LFS_ERR_IO;
    }
    memcpy(buf, &d->mem_[size_t(b) * d->geo_.block_size + off], size);
    d->count_.reads++;
    d->count_.bytesRead += size;
    return 0;
}

int RamBd::prog(const lfs_config *c, lfs_block_t b, lfs_off_t off, const void *buf,
                lfs_size_t size) {
    auto *d = static_cast<RamBd *>(c->context);
    if (d->dead_) return LFS_ERR_IO;
    if (b >= d->geo_.block_count || off % d->geo_.prog_size || size % d->geo_.prog_size ||
        off + size > d->geo_.block_size) {
        d->violations_++;
        return LFS_ERR_IO;
    }
    uint8_t *dst = &d->mem_[size_t(b) * d->geo_.block_size + off];
    // Only counted: the program still goes ahead.
    if (std::any_of(dst, dst + size, [](uint8_t v) { return v != 0xff; })) d->violations_++;
    const auto *src = static_cast<const uint8_t *>(buf);
    lfs_size_t n = size;
    // A cut 256-byte program lands its first 129 bytes.
    if (d->cutNow()) n = size / 2 + 1;
    // NOR programming only clears bits.
    for (lfs_size_t i = 0; i < n; i++) dst[i] &= src[i];
    d->count_.progs++;
    d->count_.bytesProgrammed += size;
    return d->dead_ ? LFS_ERR_IO : 0;
}

int RamBd::erase(const lfs_config *c, lfs_block_t b) {
    auto *d = static_cast<RamBd *>(c->context);
    if (d->dead_) return LFS_ERR_IO;
    if (b >= d->geo_.block_count) {
        d->violations_++;
        return LFS_ERR_IO;
    }
    uint8_t *dst = &d->mem_[size_t(b) * d->geo_.block_size];
    lfs_size_t n = d->geo_.block_size;
    // A cut erase leaves one part erased and the rest as it was.
    if (d->cutNow()) {
        // For 4096-byte blocks 2053 bytes are erased; keeping the head shifts them to offsets 2043
        // to 4095.
        n = n / 2 + 5;
        if (d->eraseCutKeepsHead_) dst += d->geo_.block_size - n;
    }
    memset(dst, 0xff, n);
    d->wear_[b]++;
    d->count_.erases++;
    return d->dead_ ? LFS_ERR_IO : 0;
}

int RamBd::sync(const lfs_config *c) {
    auto *d = static_cast<RamBd *>(c->context);
    return d->dead_ ? LFS_ERR_IO : 0;
}
