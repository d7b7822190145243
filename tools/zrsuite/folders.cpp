// Data folders of a sample installation: the settings values that place
// them, realistic contents for every folder a backup lists (many small
// files, a few large ones, nested folders, links, odd names and modes) and
// the task storages; and the "folders" digest over all of them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "command.h"
#include "std/sha256.h"
#include "folders/folder_list.h"
#include "prss/storage.h"
#include "std/error.h"
#include "std/file.h"
#include "std/paths.h"

namespace zrsuite {
namespace {

namespace fs = std::filesystem;

// How much a sample installation holds: the default keeps tests fast,
// "--big" is for demos and measurements.
struct Size {
    int smallFiles;     // spread over the folders by weight
    int largeFileMiB;   // each of the few large files
};

class Writer {
public:
    explicit Writer(std::uint64_t seed) : m_random(seed) {}

    void File(const fs::path& path, size_t bytes, fs::perms mode = fs::perms(0644)) {
        fs::create_directories(path.parent_path());
        std::vector<char> data(bytes);
        for (size_t i = 0; i < bytes; i += 8) {
            std::uint64_t v = m_random();
            std::memcpy(data.data() + i, &v, std::min<size_t>(8, bytes - i));
        }
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out) ZRSTD::ThrowSystemError(EIO, path.string());
        out.close();
        fs::permissions(path, mode);
    }

    void Text(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::trunc);
        out << text;
        if (!out) ZRSTD::ThrowSystemError(EIO, path.string());
    }

    void Link(const fs::path& path, const std::string& target) {
        fs::create_directories(path.parent_path());
        std::error_code ec;
        fs::remove(path, ec);
        fs::create_symlink(target, path);
    }

    // Small files are mostly tiny, now and then a few KiB.
    size_t SmallSize() { return m_random() % 4 == 0 ? 1024 + m_random() % 8192 : m_random() % 600; }

    // `count` small files in nested folders `depth` levels deep.
    void Tree(const fs::path& root, int count, int depth, const std::string& prefix) {
        for (int i = 0; i < count; ++i) {
            fs::path dir = root;
            for (int level = 0, n = i; level < depth; ++level, n /= 7)
                dir /= prefix + "_d" + std::to_string(level) + "_" + std::to_string(n % 7);
            File(dir / (prefix + "_" + std::to_string(i) + ".dat"), SmallSize());
        }
    }

private:
    std::mt19937_64 m_random;
};

// Names that break careless code: blanks, UTF-8, leading dashes, quotes,
// format markers, shell characters.
void OddNames(Writer& w, const fs::path& dir) {
    for (const char* name : {"with space.txt", "ünïcødé Ďata.bin", "日本語のファイル.txt", "-leading-dash", "--help",
                             "quote'name\"double", "%1 percent %s.txt", "semi;colon&amp$(x)", " leading blank"})
        w.Text(dir / name, std::string("odd name: ") + name + "\n");
    w.File(dir / "emptyfile", 0);
    fs::create_directories(dir / "empty folder");
}

void Links(Writer& w, const fs::path& dir) {
    w.Text(dir / "logs" / "app.log", "started\n");
    w.Link(dir / "latest.log", "logs/app.log");             // relative, to a file
    w.Link(dir / "logs-dir", "logs");                      // to a folder: copied as a link, never entered
    w.Link(dir / "outside", "/etc");                       // absolute, out of the tree
    w.Link(dir / "dangling", "does/not/exist");
}

void FillFolders(const std::string& data, const Size& size, Writer& w) {
    const fs::path root = data;
    auto share = [&](int weight) { return size.smallFiles * weight / 100; };

    // Task files of the server and of the agent.
    const fs::path srvTsk = root / "taskstorage" / "srv", nagTsk = root / "taskstorage" / "nag";
    w.Tree(srvTsk, share(13), 2, "tsk");
    w.Tree(nagTsk, share(7), 1, "ntsk");

    // Installation packages: a folder per package with an installer.
    const fs::path packages = root / "share" / "Packages";
    for (int p = 0; p < 10; ++p) {
        const fs::path pkg = packages / ("Package " + std::to_string(p) + " (x64)");
        w.Text(pkg / "package.ini", "[Package]\nName=Sample " + std::to_string(p) + "\n");
        w.File(pkg / "setup.sh", 2000 + 100 * p, fs::perms(0755));
        w.Tree(pkg / "files", share(1), 1, "pf");
    }
    w.File(packages / "Package 0 (x64)" / "installer.bin", size.largeFileMiB << 20, fs::perms(0755));
    w.Link(packages / "current", "Package 9 (x64)");
    w.File(root / "share" / "OsImages" / "base.img", (size.largeFileMiB + 1) << 20);
    w.File(root / "share" / "OsImages" / "drivers.img", size.largeFileMiB << 20);
    w.Text(root / "share" / "OsImages" / "images.xml", "<images><image name=\"base\"/></images>\n");
    w.Tree(root / "share" / "Uninstall", share(2), 1, "un");
    w.Tree(root / "share" / "MST", share(1), 0, "mst");
    w.Tree(root / "share" / "Updates", share(3), 2, "upd");
    w.File(root / "share" / "Updates" / "bundle.cab", size.largeFileMiB << 20);

    // Internal data: the bulk, nested, with every kind of odd entry.
    const fs::path dat = root / "dat";
    w.Tree(dat, share(40), 3, "in");
    OddNames(w, dat / "odd");
    Links(w, dat / "links");
    w.File(dat / "secret.key", 64, fs::perms(0600));
    w.File(dat / "readonly.bin", 100, fs::perms(0444));
    w.File(dat / "private" / "state.bin", 300, fs::perms(0640));
    fs::permissions(dat / "private", fs::perms(0700));

    // Synchronisation folders: short hashed names two levels deep.
    w.Tree(root / "gsyn", share(20), 2, "g");
    w.Tree(root / "GsynSuper", share(3), 1, "gs");
    w.File(root / "GsynSuper" / "super.idx", 700 * 1024);
}

