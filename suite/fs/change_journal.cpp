#include "fs/change_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "std/error.h"
#include "std/io_seam.h"
#include "std/trace.h"
#include "std/unique_fd.h"

namespace ZRSTD {
namespace {

// Every change of a name, of data or of metadata, on files and folders.
// FAN_CLOSE_WRITE also names a file written through a mapping made from a
// descriptor opened for writing once that descriptor is closed.
constexpr std::uint64_t kEvents = FAN_MODIFY | FAN_ATTRIB | FAN_CLOSE_WRITE | FAN_CREATE | FAN_DELETE |
                                  FAN_MOVED_FROM | FAN_MOVED_TO | FAN_DELETE_SELF | FAN_MOVE_SELF | FAN_ONDIR |
                                  FAN_EVENT_ON_CHILD;

bool IsUnder(const std::string& path, const std::string& root) {
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
           (root == "/" || path[root.size()] == '/');
}

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// A file handle as the kernel gave it, with its header.
std::string HandleBytes(const struct file_handle* handle) {
    return std::string(reinterpret_cast<const char*>(handle), sizeof(struct file_handle) + handle->handle_bytes);
}

// The query of a process's mappings by address (PROCMAP_QUERY, Linux 6.11),
// not in every linux/fs.h yet.
struct ProcmapQuery {
    std::uint64_t size, queryFlags, queryAddr, vmaStart, vmaEnd, vmaFlags, vmaPageSize, vmaOffset, inode;
    std::uint32_t devMajor, devMinor, vmaNameSize, buildIdSize;
    std::uint64_t vmaNameAddr, buildIdAddr;
};
constexpr unsigned long kProcmapQuery = _IOWR('f', 17, ProcmapQuery);
constexpr std::uint64_t kVmaWritable = 0x02, kVmaShared = 0x08, kCoveringOrNext = 0x10, kFileBacked = 0x20;

// The same from the text of the maps file, for older kernels.
void AddMappingsFromText(int maps, dev_t dev, std::set<ino_t>& inodes) {
    std::string text;
    char buffer[16 * 1024];
    for (ssize_t n; (n = ::pread(maps, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // address perms offset dev inode path
        char perms[8] = {};
        unsigned major = 0, minor = 0;
        unsigned long inode = 0;
        if (std::sscanf(line.c_str(), "%*x-%*x %7s %*x %x:%x %lu", perms, &major, &minor, &inode) == 4 &&
            perms[1] == 'w' && perms[3] == 's' && inode != 0 && ::makedev(major, minor) == dev)
            inodes.insert(static_cast<ino_t>(inode));
    }
}

// Adds the inodes of the device `dev` that some process maps shared and
// writable: writes through such a mapping reach the file without an event.
// False when /proc cannot be read.
bool AddSharedWritableMappings(dev_t dev, std::set<ino_t>& inodes) {
    UniqueFd procFd{::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    DIR* proc = procFd ? ::fdopendir(procFd.Release()) : nullptr;
    if (!proc) return false;
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        UniqueFd maps{::open((std::string("/proc/") + entry->d_name + "/maps").c_str(), O_RDONLY | O_CLOEXEC)};
        if (!maps) continue;  // ended meanwhile
        // Only the matching mappings, one call each, without their text.
        ProcmapQuery query{};
        query.size = sizeof query;
        for (;;) {
            query.queryFlags = kCoveringOrNext | kFileBacked | kVmaShared | kVmaWritable;
            query.vmaNameSize = query.buildIdSize = 0;
            if (::ioctl(maps.Get(), kProcmapQuery, &query) != 0) {
                if (errno == ENOTTY || errno == EINVAL) AddMappingsFromText(maps.Get(), dev, inodes);
                break;  // ENOENT: no more; ESRCH: no memory of its own, or ended
            }
            if (::makedev(query.devMajor, query.devMinor) == dev) inodes.insert(static_cast<ino_t>(query.inode));
            query.queryAddr = query.vmaEnd;
        }
    }
    ::closedir(proc);
    return true;
}

}  // namespace

struct ChangeJournal::State {
    // A folder some event named, by its handle.
    struct Folder {
        std::string handle;
        bool relevant = false;  // below a root, a root, or above one
        bool all = false;
        std::map<std::string, bool> names;
    };

    std::vector<std::string> roots;  // as given
    std::vector<std::string> real;   // their real paths at the start ("" missing)
    dev_t device = 0;
    UniqueFd fan, mount, stop;
    std::string why;  // set: the journal cannot tell
    std::unordered_map<std::string, Folder> folders;
    std::set<ino_t> inodes;  // files whose links changed
    std::set<ino_t> mapped;  // files mapped shared and writable
    bool scanned = false;    // the mappings were read at the start
    std::thread reader;

    // The current path of the folder with `handle`; empty when it is gone.
    // Any other failure leaves the journal unable to tell.
    std::string Resolve(const std::string& handle) {
        std::string copy = handle;  // open_by_handle_at takes it writable
        UniqueFd fd{::open_by_handle_at(mount.Get(), reinterpret_cast<struct file_handle*>(copy.data()),
                                        O_PATH | O_DIRECTORY | O_CLOEXEC)};
        struct stat st {};
        if (!fd) {
            if (errno != ESTALE && errno != ENOENT) Doubt("opening a folder by its handle", errno);
            return "";
        }
        if (::fstat(fd.Get(), &st) != 0) {
            Doubt("a folder opened by its handle", errno);
            return "";
        }
        if (st.st_nlink == 0) return "";  // removed; still open somewhere
        char link[64], path[PATH_MAX];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd.Get());
        const ssize_t n = ::readlink(link, path, sizeof path);
        if (n <= 0 || n >= static_cast<ssize_t>(sizeof path)) {
            Doubt("the path of a folder opened by its handle", n < 0 ? errno : ENAMETOOLONG);
            return "";
        }
        return std::string(path, static_cast<std::size_t>(n));
    }

    void Doubt(const char* what, int err) {
        if (why.empty()) why = std::string(what) + ": " + std::strerror(err);
    }

    bool Relevant(const std::string& path) const {
        if (path.empty()) return false;
        for (const std::string& root : real)
            if (!root.empty() && (path == root || IsUnder(path, root) || IsUnder(root, path))) return true;
        return false;
    }

    void FolderEvent(const struct file_handle* handle, const std::string& name, std::uint64_t mask) {
        const std::string key = HandleBytes(handle);
        auto [it, fresh] = folders.try_emplace(key);
        Folder& folder = it->second;
        if (fresh) {
            // Judged once: a folder that comes from elsewhere later arrives
            // by an event of a folder that counts, and is compared whole.
            folder.handle = key;
            folder.relevant = Relevant(Resolve(key));
        }
        if (!folder.relevant) return;
        if (name.empty()) folder.all = true;
        else if (name != ".") folder.names[name] |= (mask & (FAN_CREATE | FAN_MOVED_TO)) != 0;
    }

    // An event that names only a file (its links changed): its inode, for
    // whatever names the tree has for it.
    void FileEvent(const struct file_handle* handle, std::uint64_t mask) {
        std::string copy = HandleBytes(handle);
        UniqueFd fd{::open_by_handle_at(mount.Get(), reinterpret_cast<struct file_handle*>(copy.data()),
                                        O_PATH | O_CLOEXEC)};
        struct stat st {};
        if (fd && ::fstat(fd.Get(), &st) == 0) inodes.insert(st.st_ino);
        // A file that is gone lost its names by events of their folders.
        else if (!fd && errno != ESTALE && errno != ENOENT)
            Doubt(fmt::format("opening a file by its handle (event {:#x})", mask).c_str(), errno);
    }

    // Reads what the kernel queued, until it has nothing more.
    void Drain() {
        alignas(struct fanotify_event_metadata) char buffer[64 * 1024];
        for (;;) {
            ssize_t n = ::read(fan.Get(), buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN) Doubt("reading the journal", errno);
                return;
            }
            if (n == 0) return;
            // Events with names have lengths of any multiple of four: the
            // next one may start misaligned, so each is read from a copy.
            alignas(struct fanotify_event_metadata) char one[4096];
            for (std::size_t at = 0; at + sizeof(struct fanotify_event_metadata) <= static_cast<std::size_t>(n);) {
                struct fanotify_event_metadata event;
                std::memcpy(&event, buffer + at, sizeof event);
                if (event.event_len < sizeof event || at + event.event_len > static_cast<std::size_t>(n)) break;
                if (event.fd >= 0) ::close(event.fd);
                if (event.mask & FAN_Q_OVERFLOW) {
                    if (why.empty()) why = "the kernel's queue of events overflowed";
                } else if (event.event_len > sizeof one) {
                    Doubt("an event longer than the journal reads", EOVERFLOW);
                } else {
                    std::memcpy(one, buffer + at, event.event_len);
                    Event(*reinterpret_cast<const struct fanotify_event_metadata*>(one));
                }
                at += event.event_len;
            }
        }
    }

