// The removal of old time-stamped backups at the end of a run, over real
// folders: which folders count, which go, and what is never touched.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "driver/process.h"
#include "driver/suite_root.h"
#include "manifest/manifest.h"
#include "par/serialize.h"
#include "retention/remove_backups.h"
#include "settings/srv_info.h"
#include "std/error.h"
#include "std/file.h"
#include "std/io_seam.h"
#include "std/paths.h"

namespace {

namespace fs = std::filesystem;

enum class Entry {
    kComplete,    // a backup with its manifest
    kOld,         // a backup made before manifests: "srvinfo.dat" without the marker
    kUnfinished,  // a killed run's folder: "srvinfo.dat" with the marker, no manifest
    kEmpty,       // a run killed before it wrote anything
    kFile,        // a plain file with a backup's name
    kLink,        // a link with a backup's name to a complete backup elsewhere
};

std::string Ts(int day) {
    char name[40];
    std::snprintf(name, sizeof name, "zrbackup2024-03-%02d#07-08-09", day);
    return name;
}

class RetentionTest : public zrtest::SuiteRootTest {
protected:
    // One real manifest, copied into every complete backup: the removal
    // reads its form, not its signature.
    static void SetUpTestSuite() {
        zrtest::TempDir made;
        std::ofstream(made / "orvsqldb.bkp") << "dump";
        ZRCMPWD::RunKeys keys;
        ZRBK::WriteManifest(made.Path(), "pw", keys);
        s_manifest = new std::string(ReadText(made / ZRBK::kManifestFile));
    }
    static void TearDownTestSuite() { delete s_manifest; }

    void SetUp() override {
        SuiteRootTest::SetUp();
        ZRSTD::CreateDirectories(parent);
        ZRSTD::CreateDirectories(elsewhere);
        std::ofstream(elsewhere + "/" + ZRBK::kManifestFile) << *s_manifest;
    }
    void TearDown() override {
        ZRSTD::SetIoFaultInjector(nullptr);
        SuiteRootTest::TearDown();
    }

    void Make(const std::string& name, Entry kind) {
        const std::string path = parent + "/" + name;
        if (kind == Entry::kFile) {
            std::ofstream(path) << "not a backup";
            return;
        }
        if (kind == Entry::kLink) {
            fs::create_directory_symlink(elsewhere, path);
            return;
        }
        ZRSTD::CreateDirectories(path);
        if (kind == Entry::kComplete) std::ofstream(path + "/" + ZRBK::kManifestFile) << *s_manifest;
        if (kind == Entry::kOld || kind == Entry::kUnfinished) {
            ZRPAR::Params info;
            info.Replace("ZRSRV_DATABASENAME", std::string("zrsrv_db"));
            if (kind == Entry::kUnfinished) info.Replace(ZRBK::kManifestMarker, std::int32_t{1});
            ZRPAR::SerializeToFile(path + "/" + ZRBK::kSrvInfoFile, info);
        }
    }

    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(parent)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    ZRBK::RunRequest Request(const std::string& current, std::int32_t limit) const {
        ZRBK::RunRequest request;
        request.bUseTs = true;
        request.nBackupsLimit = limit;
        request.wstrBackupPath = parent + "/" + current;
        return request;
    }

