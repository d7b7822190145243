// Crafted backup folders: a real backup with one part replaced by what an
// attacker who may write the folder (and, for some, knows the password)
// would put there to make a check cost gigabytes or minutes, or to pass an
// edited backup off as an older one. Shared by the end-to-end tests and
// bench/crafted_inputs.sh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "database/process_sql.h"
#include "dump/dump_container.h"
#include "manifest/manifest.h"
#include "par/serialize.h"
#include "pwd/kdf.h"
#include "secrets/secret_tables.h"
#include "settings/srv_info.h"
#include "std/crc32.h"
#include "std/sha256.h"

namespace zrtest::crafted {

namespace fs = std::filesystem;

inline void Varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out += static_cast<char>(v | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

template <typename T>
void Le(std::string& out, T v) {
    for (size_t i = 0; i < sizeof v; ++i) out += static_cast<char>(static_cast<std::uint64_t>(v) >> (8 * i));
}

// A serialised tree in the container's format around a raw payload, so that
// trees of millions of values are written without building them.
inline std::string SerializedTree(const std::string& payload) {
    std::string out = "ZRPT";
    Le<std::uint16_t>(out, 1);
    Le<std::uint16_t>(out, 0);
    Le<std::uint64_t>(out, payload.size());
    Le<std::uint32_t>(out, ZRSTD::Crc32({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}));
    return out + payload;
}

// The payload bytes of a named value: name, kind, content.
inline void Named(std::string& payload, const std::string& name, std::uint8_t kind, const std::string& content) {
    Varint(payload, name.size());
    payload += name;
    payload += static_cast<char>(kind);
    payload += content;
}

inline std::string Text(const std::string& text) {
    std::string out;
    Varint(out, text.size());
    return out + text;
}

// An array of `count` empty trees: two bytes each.
inline std::string EmptyTrees(std::uint64_t count) {
    std::string out;
    Varint(out, count);
    out.reserve(out.size() + 2 * count);
    for (std::uint64_t i = 0; i < count; ++i) {
        out += '\x07';  // a tree
        out += '\0';    // of no values
    }
    return out;
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
    fs::remove(path);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A server-info file of `count` empty trees (in one list).
inline void ManyEmptyTrees(const std::string& folder, std::uint64_t count) {
    std::string payload;
    Varint(payload, 1);
    Named(payload, "a", 8, EmptyTrees(count));
    WriteBytes(folder + "/" + ZRBK::kSrvInfoFile, SerializedTree(payload));
}

// A dump file whose index lists `count` entries (empty trees) beside one
// byte of blocks.
inline void HugeDumpIndex(const std::string& folder, std::uint64_t count) {
    std::string file(ZRDB::kDumpMagic);
    Le<std::uint32_t>(file, ZRDB::kDumpFormat);
    Le<std::uint32_t>(file, 0);
    file += 'x';
    std::string payload;
    Varint(payload, 3);
    Named(payload, "database", 1, Text("zrsrv_db"));
    Named(payload, "entries", 8, EmptyTrees(count));
    Named(payload, "server", 1, Text("10.11"));
    const std::string index = SerializedTree(payload);
    const std::uint64_t offset = file.size();
    file += index;
    file += ZRDB::kDumpTrailerMagic;
    Le<std::uint64_t>(file, offset);
    Le<std::uint64_t>(file, index.size());
    ZRSTD::Sha256 digest;
    digest.Update(index.data(), index.size());
    for (std::uint8_t b : digest.Digest()) file += static_cast<char>(b);
    WriteBytes(folder + "/" + ZRBK::kDbBackupFile, file);
}

// A single-SQL dump whose first statement never ends: `megabytes` of one
// string value.
inline void OversizedStatement(const std::string& folder, std::uint64_t megabytes) {
    std::ofstream out(folder + "/" + ZRBK::kDbBackupFile, std::ios::binary | std::ios::trunc);
    out << "-- MariaDB dump 10.19\nINSERT INTO `host_events` VALUES (1,'";
    const std::string chunk(1 << 20, 'x');
    for (std::uint64_t i = 0; i < megabytes; ++i) out << chunk;
    out << "');\n-- Dump completed on 2026-12-01\n";
}

// The sealed secrets naming the largest cost an earlier version accepted:
// 16 passes, 1 GiB, 8 lanes.
inline void CostlyCertInfo(const std::string& folder) {
    const std::string path = folder + "/" + ZRBK::kCertInfoFile;
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    std::string fields;
    Le<std::uint32_t>(fields, 16);
    Le<std::uint32_t>(fields, 1u << 20);
    Le<std::uint32_t>(fields, 8);
    f.seekp(8);
    f.write(fields.data(), static_cast<std::streamsize>(fields.size()));
}

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The manifest's key-derivation line at that same cost; its signature stays.
inline void CostlyManifest(const std::string& folder) {
    const std::string path = folder + "/" + ZRBK::kManifestFile;
    std::string text = ReadAll(path);
    const size_t at = text.find("\nkdf ") + 1;
    const size_t salt = text.rfind(' ', text.find('\n', at)) + 1;
    text.replace(at, salt - at, "kdf argon2id 19 16 1048576 8 ");
    WriteBytes(path, text);
}

// One digit of the manifest's signature changed.
inline void BadSignature(const std::string& folder) {
    const std::string path = folder + "/" + ZRBK::kManifestFile;
    std::string text = ReadAll(path);
    const size_t at = text.rfind("hmac-sha256 ") + 12;
    text[at] = text[at] == '0' ? '1' : '0';
    WriteBytes(path, text);
}

// No manifest, and a server-info file without the marker that says one
// belongs beside it: what a backup of an older version looks like.
inline void Unsigned(const std::string& folder) {
    fs::remove(folder + "/" + ZRBK::kManifestFile);
    const std::string info = folder + "/" + ZRBK::kSrvInfoFile;
    ZRPAR::ParamsPtr tree = ZRPAR::DeserializeFromFile(info);
    tree->Delete(ZRBK::kManifestMarker);
    ZRPAR::SerializeToFile(info, *tree, 0600);
}

// The manifest signed again with the backup's password, as an attacker who
// knows it would.
inline void Resign(const std::string& folder, const std::string& password) {
    ZRCMPWD::RunKeys keys;
    ZRBK::WriteManifest(folder, password, keys);
}

// A manifest's text (its records edited) signed again under `password`
// with the key-derivation line it carries, as an attacker who knows the
// password would: its records are then read as the backup's own.
inline std::string ResignedText(const std::string& text, const std::string& password, const ZRCMPWD::KdfParams& kdf) {
    const std::string body = text.substr(0, text.rfind("hmac-sha256 "));
    ZRCMPWD::RunKeys keys;
    std::string hex;
    for (std::uint8_t b : ZRSTD::HmacSha256(keys.Get(password, kdf).Derive("zrbackup manifest v1"), body)) {
        hex += "0123456789abcdef"[b >> 4];
        hex += "0123456789abcdef"[b & 15];
    }
    return body + "hmac-sha256 " + hex + "\n";
}

struct Case {
    const char* name;      // a short name (the benchmark's table)
    const char* what;      // what it is
    std::function<void(const std::string& folder, const std::string& password)> make;
    const char* refusal;   // what the refusal says
};

// The crafted folders, each made from a copy of a real backup.
inline std::vector<Case> Cases() {
    return {
        {"huge-index", "a dump file whose index lists 8 million entries, signed again",
         [](auto& f, auto& pw) { HugeDumpIndex(f, 8'000'000); Resign(f, pw); }, "orvsqldb.bkp"},
        {"empty-trees", "a server-info file of 30 million empty trees (60 MB), signed again",
         [](auto& f, auto& pw) { ManyEmptyTrees(f, 30'000'000); Resign(f, pw); },
         "far more memory than a tree of its size"},
        {"empty-trees-268MB", "a server-info file of 134 million empty trees (268 MB), signed again",
         [](auto& f, auto& pw) { ManyEmptyTrees(f, 134'000'000); Resign(f, pw); }, "is too large"},
        {"oversized-line", "a single SQL dump with a 200 MB statement, signed again",
         [](auto& f, auto& pw) { OversizedStatement(f, 200); Resign(f, pw); }, "a statement larger than 64 MB"},
        {"kdf-manifest", "the manifest names 16 passes, 1 GiB, 8 lanes",
         [](auto& f, auto&) { CostlyManifest(f); }, "key-derivation parameters are out of bounds"},
        {"kdf-certinfo", "certinfo.dat names 16 passes, 1 GiB, 8 lanes, signed again",
         [](auto& f, auto& pw) { CostlyCertInfo(f); Resign(f, pw); }, "out of bounds"},
        {"unsigned", "no manifest and no marker in srvinfo.dat",
         [](auto& f, auto&) { Unsigned(f); }, "is unsigned"},
        {"bad-signature", "a manifest whose signature was changed",
         [](auto& f, auto&) { BadSignature(f); }, "it was altered"},
    };
}

}  // namespace zrtest::crafted
