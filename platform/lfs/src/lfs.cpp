// Interim: every call reports an I/O error until the file system lands.
#include "lfs.h"

extern "C" {
int lfs_format(lfs_t *, const struct lfs_config *) { return LFS_ERR_IO; }
int lfs_mount(lfs_t *, const struct lfs_config *) { return LFS_ERR_IO; }
int lfs_unmount(lfs_t *) { return LFS_ERR_IO; }
int lfs_remove(lfs_t *, const char *) { return LFS_ERR_IO; }
int lfs_rename(lfs_t *, const char *, const char *) { return LFS_ERR_IO; }
int lfs_stat(lfs_t *, const char *, struct lfs_info *) { return LFS_ERR_IO; }
int lfs_file_open(lfs_t *, lfs_file_t *, const char *, int) { return LFS_ERR_IO; }
int lfs_file_opencfg(lfs_t *, lfs_file_t *, const char *, int, const struct lfs_file_config *) { return LFS_ERR_IO; }
int lfs_file_close(lfs_t *, lfs_file_t *) { return LFS_ERR_IO; }
int lfs_file_sync(lfs_t *, lfs_file_t *) { return LFS_ERR_IO; }
lfs_ssize_t lfs_file_read(lfs_t *, lfs_file_t *, void *, lfs_size_t) { return LFS_ERR_IO; }
lfs_ssize_t lfs_file_write(lfs_t *, lfs_file_t *, const void *, lfs_size_t) { return LFS_ERR_IO; }
lfs_soff_t lfs_file_seek(lfs_t *, lfs_file_t *, lfs_soff_t, int) { return LFS_ERR_IO; }
int lfs_file_truncate(lfs_t *, lfs_file_t *, lfs_off_t) { return LFS_ERR_IO; }
lfs_soff_t lfs_file_tell(lfs_t *, lfs_file_t *) { return LFS_ERR_IO; }
int lfs_file_rewind(lfs_t *, lfs_file_t *) { return LFS_ERR_IO; }
lfs_soff_t lfs_file_size(lfs_t *, lfs_file_t *) { return LFS_ERR_IO; }
int lfs_mkdir(lfs_t *, const char *) { return LFS_ERR_IO; }
int lfs_dir_open(lfs_t *, lfs_dir_t *, const char *) { return LFS_ERR_IO; }
int lfs_dir_close(lfs_t *, lfs_dir_t *) { return LFS_ERR_IO; }
int lfs_dir_read(lfs_t *, lfs_dir_t *, struct lfs_info *) { return LFS_ERR_IO; }
int lfs_dir_rewind(lfs_t *, lfs_dir_t *) { return LFS_ERR_IO; }
lfs_ssize_t lfs_fs_size(lfs_t *) { return LFS_ERR_IO; }
int lfs_fs_traverse(lfs_t *, int (*)(void *, lfs_block_t), void *) { return LFS_ERR_IO; }
}
