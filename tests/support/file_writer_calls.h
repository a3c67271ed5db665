// The system calls of the file writer as the writer's tests see them: this
// program's own fsync, openat, linkat, renameat, flock and getrandom stand in
// for libc's, record what the writer does and fail on request.
#ifndef NY_TEST_FILE_WRITER_CALLS_H
#define NY_TEST_FILE_WRITER_CALLS_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace nytest {
namespace calls {

// While recording, each call is noted: "fsync file", "fsync folder",
// "link" (of a descriptor: "link fd", "link /proc"), "rename" (of a file on
// which another writer's flock() would have to wait: "rename locked").
void start_recording();
std::vector<std::string> stop_recording();

// The errno with which the next fsync of a regular file, or of a folder,
// fails; 0 for none. Each applies to every such call until reset.
extern int file_fsync_error;
extern int folder_fsync_error;

// Opening an unnamed file fails as on a file system that has none.
extern bool no_unnamed_files;
// The errno with which opening an unnamed file fails; 0 for none.
extern int unnamed_file_error;

// The errno with which naming a descriptor fails: itself (AT_EMPTY_PATH),
// or its link in /proc/self/fd; 0 for none.
extern int link_fd_error;
extern int link_proc_error;

// The next 8-byte getrandom() calls return these values, in order.
extern std::deque<uint64_t> random_values;

// Puts every override back as it was.
void reset();

}  // namespace calls
}  // namespace nytest

#endif  // NY_TEST_FILE_WRITER_CALLS_H
