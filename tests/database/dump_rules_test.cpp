// What the load accepts of a dump, without a server: the statement rules,
// the lexer they read with, the single SQL dump's splitting, and the dump
// file's completeness and integrity checks.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "dump/dump_check.h"
#include "dump/dump_container.h"
#include "dump/sql_dump_reader.h"
#include "dump/statement_rules.h"
#include "std/error.h"
#include "std/unique_fd.h"
#include "support/crafted_backups.h"
#include "support/run.h"

namespace {

namespace fs = std::filesystem;

// The reason a statement is refused, or "" when it is allowed. Each runs in
// a session that saw `before` first.
std::string Refusal(const std::string& sql, const std::vector<std::string>& before = {}) {
    // The session carries state from one statement to the next: the SQL mode the lexer reads with,
    // user variables saved by SET, and the triggers and views already created. The tests below
    // depend on each of these.
    ZRDB::DumpSession session(ZRDB::kLoadSqlMode);
    // The target database is zrsrv_db. The cases below show that statements naming other_db are
    // still refused, even though other_db appears in this scope's list.
    const ZRDB::DumpScope scope{"zrsrv_db", {"other_db"}};
    try {
        // The `before` statements pass through the same checks first, so their effect on the
        // session's mode and variables applies to `sql`. If one of them is refused, its reason is
        // returned instead of the verdict on `sql`.
        for (const auto& s : before) ZRDB::CheckDumpStatement(s, session, scope);
        std::string stripped;
        // StripDefiner returns true only when it wrote a copy without the DEFINER clause;
        // otherwise the statement is checked as given. It lexes with the session's current mode,
        // so stripping and checking agree on where strings end.
        ZRDB::CheckDumpStatement(ZRDB::StripDefiner(sql, session.Mode(), stripped) ? stripped : sql, session, scope);
        return "";
    } catch (const ZRSTD::Error& e) {
        // The first parameter is preferred when one exists, falling back to the whole message.
        // Callers only search the result for a fragment, so either form works as long as it holds
        // the reason.
        return e.Params().empty() ? e.what() : e.Params()[0];
    }
}

TEST(DumpRules, StatementsOfDumpsAreAllowed) {
    // What the MariaDB dump client and this suite's dump tool write.
    const char* allowed[] = {
        "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */",
        "/*!40101 SET NAMES utf8mb4 */",
        "/*!40103 SET TIME_ZONE='+00:00' */",
        "/*!40014 SET @OLD_UNIQUE_CHECKS=@@UNIQUE_CHECKS, UNIQUE_CHECKS=0 */",
        "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */",
        "/*!40111 SET SQL_NOTES=@OLD_SQL_NOTES */",
        "DROP TABLE IF EXISTS `hosts`",
        "/*!50001 DROP VIEW IF EXISTS `v1`*/",
        "CREATE TABLE `hosts` (\n  `id` int(11) NOT NULL,\n  `b` blob DEFAULT NULL,\n  `g` int(11) GENERATED ALWAYS AS (`id` * 2) VIRTUAL,\n"
        "  `j` longtext CHECK (json_valid(`j`)),\n  PRIMARY KEY (`id`),\n  CONSTRAINT `fk` FOREIGN KEY (`id`) REFERENCES `other` (`id`)\n"
        ") ENGINE=InnoDB DEFAULT CHARSET=ascii COLLATE=ascii_general_ci COMMENT='DATA DIRECTORY in a comment'",
        "CREATE TABLE `m` (`x` int) ENGINE=MyISAM",
        "CREATE TABLE `p` (`id` int) ENGINE=InnoDB PARTITION BY RANGE (`id`) (PARTITION `p0` VALUES LESS THAN (10) ENGINE = InnoDB)",
        "LOCK TABLES `hosts` WRITE",
        "/*!40000 ALTER TABLE `hosts` DISABLE KEYS */",
        "INSERT INTO `hosts` VALUES (1,'O\\'Brien\\\\ \\\"x\\\" ;-- DROP',NULL,-2.5e-3,0x00FF,_binary 'a',b'101',X'1F'),(2,'',NULL,+1,.5,'',N'n','x')",
        "INSERT INTO `hosts` (`id`, `name`) VALUES (3,'GRANT ALL ON *.* TO x; LOAD DATA')",
        "UNLOCK TABLES",
        "/*!50003 CREATE*/ /*!50017 DEFINER=`zrsrv`@`localhost`*/ /*!50003 TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET NEW.s = CONCAT(NEW.s, ';') */",
        "CREATE DEFINER=`root`@`localhost` PROCEDURE `p`()\nBEGIN UPDATE hosts h SET event_count = (SELECT COUNT(*) FROM e WHERE e.h = h.id); END",
        "CREATE DEFINER=`root`@`localhost` FUNCTION `f`(x INT) RETURNS int(11)\n    DETERMINISTIC\nRETURN x+1",
        "/*!50001 CREATE ALGORITHM=UNDEFINED */ /*!50013 DEFINER=`root`@`localhost` SQL SECURITY DEFINER */ "
        "/*!50001 VIEW `v1` AS select `t`.`id` AS `id` from `zrsrv_db`.`t` */",
        "CREATE DEFINER=`root`@`localhost` EVENT `ev` ON SCHEDULE EVERY 1 DAY STARTS '2026-12-13 05:26:47' ON COMPLETION "
        "NOT PRESERVE ENABLE DO DELETE FROM t WHERE id < 0",
        "/*!50003 SET sql_mode = 'STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_AUTO_CREATE_USER,NO_ENGINE_SUBSTITUTION' */",
        "SET character_set_client = utf8mb4",
    };
    // Each statement gets a fresh session with no history, so it must pass on its own in the load
    // SQL mode.
    for (const char* sql : allowed) EXPECT_EQ(Refusal(sql), "") << sql;
    // Settings saved in user variables come back.
    EXPECT_EQ(Refusal("SET character_set_client = @saved", {"SET @saved = @@character_set_client"}), "");
    // A saved value can be restored even after the mode changed in between. The session remembers
    // what @saved held, so restoring it leaves a mode the check can follow.
    EXPECT_EQ(Refusal("SET sql_mode = @saved", {"SET @saved = @@sql_mode", "SET sql_mode = 'ANSI_QUOTES'"}), "");
}

// Each case needs only a fragment of the refusal text, so wording can change around the fragment
// without breaking the test.
TEST(DumpRules, StatementsOutsideTheDumpToolsAreRefused) {
    struct Case {
        const char* sql;
        const char* reason;  // a part of the refusal's text
    } cases[] = {
        {"LOAD DATA LOCAL INFILE '/etc/shadow' INTO TABLE t", "LOAD"},
        {"load data infile '/etc/passwd' into table t", "load"},
        {"LOAD XML LOCAL INFILE 'x' INTO TABLE t", "LOAD"},
        {"system ls", "does not write"},
        {"\\! id", "backslash"},
        {"SELECT 1 \\! id", "backslash"},
        {"source /etc/passwd", "does not write"},
        {"connect other", "does not write"},
        {"SELECT * FROM hosts INTO OUTFILE '/tmp/x'", "OUTFILE"},
        {"SELECT 'x' INTO DUMPFILE '/tmp/x'", "DUMPFILE"},
        {"GRANT ALL ON *.* TO 'zrsrv'@'localhost'", "GRANT"},
        {"REVOKE ALL ON *.* FROM x", "REVOKE"},
        {"CREATE USER evil IDENTIFIED BY 'x'", "accounts"},
        {"ALTER USER root@localhost IDENTIFIED BY 'x'", "accounts"},
        {"DROP USER root", "accounts"},
        {"RENAME USER a TO b", "accounts"},
        {"CREATE ROLE r", "accounts"},
        {"SET PASSWORD FOR root = PASSWORD('x')", "accounts"},
        {"SET DEFAULT ROLE r FOR root", "accounts"},
        {"USE mysql", "does not write"},
        {"INSERT INTO mysql.global_priv VALUES ('%','evil','{}')", "database 'mysql'"},
        {"INSERT INTO other_db.t VALUES (1)", "database 'other_db'"},
        {"CREATE TABLE `other_db`.`t` (a int)", "database 'other_db'"},
        {"DROP TABLE IF EXISTS other_db.t", "database 'other_db'"},
        {"CREATE DATABASE x", "creates only"},
        {"DROP DATABASE zrsrv_db", "drops only"},
        {"ALTER DATABASE `zrsrv_db` CHARACTER SET latin1", "\"TABLE\" expected"},
        {"INSTALL PLUGIN x SONAME 'x.so'", "INSTALL"},
        {"INSTALL SONAME 'ha_connect'", "INSTALL"},
        {"CREATE FUNCTION f RETURNS STRING SONAME 'lib_mysqludf_sys.so'", "SONAME"},
        {"SET GLOBAL event_scheduler = ON", "GLOBAL"},
        {"SET @@global.read_only = 0", "server-wide"},
        {"SET sql_log_bin = 0", "setting a dump does not make"},
        {"/*!50000 GRANT ALL ON *.* TO x */", "GRANT"},
        {"/*M!100000 LOAD DATA LOCAL INFILE 'x' INTO TABLE t */", "LOAD"},
        {"INSERT INTO t VALUES (1), (LOAD_FILE('/etc/shadow'))", "not a literal"},
        {"INSERT INTO t VALUES ((SELECT authentication_string FROM mysql.user LIMIT 1))", "not a literal"},
        {"INSERT INTO t SELECT * FROM mysql.user", "VALUES"},
        {"INSERT INTO t VALUES (1); DROP TABLE hosts", "more than one statement"},
        {"INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE a = 2", "more than one statement"},
        {"REPLACE INTO t VALUES (1)", "does not write"},
        {"UPDATE hosts SET a = 1", "does not write"},
        {"DELETE FROM hosts", "does not write"},
        {"CALL zqsrv_fixdb()", "does not write"},
        {"SHUTDOWN", "SHUTDOWN"},
        {"KILL 1", "does not write"},
        {"FLUSH PRIVILEGES", "does not write"},
        {"CREATE TABLE t (a int) ENGINE=CONNECT TABLE_TYPE=CSV FILE_NAME='/etc/shadow'", "engine CONNECT"},
        {"CREATE TABLE t (a int) ENGINE=FEDERATED CONNECTION='mysql://u@host/db/t'", "engine FEDERATED"},
        {"CREATE TABLE t (a int) ENGINE=InnoDB DATA DIRECTORY='/etc'", "data or index folder"},
        {"CREATE TABLE t AS SELECT * FROM mysql.user", "mysql"},
        {"CREATE TABLE t SELECT 1", "query"},
        {"CREATE TABLE t LIKE hosts", "another table"},
        {"CREATE TEMPORARY TABLE t (a int)", "creates only"},
        {"CREATE VIEW v AS SELECT * FROM mysql.user", "database 'mysql'"},
        {"CREATE VIEW v AS SELECT * FROM `information_schema` . `TABLES`", "information_schema"},
        {"CREATE TRIGGER t AFTER INSERT ON hosts FOR EACH ROW INSERT INTO mysql.user VALUES (1)", "mysql"},
        {"CREATE PROCEDURE p() SELECT * FROM hosts INTO OUTFILE '/tmp/x'", "OUTFILE"},
        {"CREATE PROCEDURE p() BEGIN GRANT ALL ON *.* TO x; END", "GRANT"},
        {"CREATE EVENT e ON SCHEDULE EVERY 1 DAY DO SET GLOBAL read_only = 0", "GLOBAL"},
        {"CREATE TRIGGER t AFTER INSERT ON other_db.hosts FOR EACH ROW SET @a = 1", "other_db"},
        {"SET NAMES sjis", "character set"},
        {"SET character_set_client = big5", "character set"},
        {"SET sql_mode = 'ORACLE'", "sql_mode"},
        {"SET sql_mode = @never_set", "cannot follow"},
        {"INSERT INTO t VALUES (.5x)", "not a literal"},
        {"INSERT INTO t VALUES ('unterminated", "unterminated string"},
        {"INSERT INTO t VALUES (1) /* unterminated", "unterminated comment"},
        {"/*!50003 CREATE /* nested */ TABLE t (a int) */", "comment inside an executable comment"},
        {"", "empty statement"},
    };
    // Every case runs alone, with no `before` statements.
    for (const auto& c : cases) {
        const std::string reason = Refusal(c.sql);
        // An accepted statement prints as "(allowed)" rather than an empty line, so a case that
        // slipped through is easy to spot in the failure output.
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.sql << "\n  refused for: " << (reason.empty() ? "(allowed)" : reason);
    }
    // Rows for a table only after its triggers and views are known would run them.
    EXPECT_NE(Refusal("INSERT INTO `hosts` VALUES (1)", {"CREATE TRIGGER tr AFTER INSERT ON hosts FOR EACH ROW SET @a = 1"}),
              "");
    // A trigger or view on the target changes what an INSERT does. Rows are refused once the
    // session has seen a trigger on `hosts` or a view named `v`.
    EXPECT_NE(Refusal("INSERT INTO `v` VALUES (1)", {"CREATE VIEW `v` AS SELECT 1 AS a"}), "");
}

// The same bytes form one statement or two, depending on the mode set earlier in the session.
TEST(DumpRules, TheLexerFollowsTheModesThatChangeWhereStringsEnd) {
    // With NO_BACKSLASH_ESCAPES the backslash no longer hides the quote:
    // the rest of the line is code, and its GRANT is found.
    const std::string smuggled = "INSERT INTO t VALUES ('a\\'),(1); GRANT ALL ON *.* TO x; -- ')";
    // In the default mode, \' stays inside the string, which then runs to the quote before the
    // final ')'. The result is a single INSERT whose value is one long literal, so nothing is
    // refused.
    EXPECT_EQ(Refusal(smuggled), "");
    // Under NO_BACKSLASH_ESCAPES the string 'a\' closes at its second quote. What follows, ",(1);
    // GRANT ...", is then code and is refused.
    EXPECT_NE(Refusal(smuggled, {"SET sql_mode = 'NO_BACKSLASH_ESCAPES'"}), "");
    // With ANSI_QUOTES "..." is a name, not a string.
    const std::string quoted = "INSERT INTO t VALUES (\"x\")";
    EXPECT_EQ(Refusal(quoted), "");
    // The ANSI mode includes ANSI_QUOTES, so "x" becomes a name. A name is not a literal inside
    // VALUES.
    EXPECT_NE(Refusal(quoted, {"SET sql_mode = 'ANSI'"}), "");
}

TEST(DumpRules, DefinersAreRemovedAndNothingElse) {
    struct Case {
        const char* sql;
        const char* expected;
    } cases[] = {
        {"CREATE DEFINER=`zrsrv`@`localhost` PROCEDURE `p`() SELECT 'DEFINER=x'", "CREATE  PROCEDURE `p`() SELECT 'DEFINER=x'"},
        {"/*!50003 CREATE*/ /*!50017 DEFINER='a b'@'%'*/ /*!50003 TRIGGER t */", "/*!50003 CREATE*/ /*!50017 */ /*!50003 TRIGGER t */"},
        {"CREATE DEFINER = CURRENT_USER() VIEW v AS SELECT 1", "CREATE  VIEW v AS SELECT 1"},
        {"CREATE ALGORITHM=UNDEFINED DEFINER=root@localhost SQL SECURITY DEFINER VIEW v AS SELECT 1",
         "CREATE ALGORITHM=UNDEFINED  SQL SECURITY DEFINER VIEW v AS SELECT 1"},
    };
    for (const auto& c : cases) {
        std::string out;
        // An empty mode is passed, so these cases lex with default quoting rules.
        EXPECT_TRUE(ZRDB::StripDefiner(c.sql, {}, out)) << c.sql;
        EXPECT_EQ(out, c.expected);
    }
    // `out` is filled in beforehand to show that a false return leaves it unwritten.
    std::string out = "untouched";
    EXPECT_FALSE(ZRDB::StripDefiner("INSERT INTO t VALUES ('DEFINER=x')", {}, out));
    EXPECT_FALSE(ZRDB::StripDefiner("CREATE TABLE t (a int)", {}, out));
    EXPECT_EQ(out, "untouched");
}

TEST(DumpRules, SingleSqlDumpsSplitAsTheCommandLineClientDoes) {
    zrtest::TempDir dir;
    const std::string path = dir / "dump.sql";
    // 3u << 20 is 3,145,728 bytes of 'x'. This forces one statement to span reads rather than fit
    // in a single buffer.
    const std::string big(3u << 20, 'x');  // a statement across several read blocks
    // The text covers a sandbox line, a line comment, a block comment holding a ';', and a ';'
    // inside a string. It also includes a DELIMITER change around a procedure, a lone ';' and a
    // final statement with no terminator.
    std::ofstream(path) << ZRDB::kSandboxLine << "\n-- MariaDB dump\n/* ; */ SET @a = ';';\n/*!40101 SET @b = 1 */;\n"
                        << "INSERT INTO t VALUES ('" << big << "');\n"
                        << "DELIMITER ;;\nCREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END ;;\nDELIMITER ;\n"
                        << ";\n-- a comment ; with a delimiter\nUNLOCK TABLES";
    ZRSTD::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    ZRDB::SqlDumpReader reader(fd.Get(), path);
    std::vector<std::string> statements;
    std::string_view s;
    while (reader.Next(s, {})) statements.emplace_back(s);
    // Comments, the empty statement and the DELIMITER lines are not returned, which leaves five
    // statements.
    ASSERT_EQ(statements.size(), 5u);
    EXPECT_EQ(statements[0], "SET @a = ';'");
    EXPECT_EQ(statements[1], "/*!40101 SET @b = 1 */");
    // The INSERT adds "INSERT INTO t VALUES ('" (23 bytes) and "')" (2 bytes) around the 'x' run,
    // giving big.size() + 25.
    EXPECT_EQ(statements[2].size(), big.size() + 25);
    // While the delimiter is ";;", the inner semicolons stay in the body. The space before ";;" is
    // kept because only the delimiter itself is cut.
    EXPECT_EQ(statements[3], "CREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END ");
    EXPECT_EQ(statements[4], "UNLOCK TABLES");
    // Number() reports how many statements were returned, matching the five collected.
    EXPECT_EQ(reader.Number(), 5u);
}

class DumpChecks : public ::testing::Test {
protected:
    // A small dump file: a table, its rows in two blocks, a view.
    std::string WriteContainer(const std::string& name, const std::string& viewStatement = "CREATE VIEW `v` AS select 1 AS `a`") {
        // The path is built inside the fixture's temporary folder, so each test writes into its
        // own fresh folder.
        const std::string path = m_dir / name;
        // O_TRUNC lets a test rewrite a name it has used before without leftover bytes.
        ZRSTD::UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
        ZRDB::DumpWriter writer(fd.Get(), path);
        // Column `b` is marked Binary and `id` Text. The rows below give `b` raw bytes that
        // include a NUL and a quote.
        ZRDB::DumpObject table{ZRDB::DumpEntryKind::Table, "t", "CREATE TABLE `t` (`id` int, `b` blob)", ZRDB::kLoadSqlMode,
                               "utf8mb4", "utf8mb4_general_ci", {}, {}, {{"id", ZRDB::ColumnKind::Text}, {"b", ZRDB::ColumnKind::Binary}}};
        // AddObject returns the handle that AddRows needs to attach rows to this table.
        const auto entry = writer.AddObject(table);
        // There are two blocks of 100 rows, with ids 0–99 and 100–199, so the file holds two
        // separate row blocks.
        for (int block = 0; block < 2; ++block) {
            std::string rows;
            for (int i = 0; i < 100; ++i) {
                const std::string id = std::to_string(block * 100 + i);
                ZRDB::AppendRowValue(rows, id.data(), id.size());
                // Rows where i is a multiple of 7 (0, 7, …, 98), 15 per block, get a NULL `b`.
                // This mixes NULLs with values.
                if (i % 7 == 0) ZRDB::AppendRowNull(rows);
                else ZRDB::AppendRowValue(rows, "\0\x01\xFF'\\", 5);
            }
            writer.AddRows(entry, 0, 100, rows);
        }
        // The view's statement comes from the caller, which lets tests store a hostile or
        // mismatched statement under the name `v`.
        writer.AddObject({ZRDB::DumpEntryKind::View, "v", viewStatement, "", "utf8mb4", "utf8mb4_general_ci", {}, {}, {}});
        // Finish records zrsrv_db as the database, which the index reports back in the test below.
        writer.Finish("zrsrv_db", "10.11");
        return path;
    }
    static std::string Failure(const std::string& path) {
        try {
            // CheckDumpComplete throws an error on any problem. The message becomes the result,
            // and an empty string means the file passed.
            ZRDB::CheckDumpComplete(path);
            return "";
        } catch (const ZRSTD::Error& e) {
            return e.what();
        }
    }
    // Patch overwrites one byte in place without changing the file's size. Only the integrity
    // checks, not the size checks, can notice it.
    static void Patch(const std::string& path, std::uintmax_t offset, char byte) {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(offset));
        f.put(byte);
    }
    zrtest::TempDir m_dir;
};

