/*
 * Flash file system behind the littlefs API.
 *
 * A small copy-on-write file system for NOR flash and RAM block devices:
 * power-safe (every file keeps its old or its new contents across a power
 * cut at any program or erase, and the volume always mounts), wear
 * levelling, and RAM bounded by the buffers of the configuration plus one
 * cache per open file. The on-disk layout is our own (see README.md).
 *
 * All calls return 0 or a positive result on success and a negative
 * `enum lfs_error` code on failure. Every call takes the configuration's
 * lock hook (if set) for its whole duration, so one volume may be shared by
 * several tasks; a single lfs_file_t or lfs_dir_t must not be used by two
 * tasks at once.
 */
#ifndef LFS_H
#define LFS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Version of this API and of the on-disk format. */
#define LFS_VERSION 0x00020009
#define LFS_VERSION_MAJOR (0xffff & (LFS_VERSION >> 16))
#define LFS_VERSION_MINOR (0xffff & (LFS_VERSION >> 0))
#define LFS_DISK_VERSION 0x00020002
#define LFS_DISK_VERSION_MAJOR (0xffff & (LFS_DISK_VERSION >> 16))
#define LFS_DISK_VERSION_MINOR (0xffff & (LFS_DISK_VERSION >> 0))

typedef uint32_t lfs_size_t;
typedef uint32_t lfs_off_t;
typedef int32_t lfs_ssize_t;
typedef int32_t lfs_soff_t;
typedef uint32_t lfs_block_t;

/* Longest file name in bytes (without terminator). */
#ifndef LFS_NAME_MAX
#define LFS_NAME_MAX 255
#endif
/* Largest file in bytes. */
#ifndef LFS_FILE_MAX
#define LFS_FILE_MAX 2147483647
#endif
#ifndef LFS_ATTR_MAX
#define LFS_ATTR_MAX 1022
#endif

enum lfs_error {
    LFS_ERR_OK = 0,            /* no error */
    LFS_ERR_IO = -5,           /* error during device operation */
    LFS_ERR_CORRUPT = -84,     /* corrupted or missing volume */
    LFS_ERR_NOENT = -2,        /* no directory entry */
    LFS_ERR_EXIST = -17,       /* entry already exists */
    LFS_ERR_NOTDIR = -20,      /* entry is not a directory */
    LFS_ERR_ISDIR = -21,       /* entry is a directory */
    LFS_ERR_NOTEMPTY = -39,    /* directory is not empty */
    LFS_ERR_BADF = -9,         /* bad file number (or wrong open mode) */
    LFS_ERR_FBIG = -27,        /* file too large */
    LFS_ERR_INVAL = -22,       /* invalid parameter */
    LFS_ERR_NOSPC = -28,       /* no space left on the volume */
    LFS_ERR_NOMEM = -12,       /* no more memory available */
    LFS_ERR_NOATTR = -61,      /* no data/attribute available */
    LFS_ERR_NAMETOOLONG = -36, /* file name too long */
};

enum lfs_type {
    LFS_TYPE_REG = 0x001,
    LFS_TYPE_DIR = 0x002,
};

enum lfs_open_flags {
    LFS_O_RDONLY = 1,      /* open a file as read only */
    LFS_O_WRONLY = 2,      /* open a file as write only */
    LFS_O_RDWR = 3,        /* open a file as read and write */
    LFS_O_CREAT = 0x0100,  /* create the file if it does not exist */
    LFS_O_EXCL = 0x0200,   /* fail if the file already exists */
    LFS_O_TRUNC = 0x0400,  /* truncate the existing file to zero size */
    LFS_O_APPEND = 0x0800, /* move to the end of the file on every write */
};

enum lfs_whence_flags {
    LFS_SEEK_SET = 0, /* seek relative to an absolute position */
    LFS_SEEK_CUR = 1, /* seek relative to the current position */
    LFS_SEEK_END = 2, /* seek relative to the end of the file */
};

/* How the file system reaches its block device, and its buffers. */
struct lfs_config {
    /* Opaque user pointer handed to the callbacks. */
    void *context;

    /* Read a region of a block. Negative error codes go back to the caller. */
    int (*read)(const struct lfs_config *c, lfs_block_t block, lfs_off_t off, void *buffer,
                lfs_size_t size);
    /* Program a region of an erased block (size and off multiples of prog_size). */
    int (*prog)(const struct lfs_config *c, lfs_block_t block, lfs_off_t off, const void *buffer,
                lfs_size_t size);
    /* Erase a block; its contents read back as 0xFF afterwards (or are don't-care). */
    int (*erase)(const struct lfs_config *c, lfs_block_t block);
    /* Push all written data to the device. */
    int (*sync)(const struct lfs_config *c);
    /* Serialise calls on the volume; either may be null. */
    int (*lock)(const struct lfs_config *c);
    int (*unlock)(const struct lfs_config *c);

