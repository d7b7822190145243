/*
 * Exercises the ZRPRSS settings storages, SQLite files that hold trees of values by product,
 * version and section, under a root each StorageTest points ZRSUITE_ROOT at. The tests cover where
 * files lie and which names are refused, how Update, Replace, DeleteValues, Create and Delete
 * change sections, open modes and file permissions, refusing files that are no storage, finding
 * and repairing damaged storages, server flags and product info. The last two fork child
 * processes, tracked by Children, to check that a reader sees only whole sections while other
 * processes write, stop or die inside a transaction.
 */
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>

#include "prss/storage.h"
#include "std/error.h"

namespace fs = std::filesystem;
using ZRPAR::Params;
using ZRPAR::ParamsPtr;
using ZRPAR::Value;

namespace {

// Adds the pairs in list order through Replace; the literals turn into Values through Value's
// constructors, so {{"a", 1}} gives one value "a".
ParamsPtr Tree(std::initializer_list<std::pair<const char*, Value>> values) {
    auto tree = Params::Create();
    for (const auto& [name, value] : values) tree->Replace(name, value);
    return tree;
}

// The error `f` raises; a test failure when it raises none.
ZRSTD::Error RaisedBy(const std::function<void()>& f) {
    try {
        f();
    } catch (const ZRSTD::Error& err) {
        return err;
    }
    ADD_FAILURE() << "no error was raised";
    return ZRSTD::Error("none", 0);
}

// Each mismatch also prints what() so the failure shows the actual error.
void ExpectError(const std::function<void()>& f, const std::string& module, int code) {
    auto err = RaisedBy(f);
    EXPECT_EQ(err.Module(), module) << err.what();
    EXPECT_EQ(err.Code(), code) << err.what();
}

std::string QuickCheck(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    std::string result = "cannot check";
    if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        result = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
    return result;
}

// Reads the file whole as bytes; a missing file gives an empty string.
std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) {
    // Missing parent folders are created first, so a file can be put where a storage would go
    // before any storage exists there.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// 8 KiB of one repeated byte, contents that SQLite cannot open as a database.
const std::string kGarbage(8192, '\x5a');

// Every test gets an installation root of its own.
class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zr-storage-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // The location functions build their paths from ZRSUITE_ROOT, as LocationsLieUnderTheRoot
        // checks, so each test works in its own fresh folder.
        m_root = pattern;
        ::setenv("ZRSUITE_ROOT", m_root.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("ZRSUITE_ROOT");
        // Removes the whole root, every storage and its side files included.
        fs::remove_all(m_root);
    }
    std::string Root(const std::string& rel) const { return m_root + "/" + rel; }
    // Every test's private storage is the one of product 1093, version 1.0.0.0.
    std::string PrivatePath() const { return ZRPRSS::GetPrivateSettingsLocation("1093", "1.0.0.0"); }
    // With its defaults this creates the storage when missing and allows writes, which the tests
    // rely on when they write through a fresh call.
    ZRPRSS::SettingsStoragePtr OpenPrivate(int creation = 3, int access = 3) const {
        return ZRPRSS::CreateSettingsStorage(PrivatePath(), creation, access);
    }

    std::string m_root;
};

TEST_F(StorageTest, LocationsLieUnderTheRoot) {
    // The first argument picks the storage, 0 the server one, 1 product info, 2 runtime; the
    // second is the open type.
    EXPECT_EQ(ZRPRSS::GetSettingsStorageLocation(0, 0), Root("etc/ss_srv.sqlite"));
    EXPECT_EQ(ZRPRSS::GetSettingsStorageLocation(1, 0), Root("etc/productinfo.sqlite"));
    EXPECT_EQ(ZRPRSS::GetSettingsStorageLocation(2, 0), Root("etc/runtime.sqlite"));
    EXPECT_FALSE(fs::exists(Root("etc"))) << "open type 0 only names the place";
    // Open type 3 creates the etc folder that type 0 left alone.
    ZRPRSS::GetSettingsStorageLocation(0, 3);
    EXPECT_TRUE(fs::is_directory(Root("etc")));

    EXPECT_EQ(PrivatePath(), Root("etc/private/1093/1.0.0.0.sqlite"));
    EXPECT_EQ(ZRPRSS::TypeToFileSystemPath(ZRPRSS::MakeTypeP("SSP_TASKS", "1103", "1.0.0.0")),
              Root("data/tasks/1103/1.0.0.0"));
}

