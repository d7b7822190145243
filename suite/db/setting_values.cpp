/*
 * Reads single typed values from a connection parameter tree, checks each value's kind and raises
 * a layer error that names the setting.
 */
#include "db/setting_values.h"

#include "db/db_error.h"
#include "pwd/local_protection.h"

namespace ZRDB {

std::string ReadTextSetting(const ZRPAR::Params& params, const char* name) {
    const ZRPAR::Value* value = params.Find(name);
    if (!value) return {};
    if (value->GetKind() != ZRPAR::Kind::String) ThrowLayerError(std::string("The connection setting ") + name + " is not a text.");
    return value->AsString();
}

unsigned ReadPortSetting(const ZRPAR::Params& params, const char* name) {
    const ZRPAR::Value* port = params.Find(name);
    if (!port) return 0;
    // Int and Long are both accepted; any other kind becomes -1, so the range check rejects it
    // just as it rejects 70000.
    std::int64_t n = port->GetKind() == ZRPAR::Kind::Int    ? port->AsInt()
                     : port->GetKind() == ZRPAR::Kind::Long ? port->AsLong()
                                                            : -1;
    if (n < 0 || n > 65535) ThrowLayerError(std::string("The connection setting ") + name + " is not a port number.");
    return static_cast<unsigned>(n);
}

void ReadPasswordSetting(const ZRPAR::Params& params, const char* name, std::string& out) {
    const ZRPAR::Value* value = params.Find(name);
    // An absent password clears out rather than leaving an earlier value in it.
    if (!value) return out.clear();
    if (value->GetKind() == ZRPAR::Kind::String) {
        out = value->AsString();
        return;
    }
    if (value->GetKind() != ZRPAR::Kind::Binary)
        ThrowLayerError(std::string("The connection setting ") + name + " is not a password.");
    // Protected bytes are turned back into UTF-8 text; any kind other than text or bytes raises an
    // error.
    out = ZRCMPWD::UnprotectPasswordUtf8(value->AsBinary());
}

}  // namespace ZRDB