    inline static std::string* s_manifest = nullptr;
    const std::string parent = root / "backups";
    const std::string elsewhere = root / "elsewhere";
};

TEST_F(RetentionTest, KeepsTheNewestCompleteBackupsAndTouchesNothingElse) {
    using E = Entry;
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, Entry>> entries;
        std::int32_t limit;
        std::vector<std::string> gone;
        std::function<void(ZRBK::RunRequest&)> adjust = {};
    } cases[] = {
        {"five backups, three kept",
         {{Ts(1), E::kComplete}, {Ts(2), E::kComplete}, {Ts(3), E::kComplete}, {Ts(4), E::kComplete}, {Ts(5), E::kComplete}},
         3, {Ts(1), Ts(2)}},
        {"a trailing separator gives the same parent",
         {{Ts(1), E::kComplete}, {Ts(2), E::kComplete}, {Ts(3), E::kComplete}},
         2, {Ts(1)}, [](ZRBK::RunRequest& r) { r.wstrBackupPath += "/"; }},
        {"a name without the prefix sorts before every prefixed one",
         {{"2024-03-09#00-00-00", E::kComplete}, {Ts(1), E::kComplete}, {Ts(2), E::kComplete}, {Ts(3), E::kComplete}},
         3, {"2024-03-09#00-00-00"}},
        {"decoys, files and links are never touched",
         {{Ts(1), E::kComplete},
          {Ts(2), E::kComplete},
          {Ts(1) + ".old", E::kComplete},
          {Ts(1) + " copy", E::kComplete},
          {"x" + Ts(1), E::kComplete},
          {"backup2024-03-01#07-08-09", E::kComplete},
          {"zrbackup2024-3-01#07-08-09", E::kComplete},
          {"zrbackup2024-02-01#07-08-09", E::kFile},
          {"zrbackup2024-02-02#07-08-09", E::kLink}},
         1, {Ts(1)}},
        {"a limit of 0 keeps all", {{Ts(1), E::kComplete}, {Ts(2), E::kComplete}, {Ts(3), E::kComplete}}, 0, {}},
        {"a negative limit keeps every complete backup (it compares as a very large number); a killed run's "
         "folder older than all of them goes",
         {{Ts(1), E::kUnfinished}, {Ts(2), E::kComplete}, {Ts(3), E::kComplete}, {Ts(4), E::kComplete}},
         -1, {Ts(1)}},
        {"never at a restore",
         {{Ts(1), E::kComplete}, {Ts(2), E::kComplete}, {Ts(3), E::kComplete}},
         1, {}, [](ZRBK::RunRequest& r) { r.bRestore = true; }},
        {"never without a time-stamped folder",
         {{Ts(1), E::kComplete}, {Ts(2), E::kComplete}, {Ts(3), E::kComplete}},
         1, {}, [](ZRBK::RunRequest& r) { r.bUseTs = false; }},
        {"never in a certificate-only run",
         {{Ts(1), E::kComplete}, {Ts(2), E::kComplete}, {Ts(3), E::kComplete}},
         1, {}, [](ZRBK::RunRequest& r) { r.bCertOnly = true; }},
        {"unfinished folders are not counted and never make a complete backup go",
         {{Ts(1), E::kComplete}, {Ts(2), E::kComplete}, {Ts(3), E::kUnfinished}, {Ts(4), E::kComplete}, {Ts(5), E::kEmpty}},
         2, {Ts(1)}},
        {"unfinished folders older than the oldest backup kept go",
         {{Ts(1), E::kEmpty}, {Ts(2), E::kComplete}, {Ts(3), E::kUnfinished}, {Ts(4), E::kComplete}, {Ts(5), E::kComplete}},
         2, {Ts(1), Ts(2), Ts(3)}},
        {"without a complete backup nothing goes", {{Ts(1), E::kUnfinished}, {Ts(2), E::kEmpty}}, 1, {}},
        {"backups made before manifests count as complete",
         {{Ts(1), E::kOld}, {Ts(2), E::kOld}, {Ts(3), E::kComplete}}, 2, {Ts(1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZRSTD::DeletePath(parent);
        ZRSTD::CreateDirectories(parent);
        for (const auto& [name, kind] : c.entries) Make(name, kind);
        std::vector<std::string> expected = Names();
        for (const auto& name : c.gone) expected.erase(std::find(expected.begin(), expected.end(), name));

        auto request = Request(c.entries.back().first, c.limit);
        if (c.adjust) c.adjust(request);
        ZRBK::RemoveUnneededBackups(request);
        EXPECT_EQ(Names(), expected);
    }
    EXPECT_TRUE(fs::exists(elsewhere + "/" + ZRBK::kManifestFile)) << "a link is never followed";
}

TEST_F(RetentionTest, ABackupThatCannotBeDeletedIsSkipped) {
    for (int day = 1; day <= 4; ++day) Make(Ts(day), Entry::kComplete);
    const std::string stuck = parent + "/" + Ts(1);
    ZRSTD::SetIoFaultInjector([&](ZRSTD::IoOp op, const std::string& path) {
        return op == ZRSTD::IoOp::kRemove && path == stuck ? EIO : 0;
    });
    ZRBK::RemoveUnneededBackups(Request(Ts(4), 1));
    EXPECT_EQ(Names(), (std::vector<std::string>{Ts(1), Ts(4)}));
}

// The run's own backup is complete when the removal starts: a failure to
// list the older ones fails the run but leaves the new backup alone.
TEST_F(RetentionTest, AFailedListingFailsTheRunButKeepsItsBackup) {
    Make(Ts(1), Entry::kComplete);
    ZRSTD::SetIoFaultInjector([&](ZRSTD::IoOp op, const std::string& path) {
        return op == ZRSTD::IoOp::kOpen && path == parent ? EIO : 0;
    });
    auto request = Request(Ts(2), 1);
    request.wstrBackupPath = parent;
    EXPECT_THROW(ZRBK::Process(request,
                               [&](ZRBK::RunRequest& r, ZRBK::ServiceGuardHolder&) {
                                   r.wstrBackupPath = parent + "/" + Ts(2);
                                   Make(Ts(2), Entry::kComplete);
                                   r.wstrCreatedFolder = r.wstrBackupPath;
                                   struct stat st {};
                                   ::stat(r.wstrBackupPath.c_str(), &st);
                                   r.createdFolderId = {st.st_dev, st.st_ino};
                               }),
                 ZRERR::Error);
    EXPECT_EQ(Names(), (std::vector<std::string>{Ts(1), Ts(2)}));
}

}  // namespace