TEST_F(StorageTest, NamesThatWouldLeaveTheirFolderAreRefused) {
    // Each call names a place outside its folder or one that does not exist: "..", a climb in the
    // version, an empty product, ".." as a version, a type path with "..", an unknown type prefix
    // and storage 7; all must raise invalid-argument.
    const std::vector<std::function<void()>> calls = {
        [] { ZRPRSS::GetPrivateSettingsLocation("..", "1.0.0.0"); },
        [] { ZRPRSS::GetPrivateSettingsLocation("1093", "../../x"); },
        [] { ZRPRSS::GetPrivateSettingsLocation("", "1.0.0.0"); },
        [] { ZRPRSS::MakeTypeP("SSP_TASKS", "1093", ".."); },
        [] { ZRPRSS::TypeToFileSystemPath("SSP_TASKS/1093/../.."); },
        [] { ZRPRSS::TypeToFileSystemPath("SSP_OTHER/1093/1.0.0.0"); },
        [] { ZRPRSS::GetSettingsStorageLocation(7, 0); },
    };
    for (const auto& call : calls) ExpectError(call, "ZRSTD", ZRSTD::kErrorInvalidArg);
}

TEST_F(StorageTest, UpdateMergesReplaceReplacesDeleteValuesRemoves) {
    auto s = OpenPrivate();
    s->Update("1093", "1.0.0.0", "87", *Tree({{"a", 1}, {"b", "x"}}));
    // The second Update keeps "a", overwrites "b" and adds "c".
    s->Update("1093", "1.0.0.0", "87", *Tree({{"b", "y"}, {"c", true}}));
    EXPECT_EQ(*s->Read("1093", "1.0.0.0", "87"), *Tree({{"a", 1}, {"b", "y"}, {"c", true}}));

    // Replace drops "a", "b" and "c" altogether.
    s->Replace("1093", "1.0.0.0", "87", *Tree({{"d", std::int64_t{5}}}));
    EXPECT_EQ(*s->Read("1093", "1.0.0.0", "87"), *Tree({{"d", std::int64_t{5}}}));

    s->Update("1093", "1.0.0.0", "87", *Tree({{"e", 2}}));
    // Only the names matter: "d" goes although its value is 5, not 0, and the name that was never
    // there raises nothing.
    s->DeleteValues("1093", "1.0.0.0", "87", *Tree({{"d", 0}, {"never-there", 0}}));
    EXPECT_EQ(*s->Read("1093", "1.0.0.0", "87"), *Tree({{"e", 2}}));
}

TEST_F(StorageTest, EveryKindOfValueReadsBackExactlyAfterReopening) {
    auto nested = Tree({{"inner", "text"}, {"list", ZRPAR::Array{Value(1), Value("two")}}});
    auto tree = Tree({{"s", "ünïcode"},
                      {"b", false},
                      {"i", -7},
                      {"l", std::int64_t{1} << 40},
                      {"bin", ZRPAR::Binary{0, 1, 2, 255}},
                      {"empty-bin", ZRPAR::Binary{}},
                      {"t", ZRPAR::DateTime{1700000000123}},
                      {"nested", nested}});
    OpenPrivate()->Replace("1093", "1.0.0.0", "all", *tree);
    // A fresh storage object reads back what another one wrote, so the values come from the file.
    EXPECT_EQ(*OpenPrivate(1, 1)->Read("1093", "1.0.0.0", "all"), *tree);
}

TEST_F(StorageTest, MissingSectionsRaiseNotFound) {
    auto s = OpenPrivate();
    // Creating "present" also brings product 1093 and its version into being, so the last call
    // fails on the unknown product 1103.
    s->Create("1093", "1.0.0.0", "present");
    const std::vector<std::function<void()>> calls = {
        [&] { s->Read("1093", "1.0.0.0", "absent"); },
        [&] { s->Delete("1093", "1.0.0.0", "absent"); },
        [&] { s->DeleteValues("1093", "1.0.0.0", "absent", *Tree({{"a", 1}})); },
        [&] { s->Read("1103", "1.0.0.0", "present"); },
    };
    for (const auto& call : calls) {
        auto err = RaisedBy(call);
        EXPECT_EQ(err.Code(), ZRSTD::kErrorNotFound) << err.what();
    }
    // Exists answers false for the missing section instead of raising.
    EXPECT_FALSE(s->Exists("1093", "1.0.0.0", "absent"));
}

