// The token store in the macOS Keychain, through the Security framework's item functions.
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <utility>

#include "platform/credentials.h"

namespace platform {
namespace {

// Owns one Core Foundation reference and releases it on every way out.
template <class T>
class cfRef {
 public:
  explicit cfRef(T ref = nullptr) : ref_(ref) {}
  ~cfRef() {
    if (ref_ != nullptr) CFRelease(ref_);
  }
  cfRef(cfRef&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
  cfRef& operator=(cfRef&&) = delete;

  T get() const { return ref_; }
  T* out() { return &ref_; }

 private:
  T ref_;
};

cfRef<CFStringRef> text(const char* s) {
  return cfRef<CFStringRef>(CFStringCreateWithCString(kCFAllocatorDefault, s, kCFStringEncodingUTF8));
}

cfRef<CFMutableDictionaryRef> dictionary() {
  return cfRef<CFMutableDictionaryRef>(CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                 &kCFTypeDictionaryValueCallBacks));
}

// What identifies the item: its class, service and account. The label is not part of it.
cfRef<CFMutableDictionaryRef> itemQuery() {
  auto query = dictionary();
  const auto service = text("com.orvane.ConnectionAssistant");
  const auto account = text("upstream-token-v1");
  CFDictionarySetValue(query.get(), kSecClass, kSecClassGenericPassword);
  CFDictionarySetValue(query.get(), kSecAttrService, service.get());
  CFDictionarySetValue(query.get(), kSecAttrAccount, account.get());
  return query;
}

}  // namespace

// The Keychain is always there.
Keyring ActiveKeyring() { return Keyring::desktop; }

// The Keychain is the one keyring ActiveKeyring names.
common::Result<std::string> GetToken(Keyring) {
  const auto query = itemQuery();
  CFDictionarySetValue(query.get(), kSecMatchLimit, kSecMatchLimitOne);
  CFDictionarySetValue(query.get(), kSecReturnData, kCFBooleanTrue);
  cfRef<CFTypeRef> result;
  const OSStatus status = SecItemCopyMatching(query.get(), result.out());
  if (status == errSecItemNotFound) return common::Fail(TokenMissing());
  if (status != errSecSuccess || result.get() == nullptr || CFGetTypeID(result.get()) != CFDataGetTypeID()) {
    return common::Fail(std::string(errTokenRead));
  }
  const auto data = static_cast<CFDataRef>(result.get());
  const CFIndex length = CFDataGetLength(data);
  if (length == 0) return common::Fail(TokenMissing());
  return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)), static_cast<size_t>(length));
}

common::Result<> SaveToken(const std::string& token, Keyring) {
  if (token.size() < 10) return common::Fail(std::string(errTokenInvalid));
  const cfRef<CFDataRef> data(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(token.data()),
                                           static_cast<CFIndex>(token.size())));
  const auto item = itemQuery();
  const auto label = text("Orvane Token");
  CFDictionarySetValue(item.get(), kSecAttrLabel, label.get());
  CFDictionarySetValue(item.get(), kSecValueData, data.get());
  OSStatus status = SecItemAdd(item.get(), nullptr);
  if (status == errSecDuplicateItem) {
    // Only the data changes; the label stays as the user may have set it.
    const auto change = dictionary();
    CFDictionarySetValue(change.get(), kSecValueData, data.get());
    status = SecItemUpdate(itemQuery().get(), change.get());
  }
  if (status != errSecSuccess) return common::Fail(std::string(errTokenSave));
  return {};
}

}  // namespace platform