TEST_F(DumpChecks, ADumpFileThatIsCutAlteredOrForeignFailsClearly) {
    const std::string good = WriteContainer("good.bkp");
    EXPECT_EQ(Failure(good), "");
    // The file's size is used by the damage cases to pick offsets near the end and cut points.
    const auto size = fs::file_size(good);
    {
        ZRSTD::UniqueFd fd{::open(good.c_str(), O_RDONLY | O_CLOEXEC)};
        const ZRDB::DumpReader reader(fd.Get(), good);
        EXPECT_EQ(reader.Index().database, "zrsrv_db");
        // The four entries match what WriteContainer added: the table, its two row blocks and the
        // view.
        ASSERT_EQ(reader.Index().entries.size(), 4u);
    }
    struct Case {
        const char* name;
        std::function<void(const std::string&)> damage;
        const char* message;
    } cases[] = {
        {"cut inside the rows", [&](const std::string& p) { fs::resize_file(p, size / 2); }, "no trailer"},
        {"cut inside the trailer", [&](const std::string& p) { fs::resize_file(p, size - 10); }, "no trailer"},
        {"cut to the header", [&](const std::string& p) { fs::resize_file(p, 16); }, "shorter than"},
        {"garbage appended", [&](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; }, "no trailer"},
        {"a byte of a rows block changed", [&](const std::string& p) { Patch(p, 100, 'Z'); }, "does not match its digest"},
        {"a byte of the index changed", [&](const std::string& p) { Patch(p, size - 100, 'Z'); }, "index does not match"},
        {"the trailer's offset changed", [&](const std::string& p) { Patch(p, size - 48, 1); }, "does not match its size"},
        {"another format version", [&](const std::string& p) { Patch(p, 8, 9); }, "format 9"},
        {"an empty file", [&](const std::string& p) { fs::resize_file(p, 0); }, "not a database dump"},
        {"a zip archive", [&](const std::string& p) { std::ofstream(p, std::ios::trunc) << "PK\x03\x04 rest"; }, "not a database dump"},
        {"a text file", [&](const std::string& p) { std::ofstream(p, std::ios::trunc) << "hello\n-- Dump completed\n"; }, "not a database dump"},
    };
    // Every case starts from a fresh copy of the good file, so damage never piles up from one case
    // to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = m_dir / "damaged.bkp";
        // overwrite_existing is needed because every case reuses the same name.
        fs::copy_file(good, path, fs::copy_options::overwrite_existing);
        c.damage(path);
        const std::string failure = Failure(path);
        EXPECT_NE(failure.find(c.message), std::string::npos) << failure;
    }
    // A link or a FIFO is not read at all.
    fs::create_symlink(good, m_dir / "link.bkp");
    // A symbolic link to a good file is still refused.
    EXPECT_NE(Failure(m_dir / "link.bkp"), "");
    // A FIFO has no end to seek to. The check is expected to refuse it by its file type.
    ASSERT_EQ(::mkfifo((m_dir / "fifo.bkp").c_str(), 0600), 0);
    EXPECT_NE(Failure(m_dir / "fifo.bkp").find("not a regular file"), std::string::npos);
}

