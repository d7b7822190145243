// A private local cloud peer for a test program (scripts/cloudpeers in a
// fresh temporary folder, stopped and removed at the end): s3rver for S3,
// azurite for Azure Blob.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/owned.h"
#include "support/run.h"

namespace zrtest {

inline bool CloudPeersInstalled() {
    return ::access((std::string(ZR_SOURCE_DIR) + "/peers/node_modules/s3rver").c_str(), F_OK) == 0 &&
           ::access((std::string(ZR_SOURCE_DIR) + "/peers/node_modules/azurite").c_str(), F_OK) == 0;
}

#define ZR_REQUIRE_CLOUD_PEERS()                                                                   \
    do {                                                                                           \
        if (!zrtest::CloudPeersInstalled())                                                        \
            GTEST_SKIP() << "the cloud peers are not installed (scripts/setup installs them)";     \
    } while (0)

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class CloudPeer {
public:
    // kind "s3" (with `bucket` made at start) or "azure".
    CloudPeer(const std::string& kind, const std::string& bucket = "") {
        std::vector<std::string> args{"start", kind, m_dir.Path()};
        if (!bucket.empty()) args.insert(args.end(), {"--bucket", bucket});
        auto r = Run(Script(), args);
        m_started = r.exitCode == 0;
        if (!m_started) {
            ADD_FAILURE() << "scripts/cloudpeers start " << kind << " failed:\n" << r.output;
            return;
        }
        m_port = std::stoi(ReadText(m_dir / "port"));
    }
    ~CloudPeer() {
        if (m_started) Run(Script(), {"stop", m_dir.Path()});
    }
    CloudPeer(const CloudPeer&) = delete;
    CloudPeer& operator=(const CloudPeer&) = delete;

    bool Started() const { return m_started; }
    int Port() const { return m_port; }
    // The peer's request log and its command line.
    std::string Log() const { return ReadText(m_dir / "peer.log"); }
    std::string CommandLine() const { return ReadText("/proc/" + Trim(ReadText(m_dir / "peer.pid")) + "/cmdline"); }
    // Where the peer keeps what it stores.
    std::filesystem::path DataDir() const { return m_dir / "data"; }
    // The Azure peer's account and key.
    std::string Account() const { return Trim(ReadText(m_dir / "account")); }
    std::string AccountKey() const { return Trim(ReadText(m_dir / "account.key")); }

private:
    static std::string Trim(std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        return s;
    }
    static std::string Script() { return std::string(ZR_SOURCE_DIR) + "/scripts/cloudpeers"; }
    TempDir m_dir;
    Owned m_owned{"stop cloudpeers " + m_dir.Path()};
    bool m_started = false;
    int m_port = 0;
};

}  // namespace zrtest
