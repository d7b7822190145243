// The removal of old time-stamped backups at the end of a run, over real
// folders: which folders count (only those signed under the run's
// password), which go, and what is never touched (the run's own backup and
// anything newer).
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/progress.h"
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
    kComplete,    // a backup with its manifest, signed under the run's password
    kOtherPassword,  // a backup whose manifest is signed under another password
    kForged,      // a well-formed manifest whose signature matches no password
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

class CapturingSink : public ZRBK::IZrUtLog {
public:
    void OnMessage(const std::string& text, bool) override { text_ += text; }
    void OnProgress(int) override {}
    std::string text_;
};

class RetentionTest : public zrtest::SuiteRootTest {
protected:
    // Real manifests, each copied into every backup of its kind (one key
    // derivation per kind for the whole suite).
    static std::string* MakeManifest(const char* password) {
        zrtest::TempDir made;
        std::ofstream(made / "orvsqldb.bkp") << "dump";
        ZRCMPWD::RunKeys keys;
        ZRBK::WriteManifest(made.Path(), password, keys);
        return new std::string(ReadText(made / ZRBK::kManifestFile));
    }
    static void SetUpTestSuite() {
        s_manifest = MakeManifest(kRunPassword);
        s_otherManifest = MakeManifest("another password");
        // The same text with another signature.
        s_forgedManifest = new std::string(*s_manifest);
        const size_t at = s_forgedManifest->rfind("hmac-sha256 ") + 12;
        (*s_forgedManifest)[at] = (*s_forgedManifest)[at] == '0' ? '1' : '0';
    }
    static void TearDownTestSuite() {
        for (std::string* m : {s_manifest, s_otherManifest, s_forgedManifest}) delete m;
    }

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
        if (kind == Entry::kOtherPassword) std::ofstream(path + "/" + ZRBK::kManifestFile) << *s_otherManifest;
        if (kind == Entry::kForged) std::ofstream(path + "/" + ZRBK::kManifestFile) << *s_forgedManifest;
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

    // A time-stamped backup's run into `current`, as the removal sees it.
    ZRBK::RetentionRun Request(const std::string& current, std::int32_t limit) const {
        ZRBK::RetentionRun run;
        run.timeStamped = true;
        run.limit = limit;
        run.folder = parent + "/" + current;
        return run;
    }
    static ZRBK::RunSecret Secret() { return {kRunPassword}; }
    // The same run as the driver is given it: into the parent.
    ZRBK::RunInput Input(std::int32_t limit) const {
        ZRBK::RunInput input;
        input.bUseTs = true;
        input.nBackupsLimit = limit;
        input.wstrBackupPath = parent;
        input.wstrSaveCertPswd = kRunPassword;
        return input;
    }

    static constexpr const char* kRunPassword = "pw";
    inline static std::string* s_manifest = nullptr;
    inline static std::string* s_otherManifest = nullptr;
    inline static std::string* s_forgedManifest = nullptr;
    std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
    ZRBK::Reporter reporter{sink};
    const std::string parent = root / "backups";
    const std::string elsewhere = root / "elsewhere";
};

