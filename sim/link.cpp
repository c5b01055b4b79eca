/*
 * Keeps a symbolic link at a chosen path pointing at the simulator's current pseudo-terminal, and
 * allows one simulator per link. Claim first takes a lock, an abstract local socket named from a
 * hash of the link's absolute path. It then creates the link, or replaces one that points into
 * /dev/pts. Claim must come first because it sets path_; target_ and linked_ record the last
 * target placed, and Repoint and Release change the link only while it still points there.
 */
#include "sim/link.h"

#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

constexpr const char kPtsFolder[] = "/dev/pts/";

std::string ReadLink(const std::string& path) {
    char target[PATH_MAX];
    // readlink adds no terminating NUL, so the returned length bounds the string. Any failure,
    // including a missing link, gives empty text, which never equals a recorded target.
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    if (length < 0) {
        return {};
    }
    return std::string(target, static_cast<std::size_t>(length));
}

// The absolute form of `path`, its folder resolved (the link itself may not
// exist yet); empty when the folder does not exist.
std::string AbsolutePath(const std::string& path) {
    // For example, 'tty' uses folder '.', '/tty' uses '/', and 'run/tty' uses 'run'. Only the
    // folder is resolved, so a symbolic link at the final name is not followed.
    const std::size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    char resolved[PATH_MAX];
    if (realpath(folder.c_str(), resolved) == nullptr) {
        return {};
    }
    std::string absolute = resolved;
    if (absolute.back() != '/') {
        absolute += '/';
    }
    return absolute + name;
}

std::uint64_t Fnv1a(const std::string& text) {
    std::uint64_t hash = 0xCBF29CE484222325ULL;
    for (const char c : text) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
    }
    return hash;
}

std::string Describe(const struct stat& info) {
    if (S_ISREG(info.st_mode)) {
        return "a regular file";
    }
    if (S_ISDIR(info.st_mode)) {
        return "a directory";
    }
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) {
        return "a device node";
    }
    return "not a symbolic link";
}

}  // namespace

bool LinkGuard::Lock(const std::string& path, std::string* error) {
    const std::string absolute = AbsolutePath(path);
    if (absolute.empty()) {
        *error = "--link " + path + ": its folder does not exist (" + std::strerror(errno) +
                 "); create it or choose another path";
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    char name[sizeof address.sun_path];
    // Hashing the absolute path gives relative and absolute spellings of the same location one
    // lock name.
    std::snprintf(name, sizeof name, "vezivadu-sim-link-%016llx",
                  static_cast<unsigned long long>(Fnv1a(absolute)));
    // Abstract name: a leading NUL, then the text.
    std::memcpy(address.sun_path + 1, name, std::strlen(name));
    // sun_path[0] is already zero from the zero-initialised address. The length counts that NUL
    // and the text with no terminator, because an abstract name is exactly the bytes the length
    // covers.
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(name));
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("cannot make the link's lock: ") + std::strerror(errno);
        return false;
    }
    // An abstract name needs no file, and the kernel frees it when its last descriptor closes,
    // even if the process dies. The listen call lets a later simulator connect here to ask for the
    // holder's pid.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || listen(fd, 4) != 0) {
        const int why = errno;
        close(fd);
        if (why != EADDRINUSE) {
            *error = std::string("cannot make the link's lock: ") + std::strerror(why);
            return false;
        }
        // Ask the holder who it is, to name it in the message.
        std::string holder;
        const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ucred credentials{};
        socklen_t size = sizeof credentials;
        // The pid is added to the message only when connect and SO_PEERCRED both succeed;
        // otherwise the message leaves it out.
        if (probe >= 0 &&
            connect(probe, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
            getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
            holder = " (pid " + std::to_string(credentials.pid) + ")";
        }
        if (probe >= 0) {
            close(probe);
        }
        *error = "--link " + path + ": another simulator" + holder +
                 " already serves this link; stop it or choose another path";
        return false;
    }
    lock_ = fd;
    return true;
}

bool LinkGuard::PlaceLink(const std::string& target, bool announce, std::string* error) {
    struct stat info {};
    // lstat examines the link itself rather than its target, so a link to a vanished
    // pseudo-terminal is still found.
    if (lstat(path_.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            *error = "--link " + path_ + ": " + std::strerror(errno);
            return false;
        }
        if (symlink(target.c_str(), path_.c_str()) != 0) {
            *error = "--link " + path_ + ": cannot create the link: " + std::strerror(errno);
            return false;
        }
        return true;
    }
    if (!S_ISLNK(info.st_mode)) {
        *error = "--link " + path_ + " is " + Describe(info) +
                 ": refusing to replace it; choose a path where nothing exists";
        return false;
    }
    const std::string old = ReadLink(path_);
    // Only a link whose text starts with /dev/pts/ is replaced. Any other link, or one whose text
    // cannot be read, is refused.
    if (old.compare(0, sizeof kPtsFolder - 1, kPtsFolder) != 0) {
        *error = "--link " + path_ + " is a symbolic link to '" + old +
                 "', not one a simulator left (those point into /dev/pts): refusing to "
                 "replace it; choose another path";
        return false;
    }
    if (announce) {
        std::fprintf(stderr,
                     "vezivadu-sim: replacing the link %s an earlier simulator left (to %s)\n",
                     path_.c_str(), old.c_str());
    }
    // A new link beside it, renamed over it: never a moment without one.
    // symlink fails on anything already at the temporary name, which is
    // then left alone: only a link made here is ever removed.
    const std::string temporary = path_ + ".vezivadu-sim-" + std::to_string(getpid());
    if (symlink(target.c_str(), temporary.c_str()) != 0) {
        *error = "--link " + path_ + ": cannot make " + temporary +
                 " to replace the link: " + std::strerror(errno);
        return false;
    }
    // rename replaces the old link in one step. On failure, the temporary link made just above is
    // removed.
    if (rename(temporary.c_str(), path_.c_str()) != 0) {
        *error = "--link " + path_ + ": cannot replace the link: " + std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool LinkGuard::Claim(const std::string& path, const std::string& target, std::string* error) {
    path_ = path;
    if (!Lock(path, error)) {
        return false;
    }
    // On failure the lock is closed, so another simulator may claim the path.
    if (!PlaceLink(target, true, error)) {
        close(lock_);
        lock_ = -1;
        return false;
    }
    target_ = target;
    linked_ = true;
    return true;
}

bool LinkGuard::Repoint(const std::string& target, std::string* error) {
    if (!linked_) {
        // A guard that never placed a link, or has given it up, has nothing to move.
        return true;
    }
    if (ReadLink(path_) != target_) {
        *error = "--link " + path_ + " no longer points at " + target_ +
                 ": someone else changed it; leaving it alone";
        // With linked_ cleared, later Repoint and Release calls leave the path alone.
        linked_ = false;
        return false;
    }
    if (!PlaceLink(target, false, error)) {
        linked_ = false;
        return false;
    }
    target_ = target;
    return true;
}

void LinkGuard::Release() {
    // The link is removed only while it still points at the last target placed. Closing the lock
    // frees its abstract name.
    if (linked_ && ReadLink(path_) == target_) {
        unlink(path_.c_str());
    }
    linked_ = false;
    if (lock_ >= 0) {
        close(lock_);
        lock_ = -1;
    }
}

}  // namespace sim