// A few task storages of each product, real settings storages.
void FillTaskStorages() {
    for (const char* product : {ZRPRSS::kServerProduct, ZRPRSS::kAgentProduct}) {
        const std::string folder = ZRPRSS::TypeToFileSystemPath(ZRPRSS::MakeTypeP("SSP_TASKS", product, "1.0.0.0"));
        ZRSTD::CreateDirectories(folder);
        for (int t = 0; t < 3; ++t) {
            auto storage = ZRPRSS::CreateSettingsStorage(ZRSTD::JoinPath(folder, "task" + std::to_string(t) + ".sqlite"),
                                                         ZRPRSS::kCreateIfMissing, ZRPRSS::kAccessReadWrite);
            ZRPAR::Params task;
            task.Replace("TaskName", std::string("Sample task ") + std::to_string(t));
            task.Replace("Schedule", static_cast<std::int32_t>(3600 * (t + 1)));
            storage->Update(product, "1.0.0.0", "TaskParams", task);
        }
    }
}

void CreateFolders(const std::string& /*root*/, const std::vector<std::string>& args) {
    const Size size = Flag(args, "--big") ? Size{20000, 64} : Size{3000, 3};
    const std::string data = ZRSTD::GetDefaultDataRoot();
    Writer w(20240305);
    FillFolders(data, size, w);
    FillTaskStorages();

    // The values the folder list reads; other values of the sections stay.
    auto server = ZRPRSS::CreateSettingsStorage(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kServerStorage, 3),
                                                ZRPRSS::kCreateIfMissing, ZRPRSS::kAccessReadWrite);
    ZRPAR::Params srv, nag, packages;
    srv.Replace("TaskStoragePath", ZRSTD::JoinPath(data, "taskstorage/srv"));
    nag.Replace("TaskStoragePath", ZRSTD::JoinPath(data, "taskstorage/nag"));
    packages.Replace("LocalPackagesRoot", ZRSTD::JoinPath(data, "share"));
    char host[256] = "localhost";
    ::gethostname(host, sizeof host - 1);
    packages.Replace("NetworkPackagesRoot", "//" + std::string(host) + "/zrshare");
    server->Update(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, "85", srv);
    server->Update(ZRPRSS::kAgentProduct, ZRPRSS::kSettingsVersion, "85", nag);
    server->Update(ZRPRSS::kServerProduct, ZRPRSS::kSettingsVersion, "Packages", packages);
}

// One line per entry below `folder`, named `label`/relative path: its kind,
// its mode and its content hash or link target. Times are left out: a
// restore may keep them or not, the content is what counts.
void DigestTree(const std::string& label, const std::string& folder, std::vector<std::string>& lines) {
    if (!ZRSTD::IfExists(folder)) {
        lines.push_back(label + " missing");
        return;
    }
    std::vector<std::string> entries;
    auto modeText = [](const struct stat& st) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
        return std::string(mode);
    };
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string path = it->path().string();
        const std::string name = label + "/" + it->path().lexically_relative(folder).string();
        // A running service may replace a file while the tree is read (its
        // temporary name is gone by the time it is hashed): an entry that
        // vanished is left out, anything else fails the digest.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            ZRSTD::ThrowSystemError(errno, path);
        }
        const std::string mode = modeText(st);
        if (S_ISLNK(st.st_mode)) entries.push_back(name + " l -> " + fs::read_symlink(it->path()).string());
        else if (S_ISDIR(st.st_mode)) entries.push_back(name + " d " + mode);
        else {
            std::string hash;
            try {
                hash = ZRSTD::Sha256OfFile(path);
            } catch (const ZRSTD::Error&) {
                if (ZRSTD::IfExists(path)) throw;
                continue;
            }
            entries.push_back(name + " f " + mode + " " + hash);
        }
    }
    std::sort(entries.begin(), entries.end());
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) ZRSTD::ThrowSystemError(errno, folder);
    lines.push_back(label + " d " + modeText(st));
    lines.insert(lines.end(), entries.begin(), entries.end());
}

std::vector<std::string> DigestFolders(const std::string&) {
    auto server = ZRPRSS::CreateSettingsStorage(ZRPRSS::GetSettingsStorageLocation(ZRPRSS::kServerStorage, 0),
                                                ZRPRSS::kOpenExisting, ZRPRSS::kAccessRead);
    const ZRBK::BackupPlace place;  // no backup folder: each destination is the folder's name in a backup
    std::vector<std::string> lines;
    for (const auto& folder : ZRBK::GetCopiedPathsVector(place, *server)) {
        // A backup never holds the updates: only the folder itself counts.
        if (folder.kind == ZRBK::kCopyCreateOnly)
            lines.push_back(folder.wstrDestination + (ZRSTD::IsDirectory(folder.wstrSource) ? " exists" : " missing"));
        else
            DigestTree(folder.wstrDestination, folder.wstrSource, lines);
    }
    for (const char* product : {ZRPRSS::kServerProduct, ZRPRSS::kAgentProduct})
        DigestTree(std::string("prts-") + product,
                   ZRPRSS::TypeToFileSystemPath(ZRPRSS::MakeTypeP("SSP_TASKS", product, "1.0.0.0")), lines);
    return lines;
}

const bool registered = Register(InitStep{30, "folders", CreateFolders}) &&
                        Register(DigestPart{"folders", DigestFolders});

}  // namespace
}  // namespace zrsuite
