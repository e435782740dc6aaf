/*
 * Adds the certificates in the build's extra CA file to the store that a given OpenSSL context
 * already owns.
 */
#include "common/tls.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <string>

#include "common/settings.h"

namespace common {

bool AddExtraCA(void* sslContext) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  // OpenSSL takes a null-terminated path, which a string_view does not promise, hence the copy.
  const std::string file(settings::ExtraCAFile);
  return X509_STORE_load_file(store, file.c_str()) == 1;
}

}  // namespace common
