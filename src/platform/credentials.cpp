#include "platform/credentials.h"

namespace platform {

const std::string_view errTokenRead = "读取钥匙串失败，请允许助手访问已保存的 Token。";
const std::string_view errTokenMissing = "请先保存 Token。";
const std::string_view errTokenInvalid = "Token 无效。";
const std::string_view errTokenSave = "保存钥匙串失败，请检查钥匙串权限。";

}  // namespace platform
