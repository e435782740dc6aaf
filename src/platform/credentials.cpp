/*
 * Holds the token store's message texts and the two calls that take no keyring: each asks
 * ActiveKeyring afresh and passes the answer to the overload taking one.
 */
#include "platform/credentials.h"

namespace platform {

const std::string_view errTokenRead = "读取钥匙串失败，请允许助手访问已保存的 Token。";
const std::string_view errTokenMissing = "请先保存 Token。";
const std::string_view errTokenInvalid = "Token 无效。";
const std::string_view errTokenSave = "保存钥匙串失败，请检查钥匙串权限。";
const std::string_view errNoKeyring = "没有可用的密钥环，Token 无法保存；请每次通过标准输入传入 Token。";

common::Result<std::string> GetToken() { return GetToken(ActiveKeyring()); }

common::Result<> SaveToken(const std::string& token) { return SaveToken(token, ActiveKeyring()); }

}  // namespace platform
