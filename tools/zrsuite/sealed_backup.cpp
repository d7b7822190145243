// "zrsuite backup-files" and "zrsuite backup-extract": what a sealed backup
// holds, and its files in plain form, for an administrator who needs one
// file without restoring the whole server. The manifest is checked under
// the password before anything is shown or written; every chunk of every
// file is opened and checked on the way out by the restore's own code.
//
// The program runs as root through sudo: the backup folder, the password
// file and the target are reached with the caller's rights, and what is
// written becomes the caller's, readable by nobody else.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "console/password_prompt.h"
#include "fs/tree_walk.h"
#include "manifest/manifest.h"
#include "manifest/sealed_backup.h"
#include "pwd/kdf.h"
#include "std/error.h"
#include "std/file.h"
#include "std/fs_identity.h"
#include "std/paths.h"
#include "std/text_escape.h"
#include "std/unique_fd.h"

namespace zrsuite {
namespace {

constexpr const char* kPasswordOptions = "[--password-file FILE | --password-stdin]";

std::string Quoted(const std::string& text) { return "'" + ZRSTD::EscapeControl(text) + "'"; }

// The first argument, when it is no option and every option is one of
// `known` (an option that takes a value is followed by it); else empty.
std::string FolderArgument(const std::vector<std::string>& args, const std::vector<std::string>& known) {
    if (args.empty() || args[0].starts_with("--")) return {};
    for (size_t i = 1; i < args.size(); ++i) {
        if (!Flag(known, args[i])) return {};
        if (args[i] != "--password-stdin") ++i;
    }
    return args[0];
}

// As zrbackup takes it: from a file of the caller's, from standard input,
// or typed at the terminal. Never from the command line, which every user
// of the machine can read.
ZRSTD::SecureString Password(const std::vector<std::string>& args) {
    ZRSTD::SecureString password;
    if (const std::string file = Option(args, "--password-file"); !file.empty())
        password = ZRBK::ReadPasswordFile(file);
    else if (Flag(args, "--password-stdin"))
        password = ZRBK::ReadPasswordStdin();
    else if (ZRSTD::UniqueFd terminal{::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)}; !terminal)
        // The prompt's own advice names zrbackup's options.
        ZRSTD::ThrowGeneral("There is no terminal to ask for the password on: give it with --password-file FILE "
                            "(a file only its owner may read) or --password-stdin.");
    else {
        // Its failures reach the caller as errors; the prompt's own line goes to the trace.
        ZRBK::Reporter traced;
        password = ZRBK::AcquirePassword(traced);
    }
    // A backup without a password of its own is never sealed.
    if (password.empty()) ZRSTD::ThrowGeneral("A sealed backup opens only with its own password, which is not empty.");
    return password;
}

// A sealed backup whose manifest is signed under the password and whose
// folder matches it; anything else is refused before a byte is shown.
struct SealedBackup {
    std::string folder;
    ZRSTD::SecureString password;
    ZRCMPWD::RunKeys keys;
    ZRBK::Manifest manifest;
};

void Open(SealedBackup& backup, const std::vector<std::string>& args) {
    const std::string& folder = backup.folder;
    // Through sudo, the caller's own view first: nothing is said about a
    // folder that the caller cannot read.
    ZRSTD::CheckTreeReadableAs(ZRSTD::InvokingUser(), folder);
    if (!ZRSTD::IsDirectory(folder)) ZRSTD::ThrowGeneral("The backup folder " + Quoted(folder) + " does not exist.");
    if (!ZRSTD::IfExists(ZRSTD::JoinPath(folder, ZRBK::kManifestFile)))
        ZRSTD::ThrowGeneral(Quoted(folder) + " holds no manifest: it is no finished backup of this version.");
    const std::string plain = "The backup in " + Quoted(folder) + " is not sealed: its files are plain already.";
    if (!ZRBK::ManifestNamesSealedForm(folder)) ZRSTD::ThrowGeneral(plain);
    backup.password = Password(args);
    ZRBK::ManifestRead read = ZRBK::ReadManifest(folder, backup.password, backup.keys);
    if (!read.signatureValid)
        ZRSTD::ThrowGeneral("The manifest of " + Quoted(folder) +
                            " is not signed under this password: the password is wrong, or the manifest was altered.");
    if (!read.manifest.sealed) ZRSTD::ThrowGeneral(plain);
    if (const auto problems = ZRBK::CheckAgainstManifest(folder, read.manifest); !problems.empty())
        ZRSTD::ThrowGeneral("The backup in " + Quoted(folder) + " differs from its manifest: " +
                            ZRSTD::EscapeControl(problems.front()) + ".");
    backup.manifest = std::move(read.manifest);
}

const char* KindOf(const ZRBK::ManifestEntry& e) {
    switch (e.type) {
        case 's': return "sealed";
        case 'f': return "plain";
        case 'd': return "folder";
        default: return "link";
    }
}

int Files(const std::vector<std::string>& args) {
    SealedBackup backup;
    backup.folder = FolderArgument(args, {"--password-file", "--password-stdin"});
    if (backup.folder.empty()) {
        std::fprintf(stderr, "usage: zrsuite backup-files FOLDER %s\n", kPasswordOptions);
        return 2;
    }
    Open(backup, args);
    for (const auto& e : backup.manifest.entries) {
        const bool file = e.type == 's' || e.type == 'f';
        std::string name = ZRSTD::EscapeControl(e.path);
        if (e.type == 'l') name += " -> " + ZRSTD::EscapeControl(e.target);
        std::printf("%-6s %04o %14s  %s\n", KindOf(e), e.mode, file ? std::to_string(e.size).c_str() : "-",
                    name.c_str());
    }
    return 0;
}

// The target folder, new or empty, made root's alone for the extraction
// (ZRSTD::ClaimEmptyFolder) and reached from then on through its open
// descriptor, so that no link in its path can be turned elsewhere midway.
// Given to the caller when the extraction is kept; otherwise emptied, and
// removed when this run made it.
class Target {
public:
    explicit Target(std::string path) : m_path(std::move(path)), m_caller(ZRSTD::InvokingUser()) {
        {
            std::optional<ZRSTD::ScopedFsIdentity> as;
            if (m_caller) as.emplace(*m_caller);
            struct stat st {};
            m_made = ::lstat(m_path.c_str(), &st) != 0 && errno == ENOENT;
            if (!m_made && S_ISLNK(st.st_mode))
                ZRSTD::ThrowGeneral("The folder " + Quoted(m_path) + " is a link: name the folder itself.");
            if (m_made) ZRSTD::CreateDirectories(m_path, 0700);
        }
        const std::optional<ZRSTD::FileId> id = ZRSTD::ClaimEmptyFolder(m_path, m_caller);
        if (!id)
            ZRSTD::ThrowGeneral("The folder " + Quoted(m_path) + " is not empty: files are extracted into an empty "
                                "or new folder.");
        m_id = *id;
        ZRSTD::UniqueFd fd(::open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (m_caller ? O_NOFOLLOW : 0)));
        struct stat st {};
        if (fd && ::fstat(fd.Get(), &st) == 0 && ZRSTD::FileId{st.st_dev, st.st_ino} == m_id) m_fd = std::move(fd);
        if (!m_fd) {
            // Something else under the name now: only a folder this run
            // made is removed (by its identity), nothing else touched.
            Discard();
            ZRSTD::ThrowGeneral(Quoted(m_path) + " changed while it was prepared.");
        }
    }
    ~Target() {
        if (!m_kept) Discard();
    }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    // The folder by its descriptor ("." so that a walk that follows no
    // link may start there).
    std::string Pinned() const { return "/proc/self/fd/" + std::to_string(m_fd.Get()) + "/."; }