// What a crafted file claims is refused before it is built: an index of
// millions of entries beside one byte of blocks, a statement that never
// ends.
TEST_F(DumpChecks, CraftedDumpsAreRefusedBeforeTheyCostMemory) {
    // This writes a file whose index claims 8,000,000 entries. The check must refuse it with the
    // index message.
    zrtest::crafted::HugeDumpIndex(m_dir.Path(), 8'000'000);
    EXPECT_NE(Failure(m_dir / ZRBK::kDbBackupFile).find("its index cannot be read"), std::string::npos);
    // This writes a file whose one statement is larger than the check accepts. The expected
    // message names the 64 MB limit.
    zrtest::crafted::OversizedStatement(m_dir.Path(), 80);
    EXPECT_NE(Failure(m_dir / ZRBK::kDbBackupFile).find("a statement larger than 64 MB"), std::string::npos);
}

TEST_F(DumpChecks, ADumpFileWithAnObjectOutsideTheRulesIsRefused) {
    // The refusal names both the object (the view 'v') and the rule it broke (the mysql database).
    const std::string failure = Failure(WriteContainer("hostile.bkp", "CREATE VIEW `v` AS SELECT * FROM mysql.user"));
    EXPECT_NE(failure.find("the view 'v'"), std::string::npos) << failure;
    EXPECT_NE(failure.find("database 'mysql'"), std::string::npos) << failure;
    // An object whose statement is not what its index entry says.
    EXPECT_NE(Failure(WriteContainer("mismatch.bkp", "CREATE VIEW `w` AS select 1")).find("something else"), std::string::npos);
}

