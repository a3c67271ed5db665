// The one way the library writes a file (key, certificate, request): a new
// file in the target's folder, filled, flushed and synced while it has no
// name yet (or, where the file system has no unnamed files, under a hidden
// temporary name), then renamed over the target and the folder synced. A
// power cut, a kill or a failure at any step leaves the old file, or none,
// at the path; never a part of either. A symlink at the path is replaced by
// the new file, never followed, unless it leads to a FIFO or a device.
// A FIFO or a device at the path (or a link to one) is written into, not
// replaced, where the rules of writer/nyrelcrypto_file_output.h allow it: in a folder
// others may add entries to, only the caller's own or the folder's owner's
// (the caller or root); another user's is replaced. A FIFO without a
// reader fails rather than waits.
#ifndef NYRELCRYPTO_FILE_WRITER_H
#define NYRELCRYPTO_FILE_WRITER_H

#include <cstdio>
#include <type_traits>

#include <sys/types.h>

namespace ny {

enum class FileMode {
    kOwnerOnly,  // exactly 0600, whatever the umask: private keys
    kUmasked,    // 0666 less the umask, as a plain fopen() would create it
};

// Fills the new file through |file|; true when everything was written.
using FileFiller = bool (*)(FILE *file, void *context);

// Writes a new file at |path| through |fill| and puts it in the place of
// whatever was there. A regular file replaced in a folder that only its
// owner (the writer or root) may add to hands its owner and group on to the
// new file where the writer may set them, and its mode unless the new file
// is a key (0600 always). Files that earlier writes of |path| left behind
// when they were killed are removed once the new file is in place: regular
// files of the caller's, mode 0600, under the writer's temporary names, on
// which no writer holds its lock. |fill|
// may be called a second time, on a fresh file, when the first could not
// be named. True when the new file is at |path| and synced.
// False when the folder is missing, |path| names a folder, the folder does
// not take new files, |fill| fails, or a write or sync fails; the new file
// is then removed and what was at |path| is left as it was. (A failed sync
// of the folder after the rename is reported too; the new file is then at
// |path| already.)
[[nodiscard]] bool replace_file(const char *path, FileMode mode, FileFiller fill, void *context);

// The same with a callable |fill| taking the FILE *.
template <typename Fill>
[[nodiscard]] bool replace_file(const char *path, FileMode mode, Fill &&fill) {
    using Callable = std::remove_reference_t<Fill>;
    FileFiller call = [](FILE *file, void *context) {
        return (*static_cast<Callable *>(context))(file);
    };
    return replace_file(path, mode, call, &fill);
}

// Which file an open stream or a path is, as the file system tells them.
struct FileId {
    dev_t dev;
    ino_t ino;
};

// The identity of the open |file|; false when it cannot be told.
[[nodiscard]] bool file_id_of(FILE *file, FileId *out_id);

// Whether |path|, following links, names the file |id|: also through a
// hard or symbolic link or another spelling of the same path.
[[nodiscard]] bool path_names(const char *path, const FileId &id);

}  // namespace ny

#endif  // NYRELCRYPTO_FILE_WRITER_H