TEST_F(StorageTest, CreateMakesEachLevelOnceAndDeleteRemovesSections) {
    auto s = OpenPrivate();
    // Product, then version, then section; an empty string leaves that level out.
    const std::vector<std::array<const char*, 3>> levels = {
        {"1093", "", ""}, {"1093", "1.0.0.0", ""}, {"1093", "1.0.0.0", "87"}};
    for (const auto& [p, v, sec] : levels) {
        EXPECT_FALSE(s->Exists(p, v, sec));
        s->Create(p, v, sec);
        EXPECT_TRUE(s->Exists(p, v, sec));
        // A second Create at the same level raises object-exists.
        ExpectError([&] { s->Create(p, v, sec); }, "ZRSTD", ZRSTD::kErrorObjectExists);
    }
    // A freshly created section reads as an empty tree.
    EXPECT_TRUE(s->Read("1093", "1.0.0.0", "87")->Empty());

    // Writing a section brings its product and version into being.
    s->Update("1103", "1.0.0.0", "b", *Tree({{"x", 1}}));
    s->Update("1103", "1.0.0.0", "a", *Tree({{"x", 1}}));
    ExpectError([&] { s->Create("1103", "", ""); }, "ZRSTD", ZRSTD::kErrorObjectExists);
    ExpectError([&] { s->Create("1103", "1.0.0.0", ""); }, "ZRSTD", ZRSTD::kErrorObjectExists);
    // "b" was written before "a", yet the list comes back in name order.
    EXPECT_EQ(s->Sections("1103", "1.0.0.0"), (std::vector<std::string>{"a", "b"}));

    s->Delete("1103", "1.0.0.0", "a");
    EXPECT_EQ(s->Sections("1103", "1.0.0.0"), (std::vector<std::string>{"b"}));
    // Deleting a section keeps its version.
    EXPECT_TRUE(s->Exists("1103", "1.0.0.0", ""));

    // A section cannot be created without a version, and Read needs a section.
    ExpectError([&] { s->Create("1093", "", "87"); }, "ZRSTD", ZRSTD::kErrorInvalidArg);
    ExpectError([&] { s->Read("1093", "1.0.0.0", ""); }, "ZRSTD", ZRSTD::kErrorInvalidArg);
}

TEST_F(StorageTest, OpeningAMissingExistingStorageFailsAndCreatesNothing) {
    for (int access : {ZRPRSS::kAccessRead, ZRPRSS::kAccessReadWrite}) {
        auto err = RaisedBy([&] { OpenPrivate(ZRPRSS::kOpenExisting, access); });
        EXPECT_EQ(err.Code(), ZRSTD::kErrorNotFound);
        // The error's only parameter is the storage's path.
        ASSERT_EQ(err.Params().size(), 1u);
        EXPECT_EQ(err.Params()[0], PrivatePath());
    }
    EXPECT_FALSE(fs::exists(Root("etc")));
}