    lfs_size_t read_size;      /* smallest read; every read is a multiple of it */
    lfs_size_t prog_size;      /* smallest program; every program is a multiple of it */
    lfs_size_t block_size;     /* erase unit, a multiple of read_size and prog_size */
    lfs_size_t block_count;    /* number of blocks on the device */
    int32_t block_cycles;      /* erases of a metadata block before it moves; -1: never */
    lfs_size_t cache_size;     /* read/program cache, a multiple of both sizes, divides block_size */
    lfs_size_t lookahead_size; /* allocator window in bytes (8 blocks per byte), multiple of 8 */
    lfs_size_t compact_thresh; /* accepted for compatibility; 0 = default */

    void *read_buffer;      /* cache_size bytes, or null to allocate at mount */
    void *prog_buffer;      /* cache_size bytes, or null to allocate at mount */
    void *lookahead_buffer; /* lookahead_size bytes, or null to allocate at mount */

    lfs_size_t name_max;     /* 0 = LFS_NAME_MAX */
    lfs_size_t file_max;     /* 0 = LFS_FILE_MAX */
    lfs_size_t attr_max;     /* accepted for compatibility; 0 = LFS_ATTR_MAX */
    lfs_size_t metadata_max; /* accepted for compatibility; 0 = block_size */
    lfs_size_t inline_max;   /* accepted for compatibility; 0 = default */
};

/* One directory entry as reported by lfs_stat and lfs_dir_read. */
struct lfs_info {
    uint8_t type;                 /* LFS_TYPE_REG or LFS_TYPE_DIR */
    lfs_size_t size;              /* file size in bytes; 0 for directories */
    char name[LFS_NAME_MAX + 1];  /* NUL-terminated name */
};

/* Optional per-file settings for lfs_file_opencfg. */
struct lfs_file_config {
    void *buffer; /* cache_size bytes for the file's cache, or null to allocate */
};

/* ---- internal state; its fields are not part of the API ---- */
typedef struct lfs_cache {
    lfs_block_t block;
    lfs_off_t off;
    lfs_size_t size;
    uint8_t *buffer;
} lfs_cache_t;

typedef struct lfs_mpair {
    lfs_block_t blocks[2]; /* two copies of one log; blocks[0] is read */
    uint32_t rev;          /* revision of blocks[0] */
    lfs_off_t end;         /* end of the last valid commit in blocks[0] */
    bool erased;           /* both copies hold the same log and are erased after it */
    uint32_t lo;           /* tree pairs: first entry id the pair holds */
    uint32_t parents;      /* tree pairs: bit (id % 32) of every parent its entries may have */
} lfs_mpair_t;

typedef struct lfs_ctz {
    lfs_block_t head; /* last block of the file, or LFS_BLOCK_NULL */
    lfs_size_t size;
} lfs_ctz_t;

typedef struct lfs_file {
    struct lfs_file *next;
    uint16_t id;
    uint32_t flags;
    lfs_ctz_t ctz;       /* contents as of the last flush */
    lfs_off_t pos;
    /* writing state */
    lfs_block_t wblock;  /* block being filled */
    lfs_block_t wprev;   /* block before it in the list */
    lfs_size_t windex;   /* index of wblock in the list */
    lfs_off_t woff;      /* next byte in wblock */
    lfs_off_t wstart;    /* file offset where the rewrite started */
    lfs_block_t rblock;  /* last block found by a read, and its index */
    lfs_size_t rindex;
    int32_t err;         /* first failure of a write, reported by sync/close */
    lfs_cache_t cache;
    const struct lfs_file_config *cfg;
} lfs_file_t;

typedef struct lfs_dir {
    struct lfs_dir *next;
    uint16_t id;
    uint16_t dots;   /* "." and ".." still to report */
    uint32_t pos;    /* id of the last entry reported */
} lfs_dir_t;

typedef struct lfs {
    const struct lfs_config *cfg;
    lfs_cache_t rcache;
    lfs_cache_t pcache;
    lfs_mpair_t anchor;
    lfs_mpair_t *pairs;   /* the tree's pairs in chain order: pairs_inline, or malloc once more */
    lfs_mpair_t pairs_inline[2];
    uint32_t npairs;
    uint32_t pairs_cap;
    uint32_t disk_minor;  /* format minor version of the mounted volume */
    struct {
        bool pending;     /* a replacing rename left its victim to remove */
        uint16_t holder;  /* the renamed entry */
        uint16_t victim;  /* the replaced entry, hidden until removed */
    } move;
    uint32_t next_id;
    lfs_size_t name_max;
    lfs_size_t file_max;
    struct {
        lfs_block_t off;   /* first block of the window */
        lfs_block_t size;  /* blocks in the window */
        lfs_block_t i;     /* next block of the window to try */
        lfs_block_t ack;   /* blocks left to try before giving up */
        uint8_t *buffer;
    } free;
    lfs_file_t *files;
    lfs_dir_t *dirs;
    uint8_t owned; /* which buffers were allocated at mount */
    bool mounted;
} lfs_t;