    void Event(const struct fanotify_event_metadata& event) {
        const char* at = reinterpret_cast<const char*>(&event) + event.metadata_len;
        const char* end = reinterpret_cast<const char*>(&event) + event.event_len;
        const struct file_handle* object = nullptr;
        bool named = false;
        while (at + sizeof(struct fanotify_event_info_header) <= end) {
            const auto* header = reinterpret_cast<const struct fanotify_event_info_header*>(at);
            if (header->len == 0) break;
            const auto* info = reinterpret_cast<const struct fanotify_event_info_fid*>(at);
            const auto* handle = reinterpret_cast<const struct file_handle*>(info->handle);
            if (header->info_type == FAN_EVENT_INFO_TYPE_DFID_NAME) {
                FolderEvent(handle, reinterpret_cast<const char*>(handle->f_handle) + handle->handle_bytes, event.mask);
                named = true;
            } else if (header->info_type == FAN_EVENT_INFO_TYPE_DFID) {
                FolderEvent(handle, "", event.mask);
                named = true;
            } else if (header->info_type == FAN_EVENT_INFO_TYPE_FID) {
                object = handle;
            }
            at += header->len;
        }
        if (named || !object) return;
        if (event.mask & FAN_ONDIR) FolderEvent(object, "", event.mask);
        // A file gone or renamed: the events of its folders name it.
        else if (!(event.mask & (FAN_DELETE_SELF | FAN_MOVE_SELF))) FileEvent(object, event.mask);
    }

