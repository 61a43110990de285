/*
 * Keeps a complete flash image in memory and runs littlefs on it through block callbacks, so a
 * host program can work on the board's volume without the board. Opening loads the image or starts
 * an erased one, and mounting or formatting must succeed before files are touched. Changes stay in
 * memory, marked block by block, until a save writes them to the image file. Provisioning goes
 * through the whole sequence for a new state directory. Failures come back as littlefs codes from
 * file operations and as a message from those on the host's files.
 */
#include "flashimg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json-c/json.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace flashimg {

std::string imagePath(const std::string &stateDir) { return stateDir + "/w25q.img"; }

// A missing file passes, and the caller decides whether that is acceptable. Anything else must be
// a regular file of exactly the given size that can be opened for reading and writing.
bool checkImageFile(const std::string &path, std::size_t size, std::string &error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        error = "cannot open image '" + path + "': " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "image '" + path + "' is not a regular file";
        return false;
    }
    if (static_cast<std::size_t>(st.st_size) != size) {
        error = "image '" + path + "' is " + std::to_string(st.st_size) + " bytes; expected " +
                std::to_string(size) + " bytes";
        return false;
    }
    // Opened only to test access: a read-only image is refused now and not at the save, after the
    // work is done. The flags neither create nor truncate.
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) {
        error = "cannot open image '" + path + "' for reading and writing: " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    return true;
}

bool saveStateFile(const std::string &path, const std::string &bytes, std::string &error) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    bool saved = f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose writes out what is still buffered, so a full disk may show up only here. It is called
    // before the earlier result is looked at, so the file is closed after a failed write too.
    if (f != nullptr) saved = std::fclose(f) == 0 && saved;
    if (!saved) error = "cannot save '" + path + "': " + std::strerror(errno);
    return saved;
}

std::string lfsErrorText(int err) {
    switch (err) {
    case LFS_ERR_IO: return "flash I/O error";
    case LFS_ERR_CORRUPT: return "corrupt data on volume A (damaged, or no file system at all)";
    case LFS_ERR_NOENT: return "no such file or directory";
    case LFS_ERR_EXIST: return "file exists";
    case LFS_ERR_NOTDIR: return "not a directory";
    case LFS_ERR_ISDIR: return "is a directory";
    case LFS_ERR_NOTEMPTY: return "directory not empty";
    case LFS_ERR_BADF: return "bad file handle";
    case LFS_ERR_FBIG: return "file too large";
    case LFS_ERR_INVAL: return "invalid argument";
    case LFS_ERR_NOSPC: return "no space left on volume A";
    case LFS_ERR_NOMEM: return "out of memory";
    case LFS_ERR_NAMETOOLONG: return "file name too long";
    default: return "file-system error " + std::to_string(err);
    }
}

