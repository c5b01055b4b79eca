// The stable name (--link PATH) that points at the simulator's current
// pseudo-terminal. It is created only where nothing exists, or where an
// earlier simulator left a link into /dev/pts; anything else at PATH is
// refused and left as it is. A lock held for the simulator's lifetime (an
// abstract socket named after the absolute path: nothing on disk, released
// by the kernel even when the process is killed) keeps a second simulator
// off the same name. The link is removed when released, but only while it
// still points where this simulator put it.
#pragma once

#include <string>

namespace sim {

class LinkGuard {
  public:
    LinkGuard() = default;
    ~LinkGuard() { Release(); }
    LinkGuard(const LinkGuard&) = delete;
    LinkGuard& operator=(const LinkGuard&) = delete;

    // Makes `path` point at `target`. False with the reason in `error` when
    // the path is not ours to take (nothing is changed then).
    bool Claim(const std::string& path, const std::string& target, std::string* error);
    // Points the claimed link at a new target (after a hang-up), atomically.
    bool Repoint(const std::string& target, std::string* error);
    // Removes the link if it still points at our target; drops the lock.
    void Release();

    const std::string& Path() const { return path_; }

  private:
    bool Lock(const std::string& path, std::string* error);
    bool PlaceLink(const std::string& target, bool announce, std::string* error);

    std::string path_;
    std::string target_;
    int lock_ = -1;
    bool linked_ = false;
};

}  // namespace sim
