// "zrsuite protect": the protected form of a secret, for a scheduler that
// must not be given the secret itself. Reads one line from standard input
// and prints hexadecimal text of the secret sealed by the machine's local
// data protection: of its UTF-16LE bytes for "zrbackup -pswdenc", of its
// UTF-8 bytes with --utf8 (for "zrbackup -cloudstorkey").
#include <cstdio>
#include <cstdlib>

#include "command.h"
#include "pwd/local_protection.h"
#include "request/protected_password.h"

namespace zrsuite {
namespace {

int Protect(const std::vector<std::string>& args) {
    if (std::string root = Option(args, "--root"); !root.empty()) ::setenv("ZRSUITE_ROOT", root.c_str(), 1);
    ZRSTD::SecureString secret;
    for (int c; (c = std::getchar()) != EOF && c != '\n';) secret += static_cast<char>(c);
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
    if (secret.empty()) {
        std::fputs("zrsuite protect: the secret on standard input is empty\n", stderr);
        return 2;
    }
    const std::string hex = Flag(args, "--utf8")
                                ? ZRCMPWD::Hex(ZRCMPWD::ProtectLocally(std::string(secret.c_str(), secret.size())))
                                : ZRBK::EncodeProtectedPassword(secret);
    std::printf("%s\n", hex.c_str());
    return 0;
}

const bool registered =
    Register(Command{"protect", "[--root DIR] [--utf8]",
                     "seal the secret read from standard input for this machine and account, print it as hex",
                     Protect});

}  // namespace
}  // namespace zrsuite