std::unique_ptr<Image> Image::open(const std::string &stateDir, bool create, std::string &error) {
    std::unique_ptr<Image> img(new Image());
    img->path_ = imagePath(stateDir);
    // A short image is not erased flash and a long one is not ours to cut:
    // either is refused as it stands.
    if (!checkImageFile(img->path_, kImageSize, error)) return nullptr;
    int fd = ::open(img->path_.c_str(), O_RDONLY);
    // Only a missing file together with `create` goes on from here without a descriptor.
    if (fd < 0 && !(create && errno == ENOENT)) {
        error = "cannot open flash image '" + img->path_ + "': " + std::strerror(errno);
        return nullptr;
    }
    // Erased NOR flash reads as 0xFF, so a new image starts out as a blank chip.
    img->mem_.assign(kImageSize, 0xFF);
    if (fd >= 0) {
        std::size_t got = 0;
        while (got < kImageSize) {
            ssize_t n = ::read(fd, img->mem_.data() + got, kImageSize - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = "cannot read flash image '" + img->path_ + "': " + std::strerror(errno);
                ::close(fd);
                return nullptr;
            }
            // The size was right a moment ago, so an early end means that the file shrank in
            // between; the check below refuses it.
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        if (got != kImageSize) {
            error = "cannot read flash image '" + img->path_ + "': it ended early";
            return nullptr;
        }
        img->wholeFile_ = false;
    } else {
        // With no file on disk yet, the first save has to write the full image and not just the
        // marked blocks.
        img->wholeFile_ = true;
    }
    img->dirty_.assign(kBlockCount, false);

    lfs_config &c = img->cfg_;
    // The callbacks find the image through this pointer, so the object must stay at its address
    // while littlefs uses the configuration.
    c.context = img.get();
    c.read = &Image::bdRead;
    c.prog = &Image::bdProg;
    c.erase = &Image::bdErase;
    c.sync = &Image::bdSync;
    c.read_size = 256;
    c.prog_size = 256;
    c.block_size = kBlockSize;
    // littlefs sees this many blocks from the start of the image and cannot allocate beyond them,
    // which keeps it out of the raw USB disk.
    c.block_count = kBlockCount;
    c.block_cycles = 75000;
    c.cache_size = 256;
    c.lookahead_size = 64;
    c.read_buffer = img->rbuf_;
    c.prog_buffer = img->pbuf_;
    c.lookahead_buffer = img->lbuf_;
    return img;
}

// Unmounts but does not save: changes made since the last save() are dropped.
Image::~Image() {
    if (mounted_) lfs_unmount(&lfs_);
}

int Image::bdRead(const lfs_config *c, lfs_block_t b, lfs_off_t off, void *buf, lfs_size_t n) {
    auto *img = static_cast<Image *>(c->context);
    // Block b starts at b times the block size. With 4096-byte blocks, offset 256 in block 3 is
    // byte 12544.
    std::memcpy(buf, &img->mem_[std::size_t(b) * kBlockSize + off], n);
    return 0;
}

int Image::bdProg(const lfs_config *c, lfs_block_t b, lfs_off_t off, const void *buf,
                  lfs_size_t n) {
    auto *img = static_cast<Image *>(c->context);
    auto *dst = &img->mem_[std::size_t(b) * kBlockSize + off];
    const auto *src = static_cast<const std::uint8_t *>(buf);
    // For example, 0xF0 programmed with 0x3C becomes 0x30. A bit returns to 1 only through an
    // erase, as on the real chip.
    for (lfs_size_t i = 0; i < n; i++) dst[i] &= src[i]; // NOR: programming clears bits
    img->dirty_[b] = true;
    return 0;
}

int Image::bdErase(const lfs_config *c, lfs_block_t b) {
    auto *img = static_cast<Image *>(c->context);
    std::memset(&img->mem_[std::size_t(b) * kBlockSize], 0xFF, kBlockSize);
    // An erase counts as a change even if nothing is programmed afterwards, or the file would keep
    // the old contents.
    img->dirty_[b] = true;
    return 0;
}

// Nothing to flush, as the callbacks work on memory; save() is what reaches the disk.
int Image::bdSync(const lfs_config *) { return 0; }

int Image::mount() {
    // Mounting twice does no harm, so callers need not know whether format() has already done it.
    if (mounted_) return 0;
    int err = lfs_mount(&lfs_, &cfg_);
    mounted_ = err == 0;
    return err;
}

// Leaves the new volume mounted with its standard directories made. After the first error the
// remaining steps are skipped and that error is returned.
int Image::format() {
    if (mounted_) {
        lfs_unmount(&lfs_);
        mounted_ = false;
    }
    int err = lfs_format(&lfs_, &cfg_);
    if (!err) err = mount();
    for (const char *d : kFormatDirs) {
        if (!err) err = lfs_mkdir(&lfs_, d);
    }
    return err;
}

// If the open fails, `out` is left as it was; if a later read fails, it holds the part read so
// far.
int Image::readFile(const std::string &path, std::string &out) {
    lfs_file_t f;
    int err = lfs_file_open(&lfs_, &f, path.c_str(), LFS_O_RDONLY);
    if (err) return err;
    out.clear();
    char buf[4096];
    for (;;) {
        lfs_ssize_t n = lfs_file_read(&lfs_, &f, buf, sizeof buf);
        if (n < 0) {
            lfs_file_close(&lfs_, &f);
            return static_cast<int>(n);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return lfs_file_close(&lfs_, &f);
}

int Image::writeFile(const std::string &path, const std::string &data) {
    DirEntry e;
    int err = stat(path, e);
    if (err == 0 && e.dir) return LFS_ERR_ISDIR;
    if (err && err != LFS_ERR_NOENT) return err;
    // Written aside and renamed over the old file, so an interrupted copy
    // never leaves a half file under the name.
    // A short name beside the target: a suffix would make a name near the
    // length limit unusable.
    const std::size_t slash = path.find_last_of('/');
    // The slash stays with the directory: "/user.cfg" gives "/.flashfs-tmp", in the same directory
    // as the target.
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string tmp = dir + ".flashfs-tmp";
    if (tmp == path) tmp += "2";
    lfs_file_t f;
    err = lfs_file_open(&lfs_, &f, tmp.c_str(), LFS_O_WRONLY | LFS_O_CREAT | LFS_O_TRUNC);
    if (err) return err;
    lfs_ssize_t n = lfs_file_write(&lfs_, &f, data.data(), static_cast<lfs_size_t>(data.size()));
    // The file is closed even after a failed write, since littlefs keeps open files in a list that
    // must not point at a dead local. Closing also flushes, so it can fail by itself; a write
    // error takes precedence.
    err = lfs_file_close(&lfs_, &f);
    if (n < 0) err = static_cast<int>(n);
    if (!err) err = lfs_rename(&lfs_, tmp.c_str(), path.c_str());
    // Clears away the temporary file and keeps the first error as the result.
    if (err) lfs_remove(&lfs_, tmp.c_str());
    return err;
}

int Image::remove(const std::string &path) { return lfs_remove(&lfs_, path.c_str()); }

int Image::stat(const std::string &path, DirEntry &out) {
    lfs_info info;
    int err = lfs_stat(&lfs_, path.c_str(), &info);
    if (err) return err;
    out = DirEntry{info.type == LFS_TYPE_DIR, info.size, info.name};
    return 0;
}

int Image::list(const std::string &path, std::vector<DirEntry> &out) {
    lfs_dir_t d;
    int err = lfs_dir_open(&lfs_, &d, path.c_str());
    if (err) return err;
    out.clear();
    lfs_info info;
    int r;
    while ((r = lfs_dir_read(&lfs_, &d, &info)) > 0) {
        // littlefs lists the directory itself and its parent as entries; callers get only real
        // contents.
        if (std::strcmp(info.name, ".") == 0 || std::strcmp(info.name, "..") == 0) continue;
        out.push_back(DirEntry{info.type == LFS_TYPE_DIR, info.size, info.name});
    }
    lfs_dir_close(&lfs_, &d);
    return r < 0 ? r : 0;
}

bool Image::save(std::string &error) {
    // There is no O_TRUNC here, because blocks that are not written below must keep their bytes in
    // the file.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) {
        error = "cannot write flash image '" + path_ + "': " + std::strerror(errno);
        return false;
    }
    auto writeAt = [&](std::size_t off, std::size_t n) {
        while (n > 0) {
            ssize_t w = ::pwrite(fd, mem_.data() + off, n, static_cast<off_t>(off));
            if (w < 0 && errno == EINTR) continue;
            // A write of zero bytes counts as a failure, or the loop would never end.
            if (w <= 0) return false;
            off += static_cast<std::size_t>(w);
            n -= static_cast<std::size_t>(w);
        }
        return true;
    };
    bool ok = true;
    if (wholeFile_) {
        ok = writeAt(0, kImageSize);
    } else {
        // Only volume A's changed blocks: the rest of the flash (the raw USB
        // disk) is left exactly as it was.
        for (std::size_t b = 0; b < kBlockCount && ok; b++) {
            if (dirty_[b]) ok = writeAt(b * kBlockSize, kBlockSize);
        }
    }
    if (ok) ok = ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        error = "cannot write flash image '" + path_ + "': " + std::strerror(errno);
        return false;
    }
    // The marks are cleared only after a successful sync, so a failed save can be repeated and
    // writes the same blocks again.
    wholeFile_ = false;
    dirty_.assign(kBlockCount, false);
    return true;
}

// The configuration is checked before anything is created, and an existing image is never
// replaced. The parsed object serves only as a check; the text is stored as given.
bool provisionStateDir(const std::string &stateDir, const std::string &deviceCfgText,
                       std::string &error) {
    json_tokener *tok = json_tokener_new();
    json_object *obj = tok ? json_tokener_parse_ex(tok, deviceCfgText.c_str(),
                                                   static_cast<int>(deviceCfgText.size()))
                           : nullptr;
    bool parsed = tok && json_tokener_get_error(tok) == json_tokener_success && obj &&
                  json_object_is_type(obj, json_type_object);
    // Only white space may follow the object.
    if (parsed) {
        // The parser stops at the end of the object, so the rest is checked here: {"a":1} followed
        // by a newline passes, followed by x it does not.
        const size_t end = json_tokener_get_parse_end(tok);
        parsed = deviceCfgText.find_first_not_of(" \t\r\n", end) == std::string::npos;
    }
    if (obj) json_object_put(obj);
    if (tok) json_tokener_free(tok);
    if (!parsed) {
        error = "device configuration is not a JSON object";
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(stateDir, ec);
    if (ec) {
        error = "cannot make state directory '" + stateDir + "': " + ec.message();
        return false;
    }
    if (std::filesystem::exists(imagePath(stateDir), ec)) {
        error = "flash image '" + imagePath(stateDir) + "' already exists";
        return false;
    }
    auto img = Image::open(stateDir, true, error);
    if (!img) return false;
    // format() leaves the volume mounted, so the files can be written straight away. If a step
    // fails, save() is not reached and no image file appears.
    int err = img->format();
    if (!err) err = img->writeFile("/device.cfg", deviceCfgText);
    if (!err) err = img->writeFile("/device.fac", deviceCfgText);
    if (err) {
        error = "cannot write volume A: " + lfsErrorText(err);
        return false;
    }
    return img->save(error);
}

} // namespace flashimg