TEST_F(RetentionTest, KeepsTheNewestSignedBackupsAndTouchesNothingElse) {
    using E = Entry;
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, Entry>> entries;
        std::int32_t limit;
        std::vector<std::string> gone;
        std::function<void(ZRBK::RetentionRun&)> adjust = {};
        std::string own = {};  // this run's backup; the last entry when empty
    } cases[] = {
        {"five backups, three kept",
         {{Ts(1), E::kComplete}, {Ts(2), E::kComplete}, {Ts(3), E::kComplete}, {Ts(4), E::kComplete}, {Ts(5), E::kComplete}},
         3, {Ts(1), Ts(2)}},
        {"a trailing separator gives the same parent",
         {{Ts(1), E::kComplete}, {Ts(2), E::kComplete}, {Ts(3), E::kComplete}},
         2, {Ts(1)}, [](ZRBK::RetentionRun& r) { r.folder += "/"; }},
        {"a name without the prefix sorts before every prefixed one",
         {{"2024-03-09#00-00-00", E::kComplete}, {Ts(1), E::kComplete}, {Ts(2), E::kComplete}, {Ts(3), E::kComplete}},
         3, {"2024-03-09#00-00-00"}},
        {"decoys, files and links are never touched",
         {{Ts(1), E::kComplete},
          {Ts(1) + ".old", E::kComplete},
          {Ts(1) + " copy", E::kComplete},
          {"x" + Ts(1), E::kComplete},
          {"backup2024-03-01#07-08-09", E::kComplete},
          {"zrbackup2024-3-01#07-08-09", E::kComplete},
          {"zrbackup2024-02-01#07-08-09", E::kFile},
          {"zrbackup2024-02-02#07-08-09", E::kLink},
          {Ts(2), E::kComplete}},
         1, {Ts(1)}},
        {"a limit of 0 keeps all", {{Ts(1), E::kComplete}, {Ts(2), E::kComplete}, {Ts(3), E::kComplete}}, 0, {}},
        {"a negative limit keeps all (it compares as a very large number)",
         {{Ts(1), E::kUnfinished}, {Ts(2), E::kComplete}, {Ts(3), E::kComplete}, {Ts(4), E::kComplete}}, -1, {}},
        {"never at a restore",
         {{Ts(1), E::kComplete}, {Ts(2), E::kComplete}, {Ts(3), E::kComplete}},
         1, {}, [](ZRBK::RetentionRun& r) { r.restore = true; }},
        {"never without a time-stamped folder",
         {{Ts(1), E::kComplete}, {Ts(2), E::kComplete}, {Ts(3), E::kComplete}},
         1, {}, [](ZRBK::RetentionRun& r) { r.timeStamped = false; }},
        {"never in a certificate-only run",
         {{Ts(1), E::kComplete}, {Ts(2), E::kComplete}, {Ts(3), E::kComplete}},
         1, {}, [](ZRBK::RetentionRun& r) { r.certOnly = true; }},
        {"folders that do not verify are not counted and never make a signed backup go",
         {{Ts(1), E::kComplete}, {Ts(2), E::kUnfinished}, {Ts(3), E::kOld}, {Ts(4), E::kOtherPassword},
          {Ts(5), E::kForged}, {Ts(6), E::kEmpty}, {Ts(7), E::kComplete}, {Ts(8), E::kComplete}},
         3, {}},
        {"once the count is full, everything older goes, signed or not",
         {{Ts(1), E::kEmpty}, {Ts(2), E::kOld}, {Ts(3), E::kComplete}, {Ts(4), E::kOtherPassword},
          {Ts(5), E::kComplete}, {Ts(6), E::kForged}, {Ts(7), E::kComplete}},
         2, {Ts(1), Ts(2), Ts(3), Ts(4)}},
        {"planted folders newer than the run's backup are neither counted nor removed, whatever they hold",
         {{Ts(1), E::kComplete}, {Ts(2), E::kComplete}, {Ts(3), E::kComplete}, {Ts(28), E::kForged},
          {Ts(29), E::kComplete}},
         2, {Ts(1)}, {}, Ts(3)},
        {"the run's own backup stays even when it is the oldest",
         {{Ts(1), E::kComplete}, {Ts(2), E::kComplete}, {Ts(3), E::kComplete}}, 1, {}, {}, Ts(1)},
        {"a run whose own backup is not in the listing removes nothing",
         {{Ts(1), E::kComplete}, {Ts(2), E::kComplete}, {Ts(3), E::kComplete}}, 1, {}, {}, Ts(4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZRSTD::DeletePath(parent);
        ZRSTD::CreateDirectories(parent);
        sink->text_.clear();
        for (const auto& [name, kind] : c.entries) Make(name, kind);
        std::vector<std::string> expected = Names();
        for (const auto& name : c.gone) expected.erase(std::find(expected.begin(), expected.end(), name));

        auto request = Request(c.own.empty() ? c.entries.back().first : c.own, c.limit);
        if (c.adjust) c.adjust(request);
        ZRBK::RemoveUnneededBackups(reporter, request, Secret());
        EXPECT_EQ(Names(), expected);
        // Each folder removed is said on the console, nothing else.
        for (const auto& name : c.gone)
            EXPECT_NE(sink->text_.find("Removing the old backup '" + parent + "/" + name + "'..."), std::string::npos)
                << sink->text_;
        size_t said = 0;
        for (size_t at = 0; (at = sink->text_.find("Removing the old backup", at)) != std::string::npos; ++at) ++said;
        EXPECT_EQ(said, c.gone.size()) << sink->text_;
    }
    EXPECT_TRUE(fs::exists(elsewhere + "/" + ZRBK::kManifestFile)) << "a link is never followed";
}

// Each check of a folder that does not verify costs a key derivation: a
// folder full of planted ones stops the removal, it does not run it long.
TEST_F(RetentionTest, ManyFoldersThatDoNotVerifyStopTheRemoval) {
    Make(Ts(1), Entry::kComplete);
    for (int day = 2; day <= 3 + ZRBK::kMaxUnverifiedChecks; ++day) Make(Ts(day), Entry::kForged);
    const std::string own = Ts(4 + ZRBK::kMaxUnverifiedChecks);
    Make(own, Entry::kComplete);
    const auto before = Names();
    ZRBK::RemoveUnneededBackups(reporter, Request(own, 2), Secret());
    EXPECT_EQ(Names(), before);
}

// A backup into a folder where someone planted folders with later
// time-stamped names and well-formed manifests that no password signed:
// the run keeps its own backup, removes what is surplus, says so, and
// succeeds.
TEST_F(RetentionTest, PlantedLaterFoldersNeverMakeARunRemoveItsOwnBackup) {
    Make(Ts(1), Entry::kComplete);
    Make(Ts(2), Entry::kComplete);
    Make(Ts(28), Entry::kForged);
    Make(Ts(29), Entry::kForged);
    ZRBK::Process(reporter, Input(2), [&](ZRBK::Reporter&, const ZRBK::RunInput&, const std::string&,
                                          ZRBK::ResolvedRun& run, ZRBK::ServiceGuardHolder&) {
        run.place.folder = parent + "/" + Ts(3);
        run.secret.password = kRunPassword;
        Make(Ts(3), Entry::kComplete);
        run.created.path = run.place.folder;
    });
    EXPECT_EQ(Names(), (std::vector<std::string>{Ts(2), Ts(3), Ts(28), Ts(29)}));
    EXPECT_NE(sink->text_.find("Removing the old backup '" + parent + "/" + Ts(1) + "'"), std::string::npos)
        << sink->text_;
}

TEST_F(RetentionTest, ABackupThatCannotBeDeletedIsSkipped) {
    for (int day = 1; day <= 4; ++day) Make(Ts(day), Entry::kComplete);
    const std::string stuck = parent + "/" + Ts(1);
    ZRSTD::SetIoFaultInjector([&](ZRSTD::IoOp op, const std::string& path) {
        return op == ZRSTD::IoOp::kRemove && path == stuck ? EIO : 0;
    });
    ZRBK::RemoveUnneededBackups(reporter, Request(Ts(4), 1), Secret());
    EXPECT_EQ(Names(), (std::vector<std::string>{Ts(1), Ts(4)}));
}

// The run's own backup is complete when the removal starts: a failure to
// list the older ones fails the run but leaves the new backup alone.
TEST_F(RetentionTest, AFailedListingFailsTheRunButKeepsItsBackup) {
    Make(Ts(1), Entry::kComplete);
    ZRSTD::SetIoFaultInjector([&](ZRSTD::IoOp op, const std::string& path) {
        return op == ZRSTD::IoOp::kOpen && path == parent ? EIO : 0;
    });
    EXPECT_THROW(ZRBK::Process(reporter, Input(1),
                               [&](ZRBK::Reporter&, const ZRBK::RunInput&, const std::string&, ZRBK::ResolvedRun& run,
                                   ZRBK::ServiceGuardHolder&) {
                                   run.place.folder = parent + "/" + Ts(2);
                                   run.secret.password = kRunPassword;
                                   Make(Ts(2), Entry::kComplete);
                                   struct stat st {};
                                   ::stat(run.place.folder.c_str(), &st);
                                   run.created = {run.place.folder, {st.st_dev, st.st_ino}};
                               }),
                 ZRSTD::Error);
    EXPECT_EQ(Names(), (std::vector<std::string>{Ts(1), Ts(2)}));
}

}  // namespace