    void Keep() {
        if (m_caller) ZRSTD::GiveTreeTo(Pinned(), m_id, *m_caller);
        m_kept = true;
    }

private:
    void Discard() noexcept {
        try {
            if (m_made) {
                ZRSTD::DeleteClaimedFolder(m_path, m_id);
            } else if (m_fd) {
                ZRSTD::DeleteContents(m_fd.Get(), m_path);
                if (m_caller) ZRSTD::GiveTreeTo(Pinned(), m_id, *m_caller);
            }
        } catch (...) {
            ZRSTD::SayCurrentFailure(1, "ZRSUITE", "Target::Discard");
        }
    }

    std::string m_path;
    std::optional<ZRSTD::FsIdentity> m_caller;
    bool m_made = false;
    bool m_kept = false;
    ZRSTD::FileId m_id;
    ZRSTD::UniqueFd m_fd;
};

int Extract(const std::vector<std::string>& args) {
    SealedBackup backup;
    backup.folder = FolderArgument(args, {"--to", "--file", "--password-file", "--password-stdin"});
    const std::string to = Option(args, "--to");
    if (backup.folder.empty() || to.empty()) {
        std::fprintf(stderr, "usage: zrsuite backup-extract FOLDER --to DIR [--file NAME] %s\n", kPasswordOptions);
        return 2;
    }
    Open(backup, args);
    Target target(to);
    const std::string only = Option(args, "--file");
    ZRBK::Unseal(backup.folder, backup.manifest, backup.password, backup.keys, target.Pinned(),
                 {.only = only, .ownerOnly = true});
    target.Keep();
    std::printf("%s extracted into %s\n", only.empty() ? "The backup was" : Quoted(only).c_str(), Quoted(to).c_str());
    return 0;
}

const bool registered =
    Register(Command{"backup-files", std::string("FOLDER ") + kPasswordOptions,
                     "list a sealed backup's files (kind, mode, plain size, name) once its manifest opens with the "
                     "password; without a password option it is asked for",
                     Files}) &&
    Register(Command{"backup-extract", std::string("FOLDER --to DIR [--file NAME] ") + kPasswordOptions,
                     "write one file of a sealed backup (NAME as backup-files lists it) or all of it in plain form "
                     "into DIR, a new or empty folder, checking every chunk; what is written is the caller's alone",
                     Extract});

}  // namespace
}  // namespace zrsuite