/* ---- file system ---- */

/* Formats the device as an empty volume. The volume must not be mounted. */
int lfs_format(lfs_t *lfs, const struct lfs_config *config);

/* Mounts a volume. Returns LFS_ERR_CORRUPT if the device holds no volume
 * (blank or foreign contents), LFS_ERR_INVAL for a bad configuration. */
int lfs_mount(lfs_t *lfs, const struct lfs_config *config);

/* Unmounts the volume and frees what mount allocated. Open files are not
 * synced: close them first. */
int lfs_unmount(lfs_t *lfs);

/* ---- general operations ---- */

/* Removes a file or an empty directory (LFS_ERR_NOTEMPTY otherwise). */
int lfs_remove(lfs_t *lfs, const char *path);

/* Renames or moves a file or directory. An existing target is replaced in
 * the same atomic step (a directory target must be empty); a power cut
 * leaves either the old or the new names. */
int lfs_rename(lfs_t *lfs, const char *oldpath, const char *newpath);

/* Fills info for the entry at path. LFS_ERR_NOENT if there is none. */
int lfs_stat(lfs_t *lfs, const char *path, struct lfs_info *info);

/* ---- files ---- */

/* Opens a file with LFS_O_* flags. A file created with LFS_O_CREAT exists
 * (empty) from here on; contents written become visible at sync or close. */
int lfs_file_open(lfs_t *lfs, lfs_file_t *file, const char *path, int flags);

/* As lfs_file_open, with a caller-supplied cache buffer in cfg. */
int lfs_file_opencfg(lfs_t *lfs, lfs_file_t *file, const char *path, int flags,
                     const struct lfs_file_config *cfg);

/* Syncs and closes the file; the handle is released even on error. */
int lfs_file_close(lfs_t *lfs, lfs_file_t *file);

/* Makes everything written so far durable in one atomic step. */
int lfs_file_sync(lfs_t *lfs, lfs_file_t *file);

/* Reads up to size bytes; returns the number read (0 at the end). */
lfs_ssize_t lfs_file_read(lfs_t *lfs, lfs_file_t *file, void *buffer, lfs_size_t size);

/* Writes size bytes at the position (the end with LFS_O_APPEND); returns
 * size, or LFS_ERR_NOSPC / LFS_ERR_FBIG. A gap after a seek past the end
 * reads as zeros. After a failed write the file keeps its contents as of
 * the last sync, and later writes, sync and close report the failure. */
lfs_ssize_t lfs_file_write(lfs_t *lfs, lfs_file_t *file, const void *buffer, lfs_size_t size);

/* Moves the position; returns the new position or LFS_ERR_INVAL. */
lfs_soff_t lfs_file_seek(lfs_t *lfs, lfs_file_t *file, lfs_soff_t off, int whence);

/* Shrinks or extends (with zeros) the file to size bytes. */
int lfs_file_truncate(lfs_t *lfs, lfs_file_t *file, lfs_off_t size);

/* Returns the position. */
lfs_soff_t lfs_file_tell(lfs_t *lfs, lfs_file_t *file);

/* Moves the position to the start; returns 0. */
int lfs_file_rewind(lfs_t *lfs, lfs_file_t *file);

/* Returns the file's size including data not yet synced. */
lfs_soff_t lfs_file_size(lfs_t *lfs, lfs_file_t *file);

/* ---- directories ---- */

/* Creates a directory. LFS_ERR_EXIST if the path exists. */
int lfs_mkdir(lfs_t *lfs, const char *path);

/* Opens a directory for reading. */
int lfs_dir_open(lfs_t *lfs, lfs_dir_t *dir, const char *path);

/* Closes a directory. */
int lfs_dir_close(lfs_t *lfs, lfs_dir_t *dir);

/* Reads the next entry: returns 1 with info filled, 0 at the end. "." and
 * ".." come first, then the entries in the order they were created.
 * Removing, renaming or rewriting entries during a listing makes it neither
 * skip nor repeat the others. */
int lfs_dir_read(lfs_t *lfs, lfs_dir_t *dir, struct lfs_info *info);

/* Restarts the directory listing. */
int lfs_dir_rewind(lfs_t *lfs, lfs_dir_t *dir);

/* ---- volume ---- */

/* Returns the number of blocks in use, or a negative error code. */
lfs_ssize_t lfs_fs_size(lfs_t *lfs);

/* Calls cb for every block in use (a block may be reported more than
 * once); stops and returns cb's result if it is non-zero. */
int lfs_fs_traverse(lfs_t *lfs, int (*cb)(void *data, lfs_block_t block), void *data);

#ifdef __cplusplus
}
#endif

#endif
