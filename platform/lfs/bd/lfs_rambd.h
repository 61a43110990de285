// RAM block device for the file system on the host: NOR flash rules
// (a page is programmed once between erases, erase sets 0xFF), operation
// counters for benchmarks, and power-cut injection for tests.
#pragma once

#include "lfs.h"

#include <cstdint>
#include <vector>

class RamBd {
public:
    struct Geometry {
        lfs_size_t read_size = 256;
        lfs_size_t prog_size = 256;
        lfs_size_t block_size = 4096;
        lfs_size_t block_count = 3072;
        int32_t block_cycles = 75000;
        lfs_size_t cache_size = 256;
        lfs_size_t lookahead_size = 64;
    };

    struct Counters {
        uint64_t reads = 0, progs = 0, erases = 0;
        uint64_t bytesRead = 0, bytesProgrammed = 0;
    };

    explicit RamBd(const Geometry &g);
    RamBd(const RamBd &) = delete;
    RamBd &operator=(const RamBd &) = delete;

    // Configuration wired to this device; buffers are owned by the device.
    const lfs_config &config() const { return cfg_; }
    const Geometry &geometry() const { return geo_; }

    std::vector<uint8_t> &data() { return mem_; }
    const Counters &counters() const { return count_; }
    void resetCounters() { count_ = Counters{}; }
    const std::vector<uint32_t> &eraseCounts() const { return wear_; }

    // Programs or reads that broke the device's rules (unaligned, out of
    // range, programming a page that is not erased). Must stay 0.
    uint64_t violations() const { return violations_; }

    // Power cut: the n-th program or erase from now (1-based) is left half
    // done and every later access fails with LFS_ERR_IO until restore().
    void cutAfter(uint64_t n) {
        cutAt_ = n;
        ops_ = 0;
        dead_ = false;
    }
    void restore() {
        cutAt_ = 0;
        dead_ = false;
    }
    bool dead() const { return dead_; }
    // Whether a cut erase clears the end of the block (keeping its start)
    // instead of its start.
    void setEraseCutKeepsHead(bool v) { eraseCutKeepsHead_ = v; }
    // Programs and erases since the last cutAfter().
    uint64_t ops() const { return ops_; }

private:
    static int read(const lfs_config *c, lfs_block_t b, lfs_off_t off, void *buf, lfs_size_t size);
    static int prog(const lfs_config *c, lfs_block_t b, lfs_off_t off, const void *buf,
                    lfs_size_t size);
    static int erase(const lfs_config *c, lfs_block_t b);
    static int sync(const lfs_config *c);
    bool cutNow();

    Geometry geo_;
    lfs_config cfg_{};
    std::vector<uint8_t> mem_;
    std::vector<uint8_t> rbuf_, pbuf_, lbuf_;
    std::vector<uint32_t> wear_;
    Counters count_;
    uint64_t violations_ = 0;
    uint64_t cutAt_ = 0, ops_ = 0;
    bool dead_ = false;
    bool eraseCutKeepsHead_ = false;
};
