/*
 * Turns a connection tree into Base64 text for a tool's command line, with its password protected
 * first, and turns such text back into a tree.
 */
#include "db/tool_params.h"

#include <openssl/evp.h>

#include "db/db_error.h"
#include "db/mysql_settings.h"
#include "par/serialize.h"

namespace ZRDB {

std::string EncodeToolParams(const ZRPAR::Params& connectionParams) {
    const ZRPAR::Binary data = ZRPAR::SerializeToMemory(*WithProtectedPassword(connectionParams));
    // EVP_EncodeBlock writes 4 characters per 3 bytes plus a closing zero, so 10 bytes need 16
    // characters and 1 more; the resize drops the zero.
    std::string text(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data.data(), static_cast<int>(data.size()));
    text.resize(static_cast<std::size_t>(n));
    return text;
}

ZRPAR::ParamsPtr DecodeToolParams(std::string_view text) {
    // Base64 text comes in groups of four characters; text longer than 16 MiB is refused.
    if (text.empty() || text.size() % 4 != 0 || text.size() > (1u << 24))
        ThrowLayerError("The connection argument is not Base64 text.");
    ZRPAR::Binary data(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(data.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) ThrowLayerError("The connection argument is not Base64 text.");
    // EVP_DecodeBlock counts the padding as zero bytes; drop them.
    std::size_t size = static_cast<std::size_t>(n);
    // For example, "QQ==" decodes to n = 3, and its two '=' leave 1 byte.
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
    data.resize(size);
    return ZRPAR::DeserializeFromMemory(data);
}

}  // namespace ZRDB