    void Read() {
        struct pollfd fds[2] = {{fan.Get(), POLLIN, 0}, {stop.Get(), POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                Doubt("waiting for the journal", errno);
                return;
            }
            if (fds[1].revents) return;  // Collect drains the rest
            try {
                CheckIo(IoOp::kJournal, "change journal");
            } catch (const ZRSTD::Error&) {
                why = "the journal could not be read";
                return;
            }
            Drain();
        }
    }

    void Start() {
        // A root missing now is compared whole; the others are watched.
        std::string any;
        for (const std::string& root : roots) {
            real.push_back(RealPath(root));
            if (any.empty()) any = real.back();
        }
        struct stat st {};
        if (any.empty() || ::stat(any.c_str(), &st) != 0) {
            why = "no folder exists";
            return;
        }
        device = st.st_dev;
        // The mark sees one file system: a root on another one is compared whole.
        for (std::string& root : real)
            if (!root.empty() && (::stat(root.c_str(), &st) != 0 || st.st_dev != device)) root.clear();
        // Whether or not the journal can run: its end reads them again.
        scanned = AddSharedWritableMappings(device, mapped);
        fan.Reset(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME | FAN_REPORT_FID,
                                  O_RDONLY | O_CLOEXEC | O_LARGEFILE));
        if (!fan) {
            why = std::string("fanotify: ") + std::strerror(errno);
            return;
        }
        if (::fanotify_mark(fan.Get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kEvents, AT_FDCWD, any.c_str()) != 0) {
            why = std::string("a fanotify mark on the file system of '") + any + "': " + std::strerror(errno);
            return;
        }
        mount.Reset(::open(any.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        stop.Reset(::eventfd(0, EFD_CLOEXEC));
        if (!mount || !stop) {
            why = std::string("the journal: ") + std::strerror(errno);
            return;
        }
        if (!scanned) {
            why = "/proc cannot be read";
            return;
        }
        reader = std::thread([this] { Read(); });
    }

    void StopReader() {
        if (!reader.joinable()) return;
        const std::uint64_t one = 1;
        if (::write(stop.Get(), &one, sizeof one) < 0) {
            // An eventfd write does not fail for a count of one.
        }
        reader.join();
    }
};

ChangeJournal::ChangeJournal(const std::vector<std::string>& roots) : m_state(std::make_unique<State>()) {
    m_state->roots = roots;
    m_state->Start();
    // Without a reader the journal failed before it began.
    if (!m_state->reader.joinable()) Trace(1, "ZRSTD", "No change journal, the trees are compared whole: {}", m_state->why);
}

ChangeJournal::~ChangeJournal() { m_state->StopReader(); }

std::vector<TreeChanges> ChangeJournal::Collect() {
    State& s = *m_state;
    s.StopReader();
    if (s.why.empty() && s.fan) s.Drain();
    if (s.scanned && !AddSharedWritableMappings(s.device, s.mapped) && s.why.empty()) s.why = "/proc cannot be read";
    std::vector<TreeChanges> changes(s.roots.size());
    for (std::size_t i = 0; i < s.roots.size(); ++i) {
        TreeChanges& c = changes[i];
        if (!s.why.empty()) c.why = s.why;
        else if (s.real[i].empty() || RealPath(s.roots[i]) != s.real[i])
            c.why = "the folder was missing, moved or on another file system";
        c.whole = !c.why.empty();
        c.inodes.assign(s.inodes.begin(), s.inodes.end());
        c.mapped.assign(s.mapped.begin(), s.mapped.end());
    }
    if (!s.why.empty()) return changes;
    for (const auto& [key, folder] : s.folders) {
        if (!folder.relevant) continue;
        // Where the folder is now, the writers being held.
        const std::string path = s.Resolve(folder.handle);
        if (!s.why.empty()) break;
        if (path.empty()) continue;  // gone: its folder's events tell
        for (std::size_t i = 0; i < s.roots.size(); ++i) {
            const std::string& root = s.real[i];
            TreeChanges& c = changes[i];
            if (c.whole) continue;
            if (path == root || IsUnder(path, root)) {
                TreeChanges::Folder& f = c.folders[path == root ? std::string() : path.substr(root.size() + 1)];
                f.all |= folder.all;
                for (const auto& [name, arrived] : folder.names) f.names[name] |= arrived;
            } else if (IsUnder(root, path)) {
                // A folder above the root: the root itself came or went.
                const std::string below = root.substr(path == "/" ? 1 : path.size() + 1);
                const std::string first = below.substr(0, below.find('/'));
                if (folder.all || folder.names.count(first)) {
                    c.whole = true;
                    c.why = "a folder above it changed";
                }
            }
        }
    }
    if (!s.why.empty())
        for (TreeChanges& c : changes) {
            c.whole = true;
            c.why = s.why;
        }
    return changes;
}

}  // namespace ZRSTD