TEST_F(DumpChecks, SingleSqlDumpsNeedTheirHeadAndCompletionLine) {
    // This body is the head the check looks for. Without it, a file is "not a database dump", as
    // the last case shows.
    const std::string body = "-- MariaDB dump 10.19\n--\n-- Host: localhost    Database: zrsrv_db\nSET NAMES utf8mb4;\n";
    struct Case {
        std::string text;
        const char* message;  // "" for a complete dump
    } cases[] = {
        {std::string(ZRDB::kSandboxLine) + "\n" + body + "-- Dump completed on 2026-12-13\n", ""},
        {body + "-- Dump completed on 2026-12-13\n", ""},
        {body + "INSERT INTO `zrsrv_db`.`t` VALUES (1);\n-- Dump completed\n", ""},
        {body, "completion line"},
        {body + "GRANT ALL ON *.* TO x;\n-- Dump completed\n", "statement 2 at byte"},
        {"SET NAMES utf8mb4;\n-- Dump completed\n", "not a database dump"},
    };
    // Each case overwrites dump.sql in full, so no text is left over from the previous one.
    for (const auto& c : cases) {
        const std::string path = m_dir / "dump.sql";
        std::ofstream(path, std::ios::trunc) << c.text;
        const std::string failure = Failure(path);
        // An empty message means the dump must pass. Otherwise, the expected fragment must appear
        // in the failure.
        if (*c.message) EXPECT_NE(failure.find(c.message), std::string::npos) << c.text << "\n" << failure;
        else EXPECT_EQ(failure, "") << c.text;
    }
}

}  // namespace