TEST_F(StorageTest, CreatedStorageIsPrivateAndReadAccessRefusesWrites) {
    // Created even though read access was asked for, with owner-only permissions.
    OpenPrivate(ZRPRSS::kCreateIfMissing, ZRPRSS::kAccessRead);
    struct stat st {};
    ASSERT_EQ(::stat(PrivatePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    OpenPrivate()->Update("1093", "1.0.0.0", "s", *Tree({{"a", 1}}));
    auto reader = OpenPrivate(ZRPRSS::kOpenExisting, ZRPRSS::kAccessRead);
    // A storage opened for reading refuses writes with access-denied, and the value stays as it
    // was.
    ExpectError([&] { reader->Update("1093", "1.0.0.0", "s", *Tree({{"a", 2}})); }, "ZRSTD",
                ZRSTD::kErrorAccessDenied);
    EXPECT_EQ(reader->Read("1093", "1.0.0.0", "s")->GetInt("a"), 1);
}

TEST_F(StorageTest, FilesThatAreNoStorageAreRefusedAndLeftAlone) {
    // Garbage at the private path is refused in both creation modes with a database error whose
    // message names the path.
    WriteFile(PrivatePath(), kGarbage);
    for (int creation : {ZRPRSS::kOpenExisting, ZRPRSS::kCreateIfMissing}) {
        auto err = RaisedBy([&] { OpenPrivate(creation, ZRPRSS::kAccessReadWrite); });
        EXPECT_EQ(err.Module(), "ZRPRSS");
        EXPECT_EQ(err.Code(), ZRPRSS::kErrorDatabase);
        EXPECT_NE(std::string(err.what()).find(PrivatePath()), std::string::npos) << err.what();
    }
    // Not a byte changes, so creation when missing never overwrites a file that is already there.
    EXPECT_EQ(FileBytes(PrivatePath()), kGarbage);

    // Some other SQLite database.
    const std::string other = Root("etc/other.sqlite");
    fs::create_directories(Root("etc"));
    sqlite3* db = nullptr;
    sqlite3_open(other.c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    // A readable SQLite database without the storage's contents gets a separate error,
    // not-a-storage.
    ExpectError([&] { ZRPRSS::CreateSettingsStorage(other, 3, 3); }, "ZRPRSS", ZRPRSS::kErrorNotAStorage);
}

TEST_F(StorageTest, DamagedStoragesAreSuspiciousSoundOnesAreNot) {
    // Sound storages: the server one, 1093's private one and tasks/a.sqlite; damaged:
    // tasks/b.sqlite, notes.txt and 1103's private one.
    ZRPRSS::CreateSettingsStorage(ZRPRSS::GetSettingsStorageLocation(0, 3), 3, 3)
        ->Update("1093", "1.0.0.0", "87", *Tree({{"a", 1}}));
    OpenPrivate()->Update("1093", "1.0.0.0", "s", *Tree({{"a", 1}}));
    const std::string tasks = ZRPRSS::TypeToFileSystemPath(ZRPRSS::MakeTypeP("SSP_TASKS", "1093", "1.0.0.0"));
    ZRPRSS::CreateSettingsStorage(tasks + "/a.sqlite", 3, 3)->Create("1093", "1.0.0.0", "task");
    WriteFile(tasks + "/b.sqlite", kGarbage);
    WriteFile(tasks + "/notes.txt", kGarbage);
    WriteFile(ZRPRSS::GetPrivateSettingsLocation("1103", "1.0.0.0"), kGarbage);

    ZRPRSS::ProcessSuspiciousStorages("1093", "1.0.0.0");
    ZRPRSS::ProcessSuspiciousStorages("1103", "1.0.0.0");
    // Only b.sqlite is reported for 1093: neither the sound storages nor notes.txt, damaged as it
    // is.
    EXPECT_EQ(ZRPRSS::AcquireSuspiciousStorages("1093", "1.0.0.0"), std::vector<std::string>{tasks + "/b.sqlite"});
    // 1103's damaged private storage is reported for 1103 alone.
    EXPECT_EQ(ZRPRSS::AcquireSuspiciousStorages("1103", "1.0.0.0"),
              std::vector<std::string>{ZRPRSS::GetPrivateSettingsLocation("1103", "1.0.0.0")});
    EXPECT_EQ(FileBytes(tasks + "/b.sqlite"), kGarbage) << "what cannot be repaired stays as it was";
}

TEST_F(StorageTest, ADamagedKeyIndexIsRepairedWithoutLoss) {
    auto expected = Params::Create();
    {
        auto s = OpenPrivate();
        // 300 sections give the index on section keys several leaf pages to damage.
        for (int i = 0; i < 300; ++i) {
            auto name = "section-" + std::to_string(i);
            s->Replace("1093", "1.0.0.0", name, *Tree({{"i", i}}));
        }
    }  // the last connection folds the write-ahead log into the file

    // Overwrite the cell pointers of the fullest leaf page of the key index.
    sqlite3* db = nullptr;
    sqlite3_open_v2(PrivatePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    // The dbstat table lists each b-tree page with its cell count; this picks the leaf page of the
    // sections table's automatic index that holds the most cells.
    sqlite3_prepare_v2(db, "SELECT pageno, ncell FROM dbstat WHERE name LIKE 'sqlite_autoindex_sections%'"
                           " AND pagetype = 'leaf' ORDER BY ncell DESC LIMIT 1", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    const int page = sqlite3_column_int(st, 0);
    const int cells = sqlite3_column_int(st, 1);
    sqlite3_finalize(st);
    sqlite3_close(db);
    // More than 20 cells are needed so that pointers remain to damage after the first 10 are
    // spared.
    ASSERT_GT(cells, 20);
    {
        // Page 1 begins with the 100-byte database header ahead of its b-tree header.
        const int pointers = (page == 1 ? 100 : 0) + 8;  // a leaf's cell pointers follow its 8-byte header
        std::fstream f(PrivatePath(), std::ios::in | std::ios::out | std::ios::binary);
        // With 4096-byte pages, this skips the first 10 two-byte cell pointers and overwrites the
        // rest with 0xff: for 30 cells, 40 bytes at (page - 1) * 4096 + 28.
        f.seekp((page - 1) * 4096 + pointers + 20);
        f << std::string(2 * cells - 20, '\xff');
    }
    // The damage must be visible to SQLite for the rest to mean anything.
    ASSERT_NE(QuickCheck(PrivatePath()), "ok");
    // The damaged storage is reported even before any ProcessSuspiciousStorages call.
    EXPECT_EQ(ZRPRSS::AcquireSuspiciousStorages("1093", "1.0.0.0"), std::vector<std::string>{PrivatePath()});

    // Once processed it is no longer reported, and all 300 sections with their values must read
    // back, since only index pages were touched.
    ZRPRSS::ProcessSuspiciousStorages("1093", "1.0.0.0");
    EXPECT_TRUE(ZRPRSS::AcquireSuspiciousStorages("1093", "1.0.0.0").empty());
    auto s = OpenPrivate(1, 1);
    ASSERT_EQ(s->Sections("1093", "1.0.0.0").size(), 300u);
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(s->Read("1093", "1.0.0.0", "section-" + std::to_string(i))->GetInt("i"), i);
    }
}

TEST_F(StorageTest, ServerFlagsRoundTripInBothForms) {
    // A flag never saved gives back the default passed in.
    EXPECT_EQ(ZRPRSS::LoadServerFlag("SrvUpSt", 7u), 7u);
    EXPECT_TRUE(ZRPRSS::LoadServerFlag("ZRBACKUP_DisableAI", true));
    EXPECT_FALSE(fs::exists(Root("etc/registry.sqlite"))) << "reading creates nothing";

    ZRPRSS::SaveServerFlag("SrvUpSt", 1u);
    ZRPRSS::SaveServerFlag("Big", 0xFFFFFFFEu);
    ZRPRSS::SaveServerFlag("AlterDb2", false);
    // Saving a flag again overwrites it: SrvUpSt ends up 0, not 1.
    ZRPRSS::SaveServerFlag("SrvUpSt", 0u);
    EXPECT_EQ(ZRPRSS::LoadServerFlag("SrvUpSt", 9u), 0u);
    EXPECT_EQ(ZRPRSS::LoadServerFlag("Big", 0u), 0xFFFFFFFEu);
    // The stored 0xFFFFFFFE reads back whole as unsigned and, read as a bool, as true.
    EXPECT_TRUE(ZRPRSS::LoadServerFlag("Big", false));
    EXPECT_FALSE(ZRPRSS::LoadServerFlag("AlterDb2", true));
    // A false Bool read as unsigned gives 0.
    EXPECT_EQ(ZRPRSS::LoadServerFlag("AlterDb2", 5u), 0u);

    auto registry = ZRPRSS::CreateSettingsStorage(Root("etc/registry.sqlite"), 1, 1);
    auto flags = registry->Read("1093", "1.0.0.0", "ServerFlags");
    EXPECT_EQ(flags->Get("Big").GetKind(), ZRPAR::Kind::Int);
    EXPECT_EQ(flags->Get("AlterDb2").GetKind(), ZRPAR::Kind::Bool);

    // Another section is another set of flags; a value of another kind is an error.
    auto other = ZRPRSS::CreateConfigFlags("1093", "1.0.0.0", "Other");
    // A flag saved in ServerFlags is not seen in Other.
    EXPECT_EQ(other.GetUInt("Big", 3u), 3u);
    ZRPRSS::CreateSettingsStorage(Root("etc/registry.sqlite"), 3, 3)
        ->Update("1093", "1.0.0.0", "Other", *Tree({{"Text", "1"}}));
    // `other` was made before Text was written yet sees it, and a String value read as unsigned
    // raises wrong-kind.
    ExpectError([&] { other.GetUInt("Text", 0u); }, "ZRPAR", ZRPAR::kErrorWrongKind);
}

TEST_F(StorageTest, ProductInfoIsReadFromItsStorage) {
    // Before the product-info storage exists, the lookup raises not-found.
    ExpectError([] { ZRPRSS::GetProductInfo("1093", "1.0.0.0"); }, "ZRSTD", ZRSTD::kErrorNotFound);
    // Product info is the ProductInfo section of storage 1, opened with type 3 so that it is
    // created.
    ZRPRSS::CreateSettingsStorage(ZRPRSS::GetSettingsStorageLocation(1, 3), 3, 3)
        ->Replace("1093", "1.0.0.0", "ProductInfo", *Tree({{"ProdVersion", "15.1.0.20"}, {"Folder", "/opt/x"}}));
    EXPECT_EQ(ZRPRSS::GetProductInfo("1093", "1.0.0.0")->GetString("ProdVersion"), "15.1.0.20");
    // A product with no section there is not-found as well.
    ExpectError([] { ZRPRSS::GetProductInfo("1103", "1.0.0.0"); }, "ZRSTD", ZRSTD::kErrorNotFound);
}

// A whole tree of one generation: every value carries the same number.
ParamsPtr Generation(int writer, int gen) {
    auto tree = Params::Create();
    tree->Replace("writer", writer);
    // Every value carries `gen`, so a tree mixing two writes shows differing numbers.
    for (int i = 0; i < 16; ++i) tree->Replace("v" + std::to_string(i), gen);
    // Large enough to span several pages, so that a torn write would show.
    tree->Replace("bulk", ZRPAR::Binary(20000, static_cast<std::uint8_t>(gen)));
    return tree;
}

bool IsWholeGeneration(const Params& tree) {
    const int gen = tree.GetInt("v0");
    for (int i = 0; i < 16; ++i) {
        if (tree.GetInt("v" + std::to_string(i)) != gen) return false;
    }
    for (auto byte : tree.GetBinary("bulk")) {
        if (byte != static_cast<std::uint8_t>(gen)) return false;
    }
    return true;
}

// Writes generations into the section for `seconds`, one writer's way;
// runs in a child process and exits with 0 only when every write succeeded.
[[noreturn]] void WriteGenerations(const std::string& path, int writer, double seconds) {
    // _exit skips atexit handlers and static destructors, so the forked child runs none of the
    // parent's shutdown code.
    int code = 0;
    try {
        auto storage = ZRPRSS::CreateSettingsStorage(path, 1, 3);
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        // Generations start at 1, apart from the generation 0 written before forking.
        for (int gen = 1; std::chrono::steady_clock::now() < end; ++gen) {
            // One writer merges, the other replaces: both must stay whole.
            if (writer == 1) storage->Update("1093", "1.0.0.0", "shared", *Generation(writer, gen));
            else storage->Replace("1093", "1.0.0.0", "shared", *Generation(writer, gen));
        }
    } catch (const std::exception& e) {
        std::cerr << "writer " << writer << ": " << e.what() << "\n";
        code = 1;
    }
    ::_exit(code);
}

// Child processes of a test, killed and reaped however the test ends.
class Children {
public:
    ~Children() {
        // Kills and reaps every child still listed, so a test that stops early on a failed ASSERT
        // leaves no writer or stopped process behind; SIGKILL also ends a stopped process.
        for (pid_t pid : m_running) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    void Add(pid_t pid) { m_running.push_back(pid); }
    // Reaps those that ended, keeping their wait statuses; true while any runs.
    bool Poll() {
        std::erase_if(m_running, [this](pid_t pid) {
            int status = 0;
            // With WNOHANG, waitpid returns the pid only for a child that has ended; 0 means still
            // running, and the child stays listed.
            if (::waitpid(pid, &status, WNOHANG) != pid) return false;
            m_statuses.push_back(status);
            return true;
        });
        return !m_running.empty();
    }
    const std::vector<int>& Statuses() const { return m_statuses; }

private:
    std::vector<pid_t> m_running;
    std::vector<int> m_statuses;
};

TEST_F(StorageTest, TwoWritersAndAReaderInOtherProcessesSeeOnlyWholeSections) {
    OpenPrivate()->Replace("1093", "1.0.0.0", "shared", *Generation(0, 0));  // closed before the fork

    Children writers;
    for (int writer : {1, 2}) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // WriteGenerations never returns, so the child never runs the rest of the test.
        if (pid == 0) WriteGenerations(PrivatePath(), writer, 1.5);
        writers.Add(pid);
    }

    std::set<std::pair<int, int>> seen;
    auto reader = OpenPrivate(ZRPRSS::kOpenExisting, ZRPRSS::kAccessRead);
    // Reads go on while either writer is alive, and each must see a single whole generation.
    for (int reads = 1; writers.Poll(); ++reads) {
        auto tree = reader->Read("1093", "1.0.0.0", "shared");
        ASSERT_TRUE(IsWholeGeneration(*tree)) << "read " << reads << " saw a torn section";
        seen.emplace(tree->GetInt("writer"), tree->GetInt("v0"));
        // Every 50 reads the reader opens the storage afresh, so opening during writes is checked
        // too.
        if (reads % 50 == 0) reader = OpenPrivate(ZRPRSS::kOpenExisting, ZRPRSS::kAccessRead);
    }
    // The reader is closed before the final checks open the file again.
    reader.reset();

    ASSERT_EQ(writers.Statuses().size(), 2u);
    for (int status : writers.Statuses()) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // More than two pairs means the reader caught several generations while the writers ran.
    EXPECT_GT(seen.size(), 2u) << "the reader ran alongside the writers";
    EXPECT_TRUE(IsWholeGeneration(*OpenPrivate(1, 1)->Read("1093", "1.0.0.0", "shared")));
    EXPECT_EQ(QuickCheck(PrivatePath()), "ok");
}

TEST_F(StorageTest, ReadsGoOnWhileAWriterIsStoppedInsideItsTransaction) {
    OpenPrivate()->Replace("1093", "1.0.0.0", "87", *Tree({{"committed", 1}}));

    int ready[2];
    // The pipe carries one byte from the child once its transaction is open, 'n' when BEGIN or
    // UPDATE failed.
    ASSERT_EQ(::pipe(ready), 0);
    Children child;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A service frozen half-way through a write: the lock is held, junk
        // is in the log, nothing is committed.
        sqlite3* db = nullptr;
        sqlite3_open_v2(PrivatePath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        // BEGIN IMMEDIATE takes the write lock at once, and the UPDATE changes every section
        // without committing.
        int rc = sqlite3_exec(db, "BEGIN IMMEDIATE; UPDATE sections SET data = x'00';", nullptr, nullptr, nullptr);
        char c = rc == SQLITE_OK ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        ::raise(SIGSTOP);
        ::_exit(0);
    }
    child.Add(pid);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    int status = 0;
    // WUNTRACED makes waitpid report the stop, so reading starts only once the child is frozen
    // holding its lock.
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status));

    const bool saved = ZRPRSS::Get_DirectReadAccess();
    // Direct read access is switched on for these reads and set back to its earlier value
    // afterwards.
    ZRPRSS::Set_DirectReadAccess(true);
    for (int access : {ZRPRSS::kAccessRead, ZRPRSS::kAccessReadWrite}) {
        auto s = ZRPRSS::CreateSettingsStorage(PrivatePath(), ZRPRSS::kCreateIfMissing, access);
        // Both access modes, opening an existing file with create-if-missing, must see the
        // committed tree, not the uncommitted change.
        EXPECT_EQ(*s->Read("1093", "1.0.0.0", "87"), *Tree({{"committed", 1}}));
    }
    ZRPRSS::Set_DirectReadAccess(saved);

    // Killed inside its transaction, the writer leaves nothing behind.
    ::kill(pid, SIGKILL);
    while (child.Poll()) ::usleep(1000);
    // This Update succeeds only if the lock went away with the killed process.
    OpenPrivate()->Update("1093", "1.0.0.0", "87", *Tree({{"after", 2}}));
    // The uncommitted change is gone, and the committed value merges with the new one.
    EXPECT_EQ(*OpenPrivate(1, 1)->Read("1093", "1.0.0.0", "87"), *Tree({{"committed", 1}, {"after", 2}}));
    EXPECT_EQ(QuickCheck(PrivatePath()), "ok");
    ::close(ready[0]);
    ::close(ready[1]);
}

}  // namespace
