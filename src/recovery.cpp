#include "recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace quorvane {
namespace {

BridgeError marker_error(int error_number) {
    return BridgeError(BridgeErrorCode::Internal,
                       "Quorvane could not update its private recovery state.",
                       std::generic_category().message(error_number));
}

BridgeError marker_error(const std::error_code& error) {
    return BridgeError(BridgeErrorCode::Internal,
                       "Quorvane could not update its private recovery state.", error.message());
}

// Writes every byte, retrying after an interrupted write; a write that accepts nothing fails.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (written == 0) {
            return EIO;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

RecoveryMarker::RecoveryMarker(std::filesystem::path directory)
    : directory_(std::move(directory)) {}

bool RecoveryMarker::is_present() const {
    std::error_code error;
    return std::filesystem::is_regular_file(path(), error);
}

Result<void> RecoveryMarker::mark_required() const {
    std::error_code error;
    std::filesystem::create_directories(directory_, error);
    if (error) {
        return marker_error(error);
    }
    // The directory holds private state: nobody else may list or read it.
    if (::chmod(directory_.c_str(), 0700) != 0) {
        return marker_error(errno);
    }
    const std::filesystem::path temporary = temporary_path();
    FileDescriptor file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.get() < 0) {
        return marker_error(errno);
    }
    if (const int failure = write_all(file.get(), kContent); failure != 0) {
        return marker_error(failure);
    }
    if (::fsync(file.get()) != 0) {
        return marker_error(errno);
    }
    if (::rename(temporary.c_str(), path().c_str()) != 0) {
        return marker_error(errno);
    }
    return {};
}

Result<void> RecoveryMarker::clear() const {
    if (::unlink(path().c_str()) != 0 && errno != ENOENT) {
        return marker_error(errno);
    }
    return {};
}

}  // namespace quorvane
